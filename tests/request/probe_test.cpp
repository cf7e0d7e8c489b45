// The request-probe tool, run as a real process on real standard input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Status stays -1 unless the process exits normally, so a run killed by a signal can't match an
// expected exit code.
struct ProbeRun {
  std::string out;
  int status = -1;
};

// Feeds the input through a temporary file and shell redirection, so the child sees exactly these
// bytes followed by end of file, with no newline added.
ProbeRun probe(const std::string& input) {
  const char* tmp = std::getenv("TMPDIR");
  // mkstemp needs the six trailing X's and overwrites them in place, so path then names the real
  // file.
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/request-probe-XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  // Standard error is discarded, so out holds standard output alone.
  const std::string command = std::string("'") + HALVENOR_BUILD_DIR + "/request-probe' < '" + path + "' 2>/dev/null";
  ProbeRun run;
  FILE* p = popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) run.out.append(buf, n);
  const int status = pclose(p);
  // pclose returns a wait status, not an exit code, so it has to be unpacked first.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  unlink(path.c_str());
  return run;
}

}  // namespace

TEST(RequestProbe, PrintsOneLineAndExitsZero) {
  // A refused request is still an answer: it prints an error line and exits 0.
  ProbeRun refused = probe(R"({"request":{"action":"usage.summary","days":3}})" "\n");
  EXPECT_EQ(refused.out, "error Choose 1, 7, 14, or 30 days.\n");
  EXPECT_EQ(refused.status, 0);

  ProbeRun accepted = probe(R"({"request":["usage.summary",7]})" "\n");
  EXPECT_EQ(accepted.out, "ok {\"action\":\"usage.summary\",\"params\":{\"days\":7}}\n");
  EXPECT_EQ(accepted.status, 0);

  ProbeRun decoding = probe(R"({"request":{"action":"status","extra":1}})");
  EXPECT_EQ(decoding.out,
            "error invalid args `request` for command `sensor_request`: unknown field `extra`, there are no fields\n");
  EXPECT_EQ(decoding.status, 0);

  ProbeRun missing = probe("{}");
  EXPECT_EQ(missing.out,
            "error invalid args `request` for command `sensor_request`: command sensor_request missing required key "
            "request\n");
}

TEST(RequestProbe, ExitsTwoOnlyWhenItsInputIsNotJson) {
  // The 128 nested arrays are balanced, so only their depth can get them rejected.
  for (const std::string& bad : {std::string("{"), std::string(""), std::string(128, '[') + std::string(128, ']'),
                                 std::string("\xEF\xBB\xBF{}")}) {
    ProbeRun run = probe(bad);
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_EQ(run.out, "");
  }
  // Valid JSON of the wrong shape still exits 0.
  EXPECT_EQ(probe("[]").status, 0);
}
