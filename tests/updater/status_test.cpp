// The status channels: the locked in-place writer on files of the test's
// own, and the progress file, update log and message file at their fixed
// paths inside a sandbox.
#include "updater/status.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/syscall_filter.h"
#include "tests/support/updater_sandbox.h"

namespace {

using vorn::test::ReadText;

class FileWriteLockedTest : public testing::Test {
 protected:
  void SetUp() override { path_ = dir_ + "/progress"; }

  vorn::test::TempDir tmp_{"vorn-status"};
  const std::string dir_ = tmp_.path();
  std::string path_;
};

TEST_F(FileWriteLockedTest, WritesFromTheFirstByteWithoutTruncating) {
  ASSERT_EQ(UPDTFileWriteLocked(path_.c_str(), "P:100:      ", 1), 0);  // created
  EXPECT_EQ(ReadText(path_), "P:100:      ");
  ASSERT_EQ(UPDTFileWriteLocked(path_.c_str(), "C:0:", 0), 0);
  EXPECT_EQ(ReadText(path_), "C:0:0:      ");
}

TEST_F(FileWriteLockedTest, ReportsWhyNothingWasWritten) {
  // -1: neither opened nor created.
  EXPECT_EQ(UPDTFileWriteLocked((dir_ + "/missing/progress").c_str(), "x", 1), -1);
  EXPECT_EQ(UPDTFileWriteLocked(nullptr, "x", 1), -1);
  EXPECT_EQ(UPDTFileWriteLocked(path_.c_str(), nullptr, 1), -1);

  // -1: a symbolic link at the path is not followed, whether its target
  // exists or not.
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "keep";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(UPDTFileWriteLocked(path_.c_str(), "A:10:      ", 1), -1);
  EXPECT_EQ(ReadText(target), "keep");
  const std::string dangling = dir_ + "/dangling";
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(UPDTFileWriteLocked(dangling.c_str(), "A:10:      ", 1), -1);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere"));

  // -3: opened and locked, but the write fails (a FIFO cannot be written at
  // an offset).
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(UPDTFileWriteLocked(fifo.c_str(), "A:10:      ", 0), -3);
}

// Another process holds the lock for longer than the retries last: the
// record is dropped and the previous one stays.
TEST_F(FileWriteLockedTest, DropsTheRecordWhileAnotherProcessHoldsTheLock) {
  ASSERT_EQ(UPDTFileWriteLocked(path_.c_str(), "P:40:      ", 1), 0);
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = open(path_.c_str(), O_RDONLY);
    char byte = 0;
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(locked[1], "l", 1) != 1 ||
        read(release[0], &byte, 1) != 1) {
      _exit(1);
    }
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(locked[0], &byte, 1), 1);
  EXPECT_EQ(UPDTFileWriteLocked(path_.c_str(), "P:60:      ", 1), -2);
  EXPECT_EQ(UPDTFileWriteLocked(path_.c_str(), "P:60:      ", 0), -2);
  EXPECT_EQ(ReadText(path_), "P:40:      ");
  ASSERT_EQ(write(release[1], "r", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(UPDTFileWriteLocked(path_.c_str(), "P:60:      ", 1), 0);
  EXPECT_EQ(ReadText(path_), "P:60:      ");
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);
}

// What UPDTFileWriteLocked did while another holder kept the lock.
struct LockedWrite {
  int result = 1;
  std::vector<long> pausesUs;  // the pauses between tries, as asked of the kernel
  bool watched = false;        // the pauses could be watched
};

// Runs UPDTFileWriteLocked(path, text, retry on) in a thread of its own that
// is stopped at each pause between two tries, where letGo is asked (with the
// pause's number, from 1) whether holder lets the lock go.
LockedWrite WriteWhileLocked(const std::string& path, const char* text, int holder,
                             const std::function<bool(int)>& letGo) {
  LockedWrite write;
  std::promise<int> listening;
  std::atomic<bool> done = false;
  std::thread writer([&] {
    listening.set_value(vorn::test::FilterSyscalls({SYS_nanosleep, SYS_clock_nanosleep},
                                                   SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER));
    write.result = UPDTFileWriteLocked(path.c_str(), text, 1);
    done = true;
  });
  const vorn::UniqueFd listener(listening.get_future().get());
  write.watched = static_cast<bool>(listener);
  while (listener && !done) {
    pollfd ready{listener.get(), POLLIN, 0};
    seccomp_notif pause{};
    if (poll(&ready, 1, 10) != 1 || ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, &pause) != 0) continue;
    // The writer waits in the call, so what it asks for is still in place.
    const auto* length = reinterpret_cast<const timespec*>(
        pause.data.nr == SYS_clock_nanosleep ? pause.data.args[2] : pause.data.args[0]);
    write.pausesUs.push_back(length->tv_sec * 1000000 + length->tv_nsec / 1000);
    if (letGo(static_cast<int>(write.pausesUs.size()))) (void)flock(holder, LOCK_UN);
    seccomp_notif_resp goOn{};
    goOn.id = pause.id;
    goOn.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &goOn);
  }
  writer.join();
  return write;
}

