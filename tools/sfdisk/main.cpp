// vorn-sfdisk: `sfdisk -l -uS [-N<n>] DISK` as the appliance's sfdisk answers
// it: one line per partition, "DEVICE START END SECTORS ID SYSTEM" with single
// spaces, the id in lower-case hexadecimal and the system name after it. With
// -N only partition n is printed. Reads the DOS partition table itself; other
// modes of sfdisk (which write tables) are refused.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/unique_fd.h"
#include "tools/sfdisk/mbr.h"

namespace {

constexpr char kUsage[] = "usage: sfdisk -l -uS [-N <partition>] <disk>\n";

struct Options {
  bool list = false;
  bool sectors = false;
  int partition = 0;  // 0: all
  const char* disk = nullptr;
};

int Refuse(const std::string& why) {
  std::fprintf(stderr, "sfdisk: %s\n%s", why.c_str(), kUsage);
  return 1;
}

bool ParseNumber(std::string_view text, int* number) {
  if (text.empty() || text.size() > 4) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *number = value;
  return value > 0;
}

// Short options may be clustered ("-luS") and take their value attached or
// as the next word ("-N1", "-N 1"). Returns an empty string or the refusal.
std::string Parse(int argc, char** argv, Options* opt) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    for (size_t k = 1; k < arg.size(); ++k) {
      const char flag = arg[k];
      if (flag == 'l') {
        opt->list = true;
        continue;
      }
      if (flag != 'u' && flag != 'N') return std::string("unsupported option -") + flag;
      std::string_view value = arg.substr(k + 1);
      if (value.empty()) {
        if (i + 1 >= argc) return std::string("option -") + flag + " needs a value";
        value = argv[++i];
      }
      if (flag == 'u') {
        if (value != "S") return "only sector units (-uS) are implemented";
        opt->sectors = true;
      } else if (!ParseNumber(value, &opt->partition)) {
        return "bad partition number: " + std::string(value);
      }
      break;
    }
  }
  if (!opt->list) return "only listing (-l) is implemented";
  if (!opt->sectors) return "only sector units (-uS) are implemented";
  if (argc - i != 1) return "exactly one disk is needed";
  opt->disk = argv[i];
  return {};
}

// Partition device names follow the kernel's: "sda" + "1", "md0" + "p1".
std::string PartitionName(std::string_view disk, int number) {
  std::string name(disk);
  if (!name.empty() && name.back() >= '0' && name.back() <= '9') name += 'p';
  return name + std::to_string(number);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (const std::string refusal = Parse(argc, argv, &opt); !refusal.empty()) return Refuse(refusal);

  const vorn::UniqueFd fd(open(opt.disk, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    std::fprintf(stderr, "sfdisk: cannot open %s: %s\n", opt.disk, std::strerror(errno));
    return 1;
  }
  // Images are taken to have 512-byte sectors; devices say what theirs are.
  uint32_t sector_size = 512;
  struct stat st {};
  if (fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode)) {
    int size = 0;
    if (ioctl(fd.get(), BLKSSZGET, &size) == 0 && size >= 512) sector_size = static_cast<uint32_t>(size);
  }

  vorn::sfdisk::PartitionTable table;
  std::string error;
  if (!vorn::sfdisk::ReadPartitionTable(fd.get(), sector_size, &table, &error)) {
    std::fprintf(stderr, "sfdisk: %s: %s\n", opt.disk, error.c_str());
    return 1;
  }
  if (!table.warning.empty()) std::fprintf(stderr, "sfdisk: %s: %s\n", opt.disk, table.warning.c_str());

  bool found = false;
  for (const auto& p : table.partitions) {
    if (opt.partition != 0 && p.number != opt.partition) continue;
    found = true;
    std::printf("%s %" PRIu64 " %" PRIu64 " %" PRIu64 " %x %s\n", PartitionName(opt.disk, p.number).c_str(),
                p.start, p.start + p.sectors - 1, p.sectors, p.type, vorn::sfdisk::SystemName(p.type));
  }
  if (opt.partition != 0 && !found) {
    std::fprintf(stderr, "sfdisk: %s: partition %d does not exist\n", opt.disk, opt.partition);
    return 1;
  }
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "sfdisk: write error: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
