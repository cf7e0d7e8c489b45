// What the bridge adds to one sensor call: `bridge_pending` against a bare posix_spawn of
// the same stand-in with the same request line, both waiting for the reply and the exit.
// The difference of the two means is the bridge's overhead.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "sensor/bridge.hpp"

extern char** environ;

namespace {

const std::string kStandIn = std::string(HALVENOR_BUILD_DIR) + "/halvenor";
const nlohmann::json kRequest = {{"action", "status"}};
const std::string kLine = kRequest.dump() + "\n";

// A fixed answer, so that the device's state file plays no part in the timing.
void use_fixed_answer() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / "bridge-bench-scenario.json").string();
    std::ofstream(p) << R"({"actions":{"status":{"data":{"enrolled":true}}}})";
    return p;
  }();
  ::setenv("HALVENOR_STANDIN_SCENARIO", path.c_str(), 1);
  ::unsetenv("HALVENOR_STANDIN_RECORD");
  ::signal(SIGPIPE, SIG_IGN);
}

void BM_BridgeCall(benchmark::State& state) {
  use_fixed_answer();
  for (auto _ : state) {
    auto r = halvenor::sensor::bridge_pending(kStandIn, kRequest);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BridgeCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The least a caller can do: spawn, write the line, read to the end, reap.
void BM_BarePosixSpawn(benchmark::State& state) {
  use_fixed_answer();
  char* argv[] = {const_cast<char*>(kStandIn.c_str()), const_cast<char*>("desktop-bridge"), nullptr};
  for (auto _ : state) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, kStandIn.c_str(), &fa, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc == 0 && ::write(in[1], kLine.data(), kLine.size()) < 0) state.SkipWithError("write");
    ::close(in[1]);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
