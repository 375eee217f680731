// The project's tools inside a sandbox: stand-ins at the appliance's paths,
// the device emulator, the serial-line recorders and the recording doubles;
// and the vorn-sandbox command. Each test of a tool is skipped while that
// tool is not built.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tools/sandbox/sandbox.h"

namespace {

namespace vs = vorn::sandbox;

// Tools are looked for in the build directory's bin, the same place REQUIRE_TOOL checks.
std::string ToolPath(const char* tool) { return std::string(vs::BuildDir()) + "/bin/" + tool; }

// Skips the current test when the tool is not an executable file. GTEST_SKIP returns from the
// enclosing function, so the macro must stand directly in a test body. The tool must be a string
// literal, because it is joined to the message by literal concatenation.
#define REQUIRE_TOOL(tool) \
  if (access(ToolPath(tool).c_str(), X_OK) != 0) GTEST_SKIP() << tool " is not built yet: " << ToolPath(tool)

// Two lowercase hex digits per byte, in order; digits holds the two characters plus snprintf's
// terminator, so the bytes 0x00 and 0x57 give "0057".
std::string Hex(const void* data, size_t size) {
  std::string hex;
  char digits[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<const unsigned char*>(data)[i]);
    hex += digits;
  }
  return hex;
}

// Polls until text of the sandbox's contains what is wanted: recorders and
// the emulator write asynchronously to what is done inside.
template <typename Read>
std::string WaitFor(Read read, const std::string& wanted) {
  // Rereads every 5 ms for up to 5 s; the last text is returned even without a match, so the
  // caller's own check shows what was there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string text = read();
  while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    text = read();
  }
  return text;
}

TEST(SandboxTools, StandInsAnswerAsTheAppliancesToolsDo) {
  REQUIRE_TOOL("vorn-cksum");
  REQUIRE_TOOL("vorn-sfdisk");
  vs::Description desc;
  vs::Disk disk;
  // The partition ends at 2048 + 530082 - 1 = 532129, the sector that follows the start in the
  // expected sfdisk line.
  disk.partitions = {vs::Partition{
      .start = 2048, .sectors = 530082, .type = "fd", .fs = vs::Fs::kNone, .block_size = 4096, .files = {}}};
  desc.sda = disk;
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  vs::Command cksum;
  cksum.argv = {"/usr/bin/cksum", "-o", "3"};
  cksum.stdin_text = "123456789";
  EXPECT_EQ(sb.Run(cksum).out, "3421780262 9\n");
  // Both paths must give the same listing of the sandbox's sda.
  for (const char* sfdisk : {"/sbin/sfdisk", "/usr/sbin/sfdisk"}) {
    const vs::RunResult line = sb.Run({sfdisk, "-l", "-uS", "-N1", "/dev/sda"});
    EXPECT_EQ(line.exit_code, 0) << line.err;
    EXPECT_EQ(line.out.rfind("/dev/sda1 2048 532129 530082 fd ", 0), 0u) << line.out;
  }
  // The host's own tool stays what it was.
  std::ifstream host_cksum("/usr/bin/cksum", std::ios::binary);
  std::ifstream stand_in(ToolPath("vorn-cksum"), std::ios::binary);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(host_cksum), {}),
            std::string(std::istreambuf_iterator<char>(stand_in), {}));
}

