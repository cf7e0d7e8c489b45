// The "--update-sensor" work with a stand-in image sensor beside a stand-in executable: the
// record and the sensor must be this build, the sensor is staged and handed over.
#include "platform/linux/updater/sensor_finish.hpp"
#include "runs_fixture.hpp"

namespace {

using namespace halvenor::test;
using namespace halvenor::platform::updater::native;
using nlohmann::json;
namespace fs = std::filesystem;

// Starts where an update has already swapped the image: the managed copy and the record are the
// offered release, and the sensor is what remains to be brought into place.
class SensorFinish : public UpdateRuns {
 protected:
  void SetUp() override {
    UpdateRuns::SetUp();
    if (IsSkipped()) return;
    // The new image is installed and recorded.
    put_file(managed(), offered_image_, 0700);
    ASSERT_TRUE(save_record(dir_, offered_release_));
    fs::create_directories(tree_ / "image");
    fs::create_symlink(tree_ / "image/console", tree_ / "exe");
    write_sensor(offered_.build(), {{"enrolled", false}});
  }

  void write_sensor(const json& build, const json& status) {
    const std::string version = build.value("version", "");
    // The status is placed between single quotes in the script, so it must not contain one itself.
    // The bridge reads its request line before answering, and an unknown command ends with status
    // 2.
    put_file(sensor(),
             "#!/bin/sh\ncase \"$1\" in\n"
             "build-info) cat <<'EOF'\n" + build.dump() + "\nEOF\n;;\n"
             "version) echo 'halvenor " + version + "';;\n"
             "desktop-bridge) read line; echo '{\"ok\":true,\"data\":" + status.dump() + "}';;\n"
             "*) exit 2;;\nesac\n",
             0700);
  }

  SensorFinishOptions options() const {
    SensorFinishOptions o;
    o.directory = [dir = dir_] { return halvenor::util::Result<Path>(dir); };
    o.data_home = [home = tree_ / "data"] { return halvenor::util::Result<Path>(home); };
    o.key = check_.key;
    o.base_url = check_.base_url;
    o.build = offered_.build();
    o.executable_link = tree_ / "exe";
    // The short wait bounds the case in which another operation keeps its lock.
    o.operation_wait = 200ms;
    o.handoff_limit = 1s;
    return o;
  }
  fs::path sensor() const { return tree_ / "image/halvenor"; }
  fs::path staged() const { return tree_ / "data/halvenor/bin/halvenor"; }
};

TEST_F(SensorFinish, TheImageSensorIsStagedAndHandedOver) {
  const auto outcome = finish_sensor(options());
  ASSERT_TRUE(outcome) << outcome.error();
  // The staged file must be a byte-for-byte copy, and the next line shows that the operation lock
  // was released.
  EXPECT_EQ(file_text(staged()), file_text(sensor()));
  EXPECT_TRUE(storage::lock(dir_, storage::operation_lock_file));
}

TEST_F(SensorFinish, AnythingButThisBuildStopsTheHandOff) {
  struct Case {
    const char* name;
    std::function<void(SensorFinishOptions&)> arrange;
    std::string message;
  };
  // Outlives the `arrange` call that fills it, so the lock is held during finish_sensor.
  std::optional<LockHolder> operation;
  const std::vector<Case> cases = {
      {"an older image run by hand", [&](SensorFinishOptions& o) { o.build = older_.build(); },
       std::string(open_installed_message)},
      {"the image sensor is another build", [&](SensorFinishOptions&) { write_sensor(older_.build(), json{}); },
       std::string(sensor_differs_message)},
      {"no executable path", [&](SensorFinishOptions& o) { o.executable_link = tree_ / "missing"; },
       std::string(no_bundled_sensor_message)},
      {"a manually started sensor of another version",
       [&](SensorFinishOptions&) {
         // The image's own sensor is the right build here. The mismatch lies in the running
         // service, which reports the older version and was started in the foreground.
         write_sensor(offered_.build(), {{"enrolled", true}, {"foreground", true}, {"running", true},
                                         {"service_version", older_.version}});
       },
       "The running sensor does not match Halvenor " + offered_.version +
           ". Stop the manually started sensor or enable managed setup, then retry."},
      {"another operation runs", [&](SensorFinishOptions&) { operation.emplace(dir_ / "operation.lock"); },
       std::string(storage::busy_message)},
      {"the data home leads through a link",
       [&](SensorFinishOptions& o) {
         // The real folder exists and could be written to, so only the link in the path can cause
         // the refusal.
         fs::create_directories(tree_ / "real-home");
         fs::create_symlink(tree_ / "real-home", tree_ / "linked-home");
         o.data_home = [home = tree_ / "linked-home"] { return halvenor::util::Result<Path>(home); };
       },
       "Update paths cannot contain links."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings back the matching sensor, since earlier cases may have replaced it, and then frees
    // the operation lock.
    write_sensor(offered_.build(), {{"enrolled", false}});
    operation.reset();
    SensorFinishOptions o = options();
    c.arrange(o);
    const auto outcome = finish_sensor(o);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.message);
    // This case makes no claim about the staged file; for the others the refusal has to come
    // before staging.
    if (std::string(c.name) != "a manually started sensor of another version") {
      EXPECT_FALSE(fs::exists(staged()));
    }
    // Nothing may have been written through the linked data home into the folder behind it.
    EXPECT_FALSE(fs::exists(tree_ / "real-home/halvenor"));
    // Removes whatever this case staged, so the next one judges only its own result.
    fs::remove_all(tree_ / "data/halvenor/bin");
  }
}

}  // namespace
