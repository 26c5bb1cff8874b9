// The update thread's own steps around the checks and the actions: the archive is closed
// however a run ends, a staged copy whose left-out names do not fit is refused, and a
// replace request logs the log file it could not carry over.
#include "updater/update_thread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/updater/log_lines.h"
#include "tests/updater/vpk_test_util.h"
#include "updater/accepted_channels.h"
#include "updater/driver_state.h"
#include "updater/path_buffer.h"

namespace updater_test {
namespace {

// The messages of the update log at path, each after a line feed.
std::string logged(const std::string& path) {
  std::string lines = "\n";
  for (const std::string& line : log_messages(read_file(path).value_or(""))) lines += line + "\n";
  return lines;
}

TEST(UpdateThread, TheArchiveIsClosedHoweverTheRunEnds) {
  ASSERT_TRUE(ensure_nss());
  auto archives = vpk_writer(R"(
items = [Item('updatev3.manifest', xz(b'add "a"\n')), Item('a', xz(b'new a\n'))]
out('good', Vpk(items=items, signatures=[Signature(KEY1)]).build())
out('untrusted', Vpk(items=items, signatures=[Signature(UNTRUSTED_KEY)]).build())
)");
  ASSERT_EQ(archives.size(), 2u);
  struct Case {
    const char* name;
    const char* archive;
    bool staged;
    bool long_install_dir;  // 4,090 bytes: "<install>/updates/0" does not fit a path
    const char* status;
    const char* line;  // one message the log holds
  };
  const Case cases[] = {
      {"a check fails", "untrusted", false, false, "failed: 19\n", "failed: 19"},
      {"the staged copy cannot name what it leaves out", "good", true, true, "failed: 3\n",
       "Path too long for the staged copy of destDir ("},
      {"the update succeeds", "good", false, false, "succeeded\n", "succeeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_driver_state();
    // A cached list of accepted channels: no settings file is read.
    gAcceptedChannels = "release";
    ArchiveCloser closer;
    TempDir dir;
    const std::string install = dir / "install";
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(install.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir / "update.vpk", archives[c.archive]));
    std::string install_arg = install;
    if (c.long_install_dir) install_arg += "/" + std::string(4090 - install.size() - 1, 'i');
    ASSERT_TRUE(format_path(gPatchDir, "%s", dir.path().c_str()));
    ASSERT_TRUE(format_path(gInstallDir, "%s", install_arg.c_str()));
    ASSERT_TRUE(format_path(gWorkingDir, "%s", work.c_str()));
    gStagedUpdate = c.staged;
    {
      StderrCapture err;
      ScopedLog log(dir / "update.log");
      UpdateThreadMain();
    }
    EXPECT_EQ(vpk_archive(), nullptr);
    EXPECT_EQ(read_file(dir / "update.status"), c.status);
    EXPECT_NE(logged(dir / "update.log").find(std::string("\n") + c.line), std::string::npos)
        << logged(dir / "update.log");
  }
  reset_driver_state();
  gAcceptedChannels.reset();
}

// The old installation's "updates/last-update.log" goes in place of the new one's; where
// the new installation has no "updates" folder to take it, the run still succeeds and the
// log says so.
TEST(UpdateThread, AReplaceRequestLogsALogFileItCouldNotCarryOver) {
  reset_driver_state();
  TempDir dir;
  const std::string install = dir / "install";
  ASSERT_EQ(::mkdir(install.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((install + "/updates").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(install + "/updates/last-update.log", "old log\n"));
  ASSERT_EQ(::mkdir((install + "/updated").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(install + "/updated/app", "new app\n"));
  ASSERT_TRUE(format_path(gPatchDir, "%s", dir.path().c_str()));
  ASSERT_TRUE(format_path(gInstallDir, "%s", install.c_str()));
  ASSERT_TRUE(format_path(gWorkingDir, "%s", (dir / "work").c_str()));
  gReplaceRequest = true;
  {
    ScopedLog log(dir / "update.log");
    UpdateThreadMain();
  }
  EXPECT_EQ(read_file(dir / "update.status"), "succeeded\n");
  EXPECT_EQ(read_file(install + "/app"), "new app\n");
  EXPECT_NE(logged(dir / "update.log")
                .find("\nnon-fatal error moving log file: " + install + ".bak/updates/last-update.log, err: 2\n"),
            std::string::npos)
      << logged(dir / "update.log");
  reset_driver_state();
}

}  // namespace
}  // namespace updater_test