TEST(SandboxTools, EmulatorServesTheKernelFilesAndTheBiosDriver) {
  REQUIRE_TOOL("vorn-devemu");
  vs::Description desc;
  desc.emulator.hw_version = "VS920+-j20230502\n";
  // Maps a request number to the errno the emulator answers it with, so that request fails with
  // EIO until the failures are cleared.
  desc.emulator.bios_fail = {{0xC1344B13u, EIO}};
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  ASSERT_TRUE(sb.EmulatorRunning());
  EXPECT_EQ(sb.InstallFlagCount(), 0);

  std::array<unsigned char, 144> event{};
  event[0] = 0x00;
  event[1] = 0x57;  // 0x5700, little-endian
  EXPECT_EQ(sb.Run([&] {
    std::ifstream version("/proc/sys/kernel/vorn_hw_version");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(version), {}), "VS920+-j20230502\n");
    // Each byte is written through a separate open; InstallFlagBytes keeps all three in order,
    // "110", while the count ends at 1.
    for (const char* byte : {"1", "1", "0"}) {
      const int fd = open("/proc/sys/kernel/vorn_install_flag", O_RDWR);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(write(fd, byte, 1), 1);
      close(fd);
    }
    const int bios = open("/dev/vornbios", O_RDWR);
    ASSERT_GE(bios, 0) << std::strerror(errno);
    EXPECT_EQ(ioctl(bios, 0xC0904B01u, event.data()), 0) << std::strerror(errno);
    std::array<unsigned char, 308> schedule{};
    EXPECT_EQ(ioctl(bios, 0xC1344B13u, schedule.data()), -1);
    EXPECT_EQ(errno, EIO);
    close(bios);
  }),
            0);
  EXPECT_EQ(sb.InstallFlagCount(), 1);
  EXPECT_EQ(sb.InstallFlagBytes(), "110");
  const std::vector<std::string> log = sb.BiosLog();
  // The failed request is logged as well. The first entry is the request number followed by the
  // hex of the whole 144-byte buffer, built with Hex above; for the failed one only the number is
  // checked.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "0xC0904B01 " + Hex(event.data(), event.size()));
  EXPECT_EQ(log[1].rfind("0xC1344B13 ", 0), 0u);

  // Settings changed from the host reach the next request.
  ASSERT_TRUE(sb.SetHwVersion("VS1220+\n"));
  ASSERT_TRUE(sb.SetBiosClock("01:02:03"));
  ASSERT_TRUE(sb.SetBiosFailures({}));
  EXPECT_EQ(sb.Run([] {
    std::ifstream version("/proc/sys/kernel/vorn_hw_version");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(version), {}), "VS1220+\n");
    const int bios = open("/dev/vornbios", O_RDWR);
    ASSERT_GE(bios, 0);
    std::array<unsigned char, 7> clock{};
    EXPECT_EQ(ioctl(bios, 0xC0074B05u, clock.data()), 0) << std::strerror(errno);
    // Set as "01:02:03", the clock comes back with its last field first: bytes 3, 2, 1.
    EXPECT_EQ(clock[0], 3);
    EXPECT_EQ(clock[1], 2);
    EXPECT_EQ(clock[2], 1);
    std::array<unsigned char, 308> schedule{};
    EXPECT_EQ(ioctl(bios, 0xC1344B13u, schedule.data()), 0);
    close(bios);
  }),
            0);
}

// The flash partitions appear at their device nodes; what dd writes there
// the host reads back, and requests are logged.
TEST(SandboxTools, EmulatorServesTheFlashPartitions) {
  REQUIRE_TOOL("vorn-devemu");
  vs::Description desc;
  // Two partitions of 32768 and 16384 bytes; the first starts filled with 0xFF.
  desc.emulator.mtd = {std::string(32768, '\xFF'), std::string(16384, 'k')};
  desc.emulator.mtd_geometry = "3 3072 16384 1 0";
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  ASSERT_TRUE(sb.WriteFile("/tmp/image", std::string(20000, 'R')));
  // dd writes the 20000-byte image in 16384-byte blocks, one full block and one short block.
  const vs::RunResult dd = sb.Run({"/bin/dd", "if=/tmp/image", "of=/dev/mtd0", "bs=16384"});
  EXPECT_EQ(dd.exit_code, 0) << dd.err;
  EXPECT_EQ(sb.Run([] {
    const int fd = open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    mtd_info_user info{};
    EXPECT_EQ(ioctl(fd, MEMGETINFO, &info), 0) << std::strerror(errno);
    EXPECT_EQ(info.size, 16384u);
    EXPECT_EQ(info.erasesize, 16384u);
    close(fd);
  }),
            0);
  // Only the written bytes change: 20000 of 'R', then the untouched 0xFF fill for the rest of the
  // partition, 32768 - 20000 = 12768 bytes. A partition that does not exist gives nullopt.
  EXPECT_EQ(sb.MtdPartition(0), std::string(20000, 'R') + std::string(12768, '\xFF'));
  EXPECT_EQ(sb.MtdPartition(1), std::string(16384, 'k'));
  EXPECT_EQ(sb.MtdPartition(2), std::nullopt);
  // The log holds only the MEMGETINFO request made on mtd1; dd's plain writes add no entry.
  EXPECT_EQ(sb.MtdLog(), std::vector<std::string>{"mtd1 0x80204D01 "});
}

