// vorn-ptyrec DEVICE_PATH LOG_FILE: makes a new pseudo-terminal pair on the
// /dev/ptmx of the current mount namespace, bind-mounts its slave onto
// DEVICE_PATH (creating an empty file there first when needed), writes
// LOG_FILE.ready, and appends to LOG_FILE one line per chunk the master reads:
//   speed=9600 csize=8 parity=n cstopb=1 icanon=0 echo=0 opost=0 bytes=73
// (output speed in baud, character size, parity n/e/o/m/s, number of stop
// bits, the canonical-input, echo and output-processing flags, the bytes in
// lower-case hex), with the settings as they stand when the chunk is read.
// On SIGTERM, SIGINT or SIGHUP it removes the bind mount and the ready file
// (and DEVICE_PATH if it made it) and exits 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/base/io.h"
#include "lib/base/scope_exit.h"
#include "lib/base/unique_fd.h"

namespace {

int Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "vorn-ptyrec: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  return 1;
}

unsigned Baud(speed_t speed) {
  struct Pair {
    speed_t code;
    unsigned baud;
  };
  static constexpr Pair kSpeeds[] = {
      {B0, 0},           {B50, 50},         {B75, 75},           {B110, 110},       {B134, 134},
      {B150, 150},       {B200, 200},       {B300, 300},         {B600, 600},       {B1200, 1200},
      {B1800, 1800},     {B2400, 2400},     {B4800, 4800},       {B9600, 9600},     {B19200, 19200},
      {B38400, 38400},   {B57600, 57600},   {B115200, 115200},   {B230400, 230400}, {B460800, 460800},
      {B500000, 500000}, {B921600, 921600}, {B1000000, 1000000},
  };
  for (const auto& s : kSpeeds) {
    if (s.code == speed) return s.baud;
  }
  return 0;
}

char Parity(tcflag_t cflag) {
  if ((cflag & PARENB) == 0) return 'n';
  if ((cflag & CMSPAR) != 0) return (cflag & PARODD) != 0 ? 'm' : 's';
  return (cflag & PARODD) != 0 ? 'o' : 'e';
}

int CharSize(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

std::string Record(const termios& tio, const char* data, size_t size) {
  char head[160];
  std::snprintf(head, sizeof head, "speed=%u csize=%d parity=%c cstopb=%d icanon=%d echo=%d opost=%d bytes=",
                Baud(cfgetospeed(&tio)), CharSize(tio.c_cflag), Parity(tio.c_cflag),
                (tio.c_cflag & CSTOPB) != 0 ? 2 : 1, (tio.c_lflag & ICANON) != 0 ? 1 : 0,
                (tio.c_lflag & ECHO) != 0 ? 1 : 0, (tio.c_oflag & OPOST) != 0 ? 1 : 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line = head;
  for (size_t i = 0; i < size; ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  line += '\n';
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorn-ptyrec DEVICE_PATH LOG_FILE\n");
    return 2;
  }
  const std::string device = argv[1];
  const std::string log_path = argv[2];
  const std::string ready = log_path + ".ready";
  unlink(ready.c_str());

  // Signals arrive through a descriptor so the loop waits on one poll.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const vorn::UniqueFd signals(signalfd(-1, &stop, SFD_CLOEXEC));
  if (!signals) return Fail("cannot watch signals for", device);

  const vorn::UniqueFd master(open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return Fail("cannot open", "/dev/ptmx");
  char slave_path[64];
  if (unlockpt(master.get()) != 0 || ptsname_r(master.get(), slave_path, sizeof slave_path) != 0) {
    return Fail("cannot unlock the slave of", "/dev/ptmx");
  }
  // Held for the whole run: when the last user of the device closes it, the
  // line stays up instead of hanging up on the master.
  const vorn::UniqueFd slave(open(slave_path, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return Fail("cannot open", slave_path);

  bool created = false;
  {
    const vorn::UniqueFd made(
        open(device.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (made) {
      created = true;
    } else if (errno != EEXIST) {
      return Fail("cannot create", device);
    }
  }
  vorn::ScopeExit remove_created([&] {
    if (created) unlink(device.c_str());
  });
  if (mount(slave_path, device.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return Fail("cannot bind onto", device);
  vorn::ScopeExit unbind([&] { umount2(device.c_str(), MNT_DETACH); });

  const vorn::UniqueFd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log) return Fail("cannot open", log_path);
  {
    vorn::UniqueFd mark(open(ready.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!mark || !vorn::WriteAll(mark.get(), std::to_string(getpid()) + "\n") || mark.close() != 0) {
      return Fail("cannot write", ready);
    }
  }
  vorn::ScopeExit unready([&] { unlink(ready.c_str()); });

  pollfd fds[2] = {{signals.get(), POLLIN, 0}, {master.get(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail("cannot wait on", device);
    }
    if ((fds[0].revents & POLLIN) != 0) return 0;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    const ssize_t n = read(master.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail("cannot read the master of", device);
    }
    termios tio{};
    if (tcgetattr(slave.get(), &tio) != 0) return Fail("cannot read the settings of", device);
    if (n > 0 && !vorn::WriteAll(log.get(), Record(tio, buf, static_cast<size_t>(n)))) {
      return Fail("cannot write", log_path);
    }
  }
}
