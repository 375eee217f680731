/*
 * Drives the vorn-devemu daemon, which takes a state folder and a mount point and serves emulated
 * device files at the mount point, and checks each file against the state it reads and the logs it
 * writes. WithEmulator starts the daemon inside a private mount namespace and waits for its ready
 * file. It then runs one test body against the mounted files, stops the daemon with SIGTERM and
 * checks that the mount and ready file are gone. Emulator::File reaches files under the mount and
 * Emulator::State reaches the backing state, so a test can seed or change state between calls and
 * read back what the daemon recorded. Request numbers are passed to ioctl exactly as the daemon is
 * expected to log them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/unique_fd.h"
#include "tests/support/processes.h"

namespace {

using vorn::test::ReadFile;
using vorn::test::TempDir;
using vorn::test::ToolPath;
using vorn::test::WriteFile;

// Request numbers sent to the emulated BIOS node; the tests compare them in upper-case hex against
// the first field of each bios.log line and list them in bios_fail.
constexpr unsigned long kSetPowerOn = 0xC1344B13;
constexpr unsigned long kHwEvent = 0xC0904B01;
constexpr unsigned long kReadClock = 0xC0074B05;

// Where one emulator instance keeps its backing files (state) and where it mounts its device files
// (mount); both are plain paths under the test's temporary folder.
struct Emulator {
  std::string state;
  std::string mount;
  std::string File(const char* name) const { return mount + "/" + name; }
  std::string State(const char* name) const { return state + "/" + name; }
};

// Looks for the path between spaces in mountinfo, so a mount at a longer path that merely starts
// with this one does not count; it reads the namespace of the calling process, which inside
// WithEmulator is the private one.
bool Mounted(const std::string& path) {
  return ReadFile("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

// Runs body against a running emulator in a private mount namespace, then
// checks that SIGTERM ends it cleanly and takes its mount and ready file away.
int WithEmulator(TempDir& dir, const std::function<void(const Emulator&)>& body) {
  // A mkdir that fails with EEXIST is not checked, so a second WithEmulator on the same TempDir
  // reuses both folders and the daemon starts on the state the first run left, as the install-flag
  // test relies on.
  const Emulator emu{dir / "state", dir / "mnt"};
  mkdir(emu.state.c_str(), 0755);
  mkdir(emu.mount.c_str(), 0755);
  // The result is the child's exit status: 0 only when no expectation inside failed, 2 when the
  // namespace could not be set up, and 128 plus the signal when the child died.
  return vorn::test::InPrivateMountNamespace([&] {
    const pid_t pid = vorn::test::StartDaemon({ToolPath("vorn-devemu"), emu.state, emu.mount});
    ASSERT_GT(pid, 0);
    // The ready file in the state folder is what shows the mount is up; WaitFor polls for it every
    // 5 ms for up to 10 s.
    const bool ready = vorn::test::WaitFor([&] { return access(emu.State("ready").c_str(), F_OK) == 0; });
    // The body runs only after readiness, but the daemon is stopped below in either case, before
    // the ASSERT on ready leaves the lambda, so a daemon that never became ready is still ended.
    if (ready) {
      EXPECT_TRUE(Mounted(emu.mount));
      body(emu);
    }
    // 0 means it exited by itself on SIGTERM with status 0; a daemon that needed SIGKILL after the
    // timeout gives -1 and fails here.
    EXPECT_EQ(vorn::test::StopDaemon(pid), 0);
    ASSERT_TRUE(ready) << "the emulator never became ready";
    // Checked after the stop: the daemon itself must unmount and remove ready when it gets
    // SIGTERM.
    EXPECT_FALSE(Mounted(emu.mount));
    EXPECT_NE(access(emu.State("ready").c_str(), F_OK), 0);
  });
}

// Each call is a fresh open, a single write of all the bytes and a close; the default O_RDWR
// without O_TRUNC writes at offset 0. The ASSERT only returns from this helper, so the caller
// carries on after a failed open.
void WriteOnce(const std::string& path, const std::string& bytes, int flags = O_RDWR) {
  const vorn::UniqueFd fd(open(path.c_str(), flags));
  ASSERT_TRUE(fd) << path << ": " << std::strerror(errno);
  EXPECT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(DevEmu, InstallFlagCountsRaisesAndLowersAndLogsEveryByte) {
  TempDir dir;
  EXPECT_EQ(WithEmulator(dir,
                         [](const Emulator& emu) {
                           const std::string flag = emu.File("vorn_install_flag");
                           EXPECT_EQ(ReadFile(flag), "0\n");
                           // Two raises and one lower: the value read back is the count, 2 - 1 =
                           // 1, and the log keeps the three bytes as they were written.
                           for (const char* b : {"1", "1", "0"}) WriteOnce(flag, b);
                           EXPECT_EQ(ReadFile(flag), "1\n");
                           EXPECT_EQ(ReadFile(emu.State("install_flag.count")), "1\n");
                           EXPECT_EQ(ReadFile(emu.State("install_flag.log")), "110");
                           // More lowers than raises stop at zero; a shell's
                           // truncating redirection works as on a sysctl.
                           for (const char* b : {"0", "0"}) WriteOnce(flag, b);
                           // The two lowers take 1 - 2 down to the floor of 0, then this write
                           // raises it to 1; its newline is logged too, so the log reads 110, then
                           // 00, then 1 and a newline.
                           WriteOnce(flag, "1\n", O_WRONLY | O_TRUNC);
                           EXPECT_EQ(ReadFile(flag), "1\n");
                           EXPECT_EQ(ReadFile(emu.State("install_flag.log")), "110001\n");
                         }),
            0);
  // The count outlives the daemon: a restarted one carries on from it.
  EXPECT_EQ(WithEmulator(dir,
                         [](const Emulator& emu) {
                           // The state kept the count of 1 from the first run, so this raise shows
                           // 2.
                           WriteOnce(emu.File("vorn_install_flag"), "1");
                           EXPECT_EQ(ReadFile(emu.File("vorn_install_flag")), "2\n");
                         }),
            0);
}

TEST(DevEmu, HardwareVersionIsReadAtEachOpenAndCannotBeWritten) {
  TempDir dir;
  EXPECT_EQ(WithEmulator(dir,
                         [](const Emulator& emu) {
                           const std::string hw = emu.File("vorn_hw_version");
                           // Before any hw_version state file exists, the node reads as empty.
                           EXPECT_EQ(ReadFile(hw), "");
                           WriteFile(emu.State("hw_version"), "DS-X1-j2\n");
                           // Each open re-reads the state file, so a changed file shows at the
                           // next read without restarting the daemon.
                           EXPECT_EQ(ReadFile(hw), "DS-X1-j2\n");
                           WriteFile(emu.State("hw_version"), "RS-Y7\n");
                           EXPECT_EQ(ReadFile(hw), "RS-Y7\n");
                           errno = 0;
                           // The node is read-only: opening it for writing fails with EACCES.
                           EXPECT_LT(open(hw.c_str(), O_WRONLY), 0);
                           EXPECT_EQ(errno, EACCES);
                         }),
            0);
}

// Lower-case hex, two digits per byte, high half first: {0x00, 0x57} gives "0057". The output must
// match the byte form the emulator writes to bios.log and mtd.log.
std::string Hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 15];
  }
  return hex;
}

// Each record reaches the emulator whole, as the request number sizes it,
// and comes back to the caller unchanged.
TEST(DevEmu, BiosRequestsReachTheEmulatorWithTheirBytes) {
  TempDir dir;
  EXPECT_EQ(WithEmulator(dir,
                         [](const Emulator& emu) {
                           const vorn::UniqueFd bios(open(emu.File("vornbios").c_str(), O_RDWR));
                           ASSERT_TRUE(bios);
                           // Byte i holds i*7 cut to 8 bits (i=40 gives 280-256=24), so
                           // neighbouring positions differ and a record that is shifted, cut short
                           // or padded changes the logged hex.
                           std::array<unsigned char, 308> schedule{};
                           for (size_t i = 0; i < schedule.size(); ++i)
                             schedule[i] = static_cast<unsigned char>(i * 7);
                           // A zeroed record with a few set bytes at known offsets; the remaining
                           // bytes must appear as zeros in the log.
                           std::array<unsigned char, 144> event{};
                           event[0] = 0x00;
                           event[1] = 0x57;
                           for (size_t i = 16; i < 20; ++i) event[i] = 'a';
                           // ioctl gets writable pointers, so copies are taken first; comparing
                           // afterwards shows that the emulator handed both records back
                           // unchanged.
                           const auto sent_schedule = schedule;
                           const auto sent_event = event;
                           EXPECT_EQ(ioctl(bios.get(), kSetPowerOn, schedule.data()), 0)
                               << std::strerror(errno);
                           EXPECT_EQ(ioctl(bios.get(), kHwEvent, event.data()), 0) << std::strerror(errno);
                           EXPECT_EQ(schedule, sent_schedule);
                           EXPECT_EQ(event, sent_event);
                           // One line per request, in call order: the request in upper-case hex, a
                           // space, then the full record as Hex prints it.
                           EXPECT_EQ(ReadFile(emu.State("bios.log")),
                                     "0xC1344B13 " + Hex(sent_schedule.data(), 308) + "\n0xC0904B01 " +
                                         Hex(sent_event.data(), 144) + "\n");
                         }),
            0);
}

TEST(DevEmu, BiosClockComesFromTheStateOrUniversalTime) {
  TempDir dir;
  EXPECT_EQ(WithEmulator(dir,
                         [](const Emulator& emu) {
                           const vorn::UniqueFd bios(open(emu.File("vornbios").c_str(), O_RDWR));
                           ASSERT_TRUE(bios);
                           // The clock state is hours:minutes:seconds; the record comes back
                           // seconds first, then minutes, then hours, with the other four bytes
                           // zero.
                           WriteFile(emu.State("bios_clock"), "23:59:58\n");
                           std::array<unsigned char, 7> clock{};
                           ASSERT_EQ(ioctl(bios.get(), kReadClock, clock.data()), 0) << std::strerror(errno);
                           EXPECT_EQ(clock, (std::array<unsigned char, 7>{58, 59, 23, 0, 0, 0, 0}));

                           // An hour of 24 is out of range, so the request fails with EIO.
                           WriteFile(emu.State("bios_clock"), "24:00:00\n");
                           errno = 0;
                           EXPECT_EQ(ioctl(bios.get(), kReadClock, clock.data()), -1);
                           EXPECT_EQ(errno, EIO);

                           // Without the state file, the clock follows the current UTC time.
                           unlink(emu.State("bios_clock").c_str());
                           // The call may straddle a second boundary, so every second from before
                           // to after is tried, and a match on all three fields for any one of
                           // them passes.
                           const time_t before = time(nullptr);
                           ASSERT_EQ(ioctl(bios.get(), kReadClock, clock.data()), 0) << std::strerror(errno);
                           const time_t after = time(nullptr);
                           bool matched = false;
                           for (time_t t = before; t <= after; ++t) {
                             struct tm utc {};
                             gmtime_r(&t, &utc);
                             matched |=
                                 clock[0] == utc.tm_sec && clock[1] == utc.tm_min && clock[2] == utc.tm_hour;
                           }
                           // Only the three time bytes are printed on failure.
                           EXPECT_TRUE(matched) << Hex(clock.data(), 3);
                         }),
            0);
}

TEST(DevEmu, ChosenFailuresAndUnknownRequestsReturnTheirErrno) {
  TempDir dir;
  EXPECT_EQ(
      WithEmulator(
          dir,
          [](const Emulator& emu) {
            const vorn::UniqueFd bios(open(emu.File("vornbios").c_str(), O_RDWR));
            ASSERT_TRUE(bios);
            // Each line holds a request number and the errno to fail it with; the second line is
            // in lower case, which checks that matching ignores hex case. The Case table below
            // expects EIO and EBUSY for them.
            WriteFile(emu.State("bios_fail"), "0xC0904B01 5\n0xc1344b13 16\n");
            struct Case {
              unsigned long request;
              int err;
            };
            // One zeroed 308-byte buffer is large enough for every request tried here.
            std::array<unsigned char, 308> record{};
            // The third request is in neither bios_fail nor the emulator's known set, so it fails
            // with ENOTTY.
            for (const Case c : {Case{kHwEvent, EIO}, Case{kSetPowerOn, EBUSY}, Case{0xC0084B99, ENOTTY}}) {
              errno = 0;
              EXPECT_EQ(ioctl(bios.get(), c.request, record.data()), -1) << std::hex << c.request;
              EXPECT_EQ(errno, c.err) << std::hex << c.request;
            }
            // A request not listed in bios_fail still succeeds after the failed ones.
            EXPECT_EQ(ioctl(bios.get(), kReadClock, record.data()), 0);
            // Failed and unknown requests are logged too: the log starts with the first failing
            // request, and the unknown one appears with eight zero bytes just before the clock
            // read.
            const std::string log = ReadFile(emu.State("bios.log"));
            EXPECT_EQ(log.substr(0, 11), "0xC0904B01 ");
            EXPECT_NE(log.find("\n0xC0084B99 0000000000000000\n0xC0074B05 "), std::string::npos) << log;
          }),
      0);
}

// system returns 0 only when the shell ran and the command exited 0; the ASSERT ends only this
// helper, not the test body.
void Shell(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

// dd reads and writes the partitions as it would the device nodes: bytes go
// to the state file in place, and nothing grows a partition past its size.
TEST(DevEmu, FlashPartitionsHoldTheirBytesAtAFixedSize) {
  TempDir dir;
  mkdir((dir / "state").c_str(), 0755);
  mkdir((dir / "state/mtd").c_str(), 0755);
  // Partitions exist only where the state has a file: mtd0 and mtd2 are seeded, mtd1 is left out,
  // and each file's length fixes that partition's size.
  WriteFile(dir / "state/mtd/mtd0", std::string(32768, '\xFF'));
  WriteFile(dir / "state/mtd/mtd2", std::string(16384, 'o'));
  // 16384 + 100 = 16484 bytes: one full dd block plus a partial one, larger than mtd2 but smaller
  // than mtd0.
  WriteFile(dir / "image", std::string(16384, 'A') + std::string(100, 'B'));
  EXPECT_EQ(
      WithEmulator(
          dir,
          [&](const Emulator& emu) {
            EXPECT_NE(access(emu.File("mtd1").c_str(), F_OK), 0);
            Shell("/bin/dd if=" + (dir / "image") + " of=" + emu.File("mtd0") + " bs=16384 2>/dev/null");
            // dd overwrites the first 16484 bytes in place; the last 32768 - 16484 = 16284 bytes
            // keep their 0xFF.
            const std::string expected =
                std::string(16384, 'A') + std::string(100, 'B') + std::string(16284, '\xFF');
            EXPECT_EQ(ReadFile(emu.State("mtd/mtd0")), expected);
            Shell("/bin/dd if=" + emu.File("mtd0") + " of=" + (dir / "back") + " bs=16384 2>/dev/null");
            EXPECT_EQ(ReadFile(dir / "back"), expected);
            struct stat st {};
            ASSERT_EQ(stat(emu.File("mtd0").c_str(), &st), 0);
            // The node reports the partition size, which the write left unchanged.
            EXPECT_EQ(st.st_size, 32768);

            // An image larger than the partition fills it and stops.
            EXPECT_NE(
                system(("/bin/dd if=" + (dir / "image") + " of=" + emu.File("mtd2") + " bs=16384 2>/dev/null")
                           .c_str()),
                0);
            // The first 16384-byte block fills mtd2 exactly and the second write is refused, so dd
            // exits non-zero and every old 'o' byte has been replaced.
            EXPECT_EQ(ReadFile(emu.State("mtd/mtd2")), std::string(16384, 'A'));
          }),
      0);
}

// Puts the compared fields of mtd_info_user in one array, so a mismatch prints all of them
// together.
std::array<uint64_t, 7> Fields(const mtd_info_user& i) {
  return {i.type, i.flags, i.size, i.erasesize, i.writesize, i.oobsize, i.padding};
}

// The geometry query answers from the configured geometry and each
// partition's size; requests the emulator does not know fail with ENOTTY.
// Every request is logged.
TEST(DevEmu, FlashGeometryComesFromTheStateAndRequestsAreLogged) {
  TempDir dir;
  mkdir((dir / "state").c_str(), 0755);
  mkdir((dir / "state/mtd").c_str(), 0755);
  // mtd0 is 4 * 16384 = 65536 bytes and mtd3 is 2 * 65536 = 131072; the expected sizes below are
  // these file lengths.
  WriteFile(dir / "state/mtd/mtd0", std::string(4 * 16384, '\xFF'));
  WriteFile(dir / "state/mtd/mtd3", std::string(2 * 65536, '\xFF'));
  EXPECT_EQ(WithEmulator(dir,
                         [&](const Emulator& emu) {
                           struct Case {
                             const char* geometry;  // nullptr: none configured
                             const char* node;
                             mtd_info_user expected;
                           };
                           // Order matters: the first case runs before any geometry file exists,
                           // and the file written for the second case stays for the rest of the
                           // test.
                           const Case cases[] = {
                               {nullptr, "mtd0", {MTD_NORFLASH, MTD_CAP_NORFLASH, 65536, 16384, 1, 0, 0}},
                               {"4 1024 65536 2048 64\n",
                                "mtd3",
                                {MTD_NANDFLASH, MTD_CAP_NANDFLASH, 131072, 65536, 2048, 64, 0}},
                           };
                           for (const Case& c : cases) {
                             if (c.geometry != nullptr) WriteFile(emu.State("mtd/geometry"), c.geometry);
                             const vorn::UniqueFd fd(open(emu.File(c.node).c_str(), O_RDWR));
                             ASSERT_TRUE(fd) << c.node;
                             mtd_info_user info;
                             // Every byte is set to 0x5A first, so a field the emulator leaves
                             // unset, padding included, cannot match the expected value by chance.
                             std::memset(&info, 0x5A, sizeof info);
                             ASSERT_EQ(ioctl(fd.get(), MEMGETINFO, &info), 0) << std::strerror(errno);
                             // Without a geometry file, mtd0 reads as NOR flash with erase size
                             // 16384 and write size 1; with the geometry line, mtd3 reads as NAND
                             // with erase, write and OOB sizes equal to the line's last three
                             // fields.
                             EXPECT_EQ(Fields(info), Fields(c.expected)) << c.node;
                           }
                           // A geometry file that does not parse makes the query fail with EIO
                           // instead of falling back to the default.
                           WriteFile(emu.State("mtd/geometry"), "NOR\n");
                           const vorn::UniqueFd fd(open(emu.File("mtd0").c_str(), O_RDWR));
                           ASSERT_TRUE(fd);
                           mtd_info_user info{};
                           errno = 0;
                           EXPECT_EQ(ioctl(fd.get(), MEMGETINFO, &info), -1);
                           EXPECT_EQ(errno, EIO);
                           std::array<unsigned char, 8> record{1, 2, 3, 4, 5, 6, 7, 8};
                           errno = 0;
                           // A request number the emulator does not handle.
                           EXPECT_EQ(ioctl(fd.get(), _IOW('M', 0x77, uint64_t), record.data()), -1);
                           EXPECT_EQ(errno, ENOTTY);
                           // One line per request, failed ones included: the node, the request in
                           // hex, then the bytes passed in; the geometry queries log no bytes and
                           // the unknown request logs its eight.
                           EXPECT_EQ(ReadFile(emu.State("mtd.log")),
                                     "mtd0 0x80204D01 \nmtd3 0x80204D01 \nmtd0 0x80204D01 \nmtd0 0x40084D77 "
                                     "0102030405060708\n");
                         }),
            0);
}

}  // namespace