// Without the emulator the kernel's files are plain ones the host can set.
TEST(SandboxTools, KernelFilesArePlainWithoutTheEmulator) {
  vs::Description desc;
  // With the emulator off, the install-flag count is -1, the hw version file is plain text that
  // the host rewrites, and the BIOS node is absent.
  desc.emulator.enabled = false;
  desc.emulator.hw_version = "VS920+\n";
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  EXPECT_FALSE(sb.EmulatorRunning());
  EXPECT_EQ(sb.InstallFlagCount(), -1);
  EXPECT_EQ(sb.Run({"cat", "/proc/sys/kernel/vorn_hw_version"}).out, "VS920+\n");
  ASSERT_TRUE(sb.SetHwVersion("VS1220+\n"));
  EXPECT_EQ(sb.Run({"cat", "/proc/sys/kernel/vorn_hw_version"}).out, "VS1220+\n");
  EXPECT_FALSE(sb.Exists("/dev/vornbios"));
}

TEST(SandboxTools, SerialLinesRecordWhatIsSentWithTheLineSettings) {
  REQUIRE_TOOL("vorn-ptyrec");
  vs::Description desc;
  desc.ptys = {"/dev/ttyS1", "/dev/ttyACM0"};
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  EXPECT_TRUE(sb.PtyRunning("/dev/ttyS1"));
  EXPECT_TRUE(sb.PtyRunning("/dev/ttyACM0"));
  EXPECT_EQ(sb.Run([] {
    const int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    // Raw mode at 9600 baud is set before the write, so the recorder's log shows those line
    // settings.
    cfmakeraw(&tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
    EXPECT_EQ(write(fd, "s", 1), 1);
    close(fd);
    const int acm = open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(acm, 0) << std::strerror(errno);
    EXPECT_EQ(write(acm, "8", 1), 1);
    close(acm);
  }),
            0);
  // Recorders log asynchronously, so the logs are polled. In ASCII 's' is 0x73 and '8' is 0x38, so
  // each log shows the written byte in hex.
  const std::string ttys1 = WaitFor([&] { return sb.PtyLog("/dev/ttyS1"); }, "bytes=73");
  EXPECT_NE(ttys1.find("speed=9600 "), std::string::npos) << ttys1;
  EXPECT_NE(ttys1.find(" bytes=73"), std::string::npos) << ttys1;
  EXPECT_NE(WaitFor([&] { return sb.PtyLog("/dev/ttyACM0"); }, "bytes=38").find("bytes=38"),
            std::string::npos);
}

TEST(SandboxTools, DoublesRecordTheirCallsAndAnswerAsTold) {
  REQUIRE_TOOL("vorn-double");
  vs::Description desc;
  desc.doubles = {"/sbin/insmod", "/usr/vorn/etc/rc.d/J30DisableNCQ.sh"};
  vs::Sandbox sb;
  ASSERT_TRUE(sb.Start(desc)) << sb.Error();
  EXPECT_TRUE(sb.Run({"/sbin/insmod", "flash.ko"}).ok());
  EXPECT_TRUE(sb.Run({"/usr/vorn/etc/rc.d/J30DisableNCQ.sh"}).ok());
  // Calls are looked up by the double's file name alone, not by its full path.
  const std::vector<std::string> calls = sb.DoubleCalls("insmod");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("flash.ko"), std::string::npos) << calls[0];
  EXPECT_EQ(sb.DoubleCalls("J30DisableNCQ.sh").size(), 1u);

  // A behaviour set from the host takes effect on the next call, here exit 3 with the given
  // output; a default DoubleBehaviour then makes the call succeed again.
  ASSERT_TRUE(sb.SetDouble(
      "insmod", vs::DoubleBehaviour{.exit_code = 3, .stdout_text = "loaded\n", .signal = 0, .sleep_ms = 0}));
  const vs::RunResult told = sb.Run({"/sbin/insmod", "flash.ko"});
  EXPECT_EQ(told.exit_code, 3);
  EXPECT_EQ(told.out, "loaded\n");
  ASSERT_TRUE(sb.SetDouble("insmod", vs::DoubleBehaviour{}));
  EXPECT_TRUE(sb.Run({"/sbin/insmod", "flash.ko"}).ok());
  // Every call is recorded whatever the behaviour: the first call, the told one and the one after
  // the reset make three.
  EXPECT_EQ(sb.DoubleCalls("insmod").size(), 3u);
}

