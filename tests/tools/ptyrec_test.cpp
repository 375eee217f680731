/*
 * Checks vorn-ptyrec, which puts a terminal device at a given path and appends one log line per
 * write, giving the termios settings in force and the bytes that came out in hexadecimal. Each
 * test first gives the process a private mount namespace with its own devpts. It then starts the
 * daemon and waits for "<log>.ready" before it touches the device. At the end it stops the daemon
 * and checks what is left on disk. The first test replays the cases from Cases() in order and
 * compares the whole log after each write. The second checks that a regular file already at the
 * device path is covered by a character device while the daemon runs, and is back afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/unique_fd.h"
#include "tests/support/processes.h"

namespace {

using vorn::test::ReadFile;
using vorn::test::TempDir;
using vorn::test::ToolPath;
using vorn::test::WaitFor;

// The namespace gets a devpts instance of its own, so the recorder's pair
// never shows up among the host's terminals.
void MountPrivateDevpts() {
  // newinstance keeps this devpts apart from the host's; ptmxmode=0666 lets anyone open its ptmx
  // node. A failing ASSERT here only returns from this helper, not from the caller.
  ASSERT_EQ(
      mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620"), 0)
      << std::strerror(errno);
  // Bind-mounting the instance's ptmx over /dev/ptmx makes new pseudo-terminal pairs come from the
  // private instance.
  ASSERT_EQ(mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
}

// Counts '\n' characters, so a last line that is still being written does not count yet; the test
// waits on this count to know a full record has arrived.
size_t LineCount(const std::string& path) {
  const std::string text = ReadFile(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// One write scenario: setup edits the settings read from the device, data is written, and line is
// the exact log record expected for it.
struct LineCase {
  const char* name;
  std::function<void(termios&)> setup;
  std::string data;
  std::string line;
};

// The line settings of the hardware controller's serial line (9600 8N1, raw),
// and others that show the other fields moving. A Linux pseudo-terminal
// always reports 8 data bits without parity, whatever was asked for.
std::vector<LineCase> Cases() {
  return {
      {"9600 8N1 raw",
       [](termios& t) {
         // cfmakeraw clears ICANON, ECHO and OPOST, which the expected line reports as icanon=0
         // echo=0 opost=0; the data "s" is logged as its byte 73.
         cfmakeraw(&t);
         cfsetispeed(&t, B9600);
         cfsetospeed(&t, B9600);
         t.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
         t.c_cflag |= CS8 | CLOCAL | CREAD;
       },
       "s", "speed=9600 csize=8 parity=n cstopb=1 icanon=0 echo=0 opost=0 bytes=73\n"},
      {"19200, two stop bits, cooked: the line feed leaves as CR LF",
       [](termios& t) {
         // No cfmakeraw here, so every field not set below keeps the value tcgetattr returned for
         // the newly opened device.
         t.c_lflag |= ICANON | ECHO;
         // With OPOST and ONLCR the written "\n" goes out as CR LF, so four bytes written show up
         // as five logged bytes: 4c 41 31 0d 0a.
         t.c_oflag |= OPOST | ONLCR;
         cfsetospeed(&t, B19200);
         t.c_cflag |= CSTOPB;
       },
       "LA1\n", "speed=19200 csize=8 parity=n cstopb=2 icanon=1 echo=1 opost=1 bytes=4c41310d0a\n"},
      {"115200 raw with a zero byte",
       [](termios& t) {
         // The data for this case is built with an explicit length of 2, so its leading zero byte
         // stays in the string and is logged as 00.
         cfmakeraw(&t);
         cfsetospeed(&t, B115200);
         t.c_cflag &= ~CSTOPB;
       },
       std::string("\0:", 2), "speed=115200 csize=8 parity=n cstopb=1 icanon=0 echo=0 opost=0 bytes=003a\n"},
  };
}

TEST(PtyRec, RecordsEachWriteWithTheLineSettingsInForce) {
  TempDir dir;
  const std::string device = dir / "ttyS1";  // absent: the recorder creates it
  const std::string log = dir / "log";
  // The lambda runs inside the namespace helper, and the test expects the helper to return 0.
  EXPECT_EQ(vorn::test::InPrivateMountNamespace([&] {
              MountPrivateDevpts();
              const pid_t pid = vorn::test::StartDaemon({ToolPath("vorn-ptyrec"), device, log});
              ASSERT_GT(pid, 0);
              // The recorder creates "<log>.ready" once it is set up; before that the device may
              // not exist yet.
              ASSERT_TRUE(WaitFor([&] { return access((log + ".ready").c_str(), F_OK) == 0; }));

              std::string expected;
              // Each case opens and closes the device anew: the line must not
              // hang up between users.
              for (const LineCase& c : Cases()) {
                SCOPED_TRACE(c.name);
                // O_NOCTTY stops the test process from taking the terminal as its controlling tty.
                const vorn::UniqueFd tty(open(device.c_str(), O_RDWR | O_NOCTTY));
                ASSERT_TRUE(tty) << std::strerror(errno);
                ASSERT_TRUE(isatty(tty.get()));
                // tcgetattr fills in the device's current settings, so setup changes those
                // settings rather than an all-zero struct.
                termios t{};
                ASSERT_EQ(tcgetattr(tty.get(), &t), 0);
                c.setup(t);
                ASSERT_EQ(tcsetattr(tty.get(), TCSANOW, &t), 0) << std::strerror(errno);
                // The count is taken before the write, so the wait below ends only when this
                // write's record has been added.
                const size_t before = LineCount(log);
                ASSERT_EQ(write(tty.get(), c.data.data(), c.data.size()),
                          static_cast<ssize_t>(c.data.size()));
                ASSERT_TRUE(WaitFor([&] { return LineCount(log) > before; }));
                // Because expected grows, each check covers the whole log: one record per write,
                // in order, with earlier records unchanged.
                expected += c.line;
                EXPECT_EQ(ReadFile(log), expected);
              }

              EXPECT_EQ(vorn::test::StopDaemon(pid), 0);
              struct stat st {};
              // After the daemon stops, both the device it created and the ready marker must be
              // gone.
              EXPECT_NE(stat(device.c_str(), &st), 0) << "the device it made is left behind";
              EXPECT_NE(access((log + ".ready").c_str(), F_OK), 0);
            }),
            0);
}

// A device file that was there before stays, as the plain file it was.
TEST(PtyRec, LeavesAnExistingDeviceFileInPlace) {
  TempDir dir;
  const std::string device = dir / "ttyACM0";
  // An empty regular file is placed at the device path before the daemon starts.
  vorn::test::WriteFile(device, "");
  const std::string log = dir / "log";
  EXPECT_EQ(vorn::test::InPrivateMountNamespace([&] {
              MountPrivateDevpts();
              const pid_t pid = vorn::test::StartDaemon({ToolPath("vorn-ptyrec"), device, log});
              ASSERT_TRUE(WaitFor([&] { return access((log + ".ready").c_str(), F_OK) == 0; }));
              struct stat st {};
              ASSERT_EQ(stat(device.c_str(), &st), 0);
              EXPECT_TRUE(S_ISCHR(st.st_mode));
              EXPECT_EQ(vorn::test::StopDaemon(pid), 0);
              ASSERT_EQ(stat(device.c_str(), &st), 0);
              EXPECT_TRUE(S_ISREG(st.st_mode));
            }),
            0);
}

}  // namespace