// A holder that lets go while the writer still retries gets the record
// written; one that holds on for the 21 tries (20 pauses of 337
// microseconds) loses it, and the previous record stays.
TEST_F(FileWriteLockedTest, RetriesTheLockForAFewMilliseconds) {
  struct Case {
    const char* name;
    int letGoAt;  // the pause at which the holder lets go; 0: never
    int result;
    const char* file;
    size_t pauses;
  };
  const Case cases[] = {
      {"let go at the first pause", 1, 0, "P:60:      ", 1},
      {"let go before the last try", 19, 0, "P:60:      ", 19},
      {"held on", 0, -2, "P:40:      ", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(UPDTFileWriteLocked(path_.c_str(), "P:40:      ", 1), 0);
    const vorn::UniqueFd holder(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder);
    ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
    const LockedWrite write =
        WriteWhileLocked(path_, "P:60:      ", holder.get(), [&](int pause) { return pause == c.letGoAt; });
    ASSERT_TRUE(write.watched) << "no seccomp listener";
    EXPECT_EQ(write.result, c.result);
    EXPECT_EQ(ReadText(path_), c.file);
    EXPECT_EQ(write.pausesUs, std::vector<long>(c.pauses, 337));
  }
}

class StatusFilesTest : public vorn::test::UpdaterSandboxTest {
 protected:
  void SetUp() override { StartSandbox(); }
};

TEST_F(StatusFilesTest, ProgressRecords) {
  struct Case {
    char letter;
    int value;
    const char* file;  // the whole file afterwards
  };
  const Case cases[] = {
      {'A', 250, "A:100:      "}, {'A', 100, "A:100:      "},
      {'C', -26, "C:-26:      "}, {'P', 100, "P:100:      "},
      {'C', 0, "C:0:        "},  // the old tail stays
      {'R', 0, "R:0:        "},   {'P', -2147483647, "P:-2147483647:      "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter) + std::to_string(c.value));
    ASSERT_EQ(sb_.Run([&] { UPDTProgressSet(c.letter, c.value); }), 0);
    EXPECT_EQ(Progress(), c.file);
  }
}

TEST_F(StatusFilesTest, ProgressIsNotWrittenThroughALinkPlantedInTmp) {
  ASSERT_TRUE(sb_.WriteFile("/etc/shadow-like", "secret"));
  ASSERT_EQ(sb_.Run([] {
    ASSERT_EQ(symlink("/etc/shadow-like", "/tmp/update.progress"), 0);
    UPDTProgressSet('A', 10);
  }),
            0);
  EXPECT_EQ(sb_.ReadFile("/etc/shadow-like"), "secret");
}

TEST_F(StatusFilesTest, UpdateLogLinesCarryTheLocalTime) {
  ASSERT_EQ(sb_.Run([] {
    // A zone with a half-hour offset shows that local time is used.
    setenv("TZ", "<+0530>-5:30", 1);
    tzset();
    const time_t before = time(nullptr);
    UPDTLogWrite("x");
    UPDTLogWrite(nullptr);
    UPDTLogWrite("Start of the update...");
    const time_t after = time(nullptr);
    const std::string log = ReadText("/var/log/vornupdate.log");
    bool matched = false;
    for (time_t t = before; t <= after && !matched; ++t) {
      struct tm local;
      ASSERT_NE(localtime_r(&t, &local), nullptr);
      char stamp[32];
      strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
      matched = log.rfind(std::string(stamp) + "\tx\n", 0) == 0;
    }
    EXPECT_TRUE(matched) << log;
    // The null text wrote nothing: two lines, each stamp 19 characters.
    const size_t second = log.find('\n') + 1;
    EXPECT_EQ(log.substr(second + 19), "\tStart of the update...\n") << log;
  }),
            0);
}

TEST_F(StatusFilesTest, MessageFileKeepsOneExtramsgLine) {
  ASSERT_TRUE(sb_.WriteFile("/tmp/update.message", "other=\"1\"\n"));
  ASSERT_EQ(sb_.Run([] {
    EXPECT_EQ(UPDTMessageSet("Please upgrade to Quenda 2.1 first."), 1);
    EXPECT_EQ(UPDTMessageSet("<b>second</b>"), 1);
  }),
            0);
  EXPECT_EQ(sb_.ReadFile("/tmp/update.message"), "other=\"1\"\nextramsg=\"<b>second</b>\"\n");
}

// A link planted at the message file's path is removed, never written
// through nor read: the file holds the message alone.
TEST_F(StatusFilesTest, MessageFileIsNotWrittenThroughALinkPlantedInTmp) {
  ASSERT_TRUE(sb_.WriteFile("/etc/victim", "victim=\"1\"\n", 0600));
  ASSERT_EQ(sb_.Run([] {
    for (const char* target : {"/etc/victim", "/etc/created-through-link"}) {
      (void)unlink("/tmp/update.message");
      ASSERT_EQ(symlink(target, "/tmp/update.message"), 0);
      EXPECT_EQ(UPDTMessageSet("refused"), 1) << target;
      struct stat st;
      ASSERT_EQ(lstat("/tmp/update.message", &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << target;
    }
  }),
            0);
  EXPECT_EQ(sb_.ReadFile("/tmp/update.message"), "extramsg=\"refused\"\n");
  EXPECT_EQ(sb_.ReadFile("/etc/victim"), "victim=\"1\"\n");
  EXPECT_FALSE(sb_.Exists("/etc/created-through-link"));
}

}  // namespace