// One run of the command-line tool on the host. status is its exit code, or -1 when the child did
// not exit normally or pipes could not be made.
struct HostRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The command line as a script would run it.
HostRun RunCommandLine(const std::vector<std::string>& args) {
  HostRun run;
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv;
    const std::string program = ToolPath("vorn-sandbox");
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // execv returns only on failure, and 126 marks that case.
    execv(program.c_str(), argv.data());
    _exit(126);
  }
  // The parent closes the write ends, so each read reaches end of file once the child has closed
  // its own.
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Both pipes are drained together with poll, so a child that fills one pipe cannot block while
  // the parent waits on the other. A read of zero or an error closes that pipe and sets its fd to
  // -1, which poll skips.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  int status = 0;
  // The child is reaped only after both pipes have closed.
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(SandboxCommandLine, RunsTheCommandInsideAndExitsWithItsStatus) {
  ASSERT_EQ(access(ToolPath("vorn-sandbox").c_str(), X_OK), 0) << ToolPath("vorn-sandbox");
  // mkdtemp replaces the X's in place, so the name must be a writable array.
  char dir[] = "/tmp/vorn-sandbox-cli.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string good = std::string(dir) + "/good.json";
  const std::string bad = std::string(dir) + "/bad.json";
  // The good description's version entries show up as key="value" lines in /etc.defaults/VERSION,
  // and installed false leaves out /initrd; the bad one uses a volume filesystem the tool rejects.
  std::ofstream(good) << R"({"version": {"majorversion": "6", "buildnumber": 25556},
                             "installed": false,
                             "volumes": [{"path": "/volume1", "size_kib": 8192}]})";
  std::ofstream(bad) << R"({"volumes": [{"path": "/volume1", "fs": "vfat"}]})";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } const cases[] = {
      {{"--keep-going", "--", "/bin/sh", "-c", "echo out; echo err >&2; exit 7"}, 7, "out\n", "err\n"},
      {{"--keep-going", "--", "/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
      {{"--keep-going", "--desc", good, "--", "/bin/sh", "-c",
        "cat /etc.defaults/VERSION; test -e /initrd || echo no initrd; grep -c ' /volume1 ' /proc/mounts"},
       0,
       "majorversion=\"6\"\nbuildnumber=\"25556\"\nno initrd\n1\n",
       ""},
      {{"--keep-going", "--desc", bad, "--", "/bin/true"},
       125,
       "",
       "vorn-sandbox: " + bad + ": volumes[0].fs: expected \"tmpfs\" or \"ext4\"\n"},
  };
  // A command's exit status passes through, a death by signal becomes 128 plus the signal number,
  // and a rejected description gives 125 with one message naming the file and the field.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const HostRun run = RunCommandLine(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // With no command after the options, the tool prints its usage and exits with 125.
  const HostRun usage = RunCommandLine({"--keep-going"});
  EXPECT_EQ(usage.status, 125);
  EXPECT_EQ(usage.err.rfind("Usage: vorn-sandbox", 0), 0u) << usage.err;
  std::remove(good.c_str());
  std::remove(bad.c_str());
  rmdir(dir);
}

}  // namespace
