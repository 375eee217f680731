/*
 * Plans and writes flash partitions during an update, in two forms. The FIS form reads the erase
 * block from the "FIS Directory" device found in the table set by UPDTMtdDeviceTableSet. The MSys
 * form works on "/dev/mtd0" through requests sent by g_msys_send, with a fixed erase block. In
 * both, a plan fills g_patch_info and g_erase_block, which ErrUPDTAdjustPartitionSize and
 * UPDTMSysDoPatch read. UPDTBackupOldPartition must fill the "b@ckup" folder first, because
 * writing partitions without an image and rolling back both read those "mtd_<name>" files. The
 * copy and verify helpers feed g_copy_done and g_copy_total into the progress display.
 */
#include "updater/mtd.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/io.h"
#include "lib/base/malloc_ptr.h"
#include "lib/base/parse_decimal.h"
#include "lib/base/scope_exit.h"
#include "lib/base/unique_fd.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/proc_run.h"
#include "updater/execute.h"
#include "updater/mtd_internal.h"
#include "updater/settings.h"
#include "updater/status.h"

namespace {

constexpr char kModule[] = "mtd";

// Folder under the update directory; each partition's backup is "mtd_<name>" in it.
constexpr char kBackupFolder[] = "b@ckup";
constexpr char kScratchImage[] = "/tmp/imgbuff.tmp";
constexpr char kMSysDevice[] = "/dev/mtd0";
constexpr char kCksum[] = "/usr/bin/cksum";
constexpr char kMSysImage[] = "RedBoot.msys";

// MSys flash requests on "/dev/mtd0".
constexpr unsigned long kMSysFormat = 0x40044D18;
// Takes a pointer to UPDT_PATCHINFO_COUNT block counts, one per partition in order, as
// UPDTMSysFormat passes them.
constexpr unsigned long kMSysSetSizes = 0x40084D19;
// Fills UPDT_PATCHINFO_COUNT pairs of size and data length, as UPDTMSysGetPartitionInfo reads
// them.
constexpr unsigned long kMSysGetSizes = 0x80084D1A;

// Partitions whose place and size the adjustment never changes.
constexpr const char* kUntouchable[] = {"vendor", "RedBoot Config", "FIS Directory"};

int KernelSend(int fd, unsigned long request, uintptr_t arg) { return ioctl(fd, request, arg); }

// Every MSys request goes through this pointer; MSysRequestSenderSet replaces it.
vorn::updater::mtd::MSysRequestSender g_msys_send = KernelSend;

// Device table pairs, as the platform gave them.
std::vector<std::pair<std::string, std::string>> g_devices;

// Part and file names come from the defaults; the plan functions overwrite place, size, data
// length, balance, adjustment and update flag.
PATCHINFO g_patch_info[UPDT_PATCHINFO_COUNT] = {
    UPDT_PATCHINFO_DEFAULT[0], UPDT_PATCHINFO_DEFAULT[1], UPDT_PATCHINFO_DEFAULT[2],
    UPDT_PATCHINFO_DEFAULT[3], UPDT_PATCHINFO_DEFAULT[4], UPDT_PATCHINFO_DEFAULT[5],
    UPDT_PATCHINFO_DEFAULT[6], UPDT_PATCHINFO_DEFAULT[7],
};

// Set by the plan of either form, read by the size adjustment.
uint32_t g_erase_block = 0;

// Bytes copied or verified so far and the total expected, set by UPDTCopyProgressSet and advanced
// by ReportCopyProgress.
int64_t g_copy_done = 0;
int64_t g_copy_total = 0;

// Compares without regard to case; a null on either side never matches.
bool SameName(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

bool IsUntouchable(const char* szPart) {
  // A null name counts as untouchable, so it is never a donor and a negative balance on it stops
  // the adjustment.
  if (szPart == nullptr) return true;
  return std::any_of(std::begin(kUntouchable), std::end(kUntouchable),
                     [szPart](const char* name) { return SameName(szPart, name); });
}

// An entry's name up to its terminator, never past its 16 bytes.
std::string EntryName(const MTD_FIS_ENTRY& entry) {
  return std::string(entry.name, strnlen(entry.name, sizeof entry.name));
}

std::string UpdateDir() { return UPDTSettingsGet()->szUpdateDir; }

// E.g. "<update dir>/b@ckup"; BackupPath then gives "<update dir>/b@ckup/mtd_RedBoot" for
// "RedBoot".
std::string BackupDir() { return UpdateDir() + "/" + kBackupFolder; }

std::string BackupPath(const std::string& name) { return BackupDir() + "/mtd_" + name; }

// The image file of a record in the update directory, and its size when it
// is there.
bool ImageSize(const PATCHINFO& info, std::string* path, int64_t* size) {
  *path = UpdateDir() + "/" + (info.file != nullptr ? info.file : "");
  struct stat st {};
  if (info.file == nullptr || stat(path->c_str(), &st) != 0) return false;
  *size = st.st_size;
  return true;
}

// Rounds up: 0x20001 bytes in 0x20000-byte blocks take 2 blocks; zero or negative bytes take none.
int64_t BlocksFor(int64_t bytes, int64_t block) { return bytes <= 0 ? 0 : (bytes + block - 1) / block; }

// Keeps block counts and balances inside int for the records and the logs.
int32_t ToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

void LogPlanLine(const char* szLabel, const PATCHINFO& info, int64_t nblock) {
  VLOG_ERR(
      "PATCHINFO: %s[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
      "fneedupdate[%d]",
      szLabel, info.part != nullptr ? info.part : "", info.file != nullptr ? info.file : "", info.start,
      static_cast<int>(info.size), static_cast<unsigned long>(info.datalen), ToInt32(nblock), info.balance,
      info.fneedupdate);
}

// Takes the place, size and data length of the partition as it is.
void KeepPartition(PATCHINFO& info, const MTD_FIS_ENTRY& entry) {
  // Used when no image is written: the record then describes the partition exactly as the table
  // has it.
  info.start = entry.flash_base;
  info.size = entry.size;
  info.datalen = entry.data_length;
  info.fneedupdate = 0;
}

// Appends 0xFF to the file until it is `length` bytes long.
bool PadWithErased(int fd, int64_t length) {
  // Starts from the file's current size and appends up to 16384 bytes at a time: from 100 bytes to
  // a length of 16500 it writes 16384, then 16. A file already that long gets nothing.
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const std::string fill(16384, '\xFF');
  for (int64_t size = st.st_size; size < length;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(length - size, static_cast<int64_t>(fill.size())));
    if (!vorn::WriteAll(fd, std::string_view(fill.data(), n))) return false;
    size += static_cast<int64_t>(n);
  }
  return true;
}

// Whether the flash "/dev/mtd0" already holds the image: the image padded
// with erased bytes to the length of the flash has the same CRC. When the
// answer cannot be had the flash is left alone.
bool ImageMatchesFlash(const std::string& image) {
  char flash_crc[32];
  char flash_size[32];
  // Without the flash's CRC the answer is "matches", so the image is skipped rather than written
  // blind.
  if (UPDTGetFileCksum(kMSysDevice, flash_crc, sizeof flash_crc, flash_size, sizeof flash_size) != 0)
    return true;

  // The scratch name is fixed and /tmp is shared: only a file created here,
  // never one planted in its place, is written to.
  unlink(kScratchImage);
  // Created only to claim the name; it is closed at once because cp writes into it by name.
  vorn::UniqueFd created(open(kScratchImage, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The scratch file is removed on every return from here on.
  const vorn::ScopeExit remove_scratch([] { unlink(kScratchImage); });
  if (!created) {
    VLOG_ERR("fail to open %s", kScratchImage);
    return true;
  }
  created.reset();

  const std::string command =
      "/bin/cp " + vorn::proc::ShellQuote(image) + " " + vorn::proc::ShellQuote(kScratchImage);
  const int status = vorn::proc::Shell(command.c_str());
  // Unlike the other failures, a failed copy answers "no match", so the image gets written.
  if (status != 0) {
    VLOG_ERR("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", image.c_str(), status);
    return false;
  }

  // Reopened for appending so the erased bytes go after the image's own bytes.
  vorn::UniqueFd copy(open(kScratchImage, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!copy) {
    VLOG_ERR("fail to open %s", kScratchImage);
    return true;
  }
  // The length is cksum's second word for the flash; an image already as long or longer gets no
  // padding.
  if (!PadWithErased(copy.get(), vorn::ParseDecimal<int64_t>(flash_size)) || copy.close() != 0) {
    VLOG_ERR("fail to open %s", kScratchImage);
    return true;
  }

  char image_crc[32];
  char image_size[32];
  if (UPDTGetFileCksum(kScratchImage, image_crc, sizeof image_crc, image_size, sizeof image_size) != 0)
    return true;
  // Only the CRC strings are compared; the padded length equals the flash length by construction.
  return std::strcmp(flash_crc, image_crc) == 0;
}

std::string DdCommand(const std::string& from, const std::string& to) {
  return "/bin/dd if=" + vorn::proc::ShellQuote(from) + " of=" + vorn::proc::ShellQuote(to) + " bs=16384";
}

// The record index doubles as the mtd number: record 2 is written to "/dev/mtd2".
std::string MtdNode(int index) { return "/dev/mtd" + std::to_string(index); }

void ReportCopyProgress(int64_t chunk) {
  g_copy_done += chunk;
  // Maps progress into 60 to 100: 3 MiB done of 6 MiB gives 80. With no total nothing is reported.
  if (g_copy_total > 0)
    UPDTProgressSet(UPDT_STAGE_PARTITION, static_cast<int>(60 + g_copy_done * 40 / g_copy_total));
}

vorn::UniqueFd OpenExisting(const char* szPath, int flags, const char* szFunc) {
  // No O_CREAT: the file must already exist, and a failure is logged with errno and its text.
  vorn::UniqueFd fd(open(szPath, flags | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    VLOG_COLON_BARE(LOG_ERR, "(%s) open [%s] error: (%d) %s.", szFunc, szPath, err, std::strerror(err));
  }
  return fd;
}

vorn::MallocPtr<char> Chunk(int cbChunk, const char* szFunc) {
  // A chunk size of zero or less asks for zero bytes, and a failure is then logged as EINVAL.
  vorn::MallocPtr<char> chunk = vorn::MallocArray<char>(cbChunk > 0 ? static_cast<size_t>(cbChunk) : 0);
  if (!chunk) {
    const int err = cbChunk > 0 ? errno : EINVAL;
    VLOG_COLON_BARE(LOG_ERR, "(%s) malloc [%zd] fail: (%d) %s.", szFunc, static_cast<ssize_t>(cbChunk), err,
                    std::strerror(err));
  }
  return chunk;
}

bool CheckLength(int64_t done, int64_t expected, const char* szPath, const char* szFunc) {
  // The errno logged with a short length is whatever the last call left.
  if (done == expected) return true;
  const int err = errno;
  VLOG_COLON_BARE(LOG_ERR, "(%s) read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.", szFunc, szPath,
                  static_cast<long>(done), static_cast<long>(expected), err, std::strerror(err));
  return false;
}

ssize_t ReadChunk(int fd, char* buf, int cbChunk, const char* szPath, const char* szFunc) {
  // Callers treat a count short of cbChunk as the end of the file.
  const ssize_t n = vorn::ReadFull(fd, std::span<char>(buf, static_cast<size_t>(cbChunk)));
  if (n < 0) {
    const int err = errno;
    VLOG_COLON_BARE(LOG_ERR, "(%s) read file [%s] error: (%d) %s.", szFunc, szPath, err, std::strerror(err));
  }
  return n;
}

// Whether szCopy begins with the first `length` bytes of szSource; a
// difference or either file ending early is logged as UPDTVerifyFile logs it.
bool SameStart(const char* szSource, const char* szCopy, int64_t length, const char* szFunc) {
  vorn::UniqueFd source = OpenExisting(szSource, O_RDONLY, szFunc);
  if (!source) return false;
  vorn::UniqueFd copy = OpenExisting(szCopy, O_RDONLY, szFunc);
  if (!copy) return false;
  std::vector<char> a(UPDT_MSYS_ERASE_BLOCK);
  std::vector<char> b(UPDT_MSYS_ERASE_BLOCK);
  for (int64_t done = 0; done < length;) {
    // Compares in erase-block pieces; a length of 0 returns true without reading.
    const int want = static_cast<int>(std::min<int64_t>(length - done, UPDT_MSYS_ERASE_BLOCK));
    const ssize_t n1 = ReadChunk(source.get(), a.data(), want, szSource, szFunc);
    if (n1 < 0) return false;
    // A source that ends before `length` is reported through CheckLength with the bytes it did
    // give.
    if (n1 < want) return CheckLength(done + n1, length, szSource, szFunc);
    const ssize_t n2 = ReadChunk(copy.get(), b.data(), want, szCopy, szFunc);
    if (n2 < 0) return false;
    if (n2 < want) return CheckLength(done + n2, length, szCopy, szFunc);
    const auto at = std::mismatch(a.begin(), a.begin() + want, b.begin()).first - a.begin();
    if (at < want) {
      VLOG_COLON_BARE(LOG_ERR, "(%s) compare file [%s] vs [%s] error at offset 0x%ld", szFunc, szSource,
                      szCopy, static_cast<long>(done + at));
      return false;
    }
    done += want;
  }
  return true;
}

}  // namespace

namespace vorn::updater::mtd {

void MSysRequestSenderSet(MSysRequestSender sender) { g_msys_send = sender != nullptr ? sender : KernelSend; }

}  // namespace vorn::updater::mtd

// The table ends at a null pointer or the first entry with a null name. An entry with a name but
// no path rejects the whole table and leaves the previous one in place. Returns the number of
// pairs taken.
int UPDTMtdDeviceTableSet(const MTD_DEVICE* pTable) {
  std::vector<std::pair<std::string, std::string>> devices;
  for (const MTD_DEVICE* pair = pTable; pair != nullptr && pair->szName != nullptr; ++pair) {
    if (pair->szPath == nullptr) {
      VLOG_ERR_FN("parameter error");
      return -1;
    }
    devices.emplace_back(pair->szName, pair->szPath);
  }
  g_devices = std::move(devices);
  return static_cast<int>(g_devices.size());
}

PATCHINFO* UPDTMtdPatchInfoGet() { return g_patch_info; }

void UPDTCopyProgressSet(int64_t llDone, int64_t llTotal) {
  g_copy_done = llDone;
  g_copy_total = llTotal;
}

const char* SzUPDTGetDeviceByName(const char* szName) {
  if (szName == nullptr) {
    VLOG_ERR_FN("parameter error");
    return nullptr;
  }
  for (const auto& [name, path] : g_devices) {
    // With duplicate names, the first pair wins.
    if (SameName(name.c_str(), szName)) return path.c_str();
  }
  VLOG_ERR_FN("unknown partition name [%s]", szName);
  return nullptr;
}

int GetIdxByName(const char* szName, const MTD_FIS_ENTRY* pTable, int count) {
  if (szName == nullptr || pTable == nullptr) {
    VLOG_ERR_FN("parameter error");
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    // First case-insensitive match; a count of zero or less finds nothing and logs the name.
    if (SameName(EntryName(pTable[i]).c_str(), szName)) return i;
  }
  VLOG_ERR_FN("unknown partition name [%s]", szName);
  return -1;
}

int VORNMTDGetDeviceInfo(const char* szDevice, mtd_info_user* pInfo, int cbInfo) {
  if (szDevice == nullptr || pInfo == nullptr || cbInfo < static_cast<int>(sizeof(mtd_info_user))) {
    VLOG_ERR_FN("parameter error");
    return -1;
  }
  // Zeroed before anything can fail, so a failed call leaves pInfo all zero.
  std::memset(pInfo, 0, sizeof(mtd_info_user));
  vorn::UniqueFd fd(open(szDevice, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    VLOG_ERR_FN("fail to open mtd device, errno = %d", errno);
    return -1;
  }
  if (ioctl(fd.get(), MEMGETINFO, pInfo) != 0) {
    VLOG_ERR_FN("fail to get mtd size, errno = %d", errno);
    return -1;
  }
  return 0;
}

int UPDTGetFileCksum(const char* szPath, char* szCksum, int cbCksum, char* szSize, int cbSize) {
  if (szPath == nullptr || szCksum == nullptr || szSize == nullptr || cbCksum < 1 || cbSize < 1) {
    VLOG_ERR_FN("parameter error");
    return -1;
  }
  // The path goes to the program as an argument of its own, never through a
  // shell.
  std::FILE* pipe = VLIBCPopen(kCksum, "r", szPath, nullptr);
  if (pipe == nullptr) {
    VLOG_ERR("Fail to get checksum of %s\n", szPath);
    return -1;
  }
  std::string answer;
  char buf[256];
  // Reads until a newline arrives or the pipe ends, so a line longer than buf is joined from
  // several reads.
  while (answer.find('\n') == std::string::npos && std::fgets(buf, sizeof buf, pipe) != nullptr)
    answer += buf;
  (void)VLIBCPclose(pipe);

  constexpr std::string_view kBlanks = " \t\r\n";
  std::string_view rest(answer);
  std::string_view words[2];
  // Splits off at most two words, the CRC and the size, of a line like "CRC SIZE NAME"; missing
  // words stay empty.
  for (std::string_view& word : words) {
    const size_t begin = rest.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    word = rest.substr(0, rest.find_first_of(kBlanks));
    rest.remove_prefix(word.size());
  }
  // Buffers need room for the terminator: a cbCksum of 32 takes at most 31 characters.
  if (words[0].size() >= static_cast<size_t>(cbCksum) || words[1].size() >= static_cast<size_t>(cbSize)) {
    VLOG_ERR_FN("parameter error");
    return -1;
  }
  // An empty word is logged but still returned, as an empty string, with result 0.
  if (words[0].empty()) VLOG_ERR("Fail to get checksum, err=%m");
  if (words[1].empty()) VLOG_ERR("Fail to get file size, err=%m");
  std::snprintf(szCksum, static_cast<size_t>(cbCksum), "%.*s", static_cast<int>(words[0].size()),
                words[0].data());
  std::snprintf(szSize, static_cast<size_t>(cbSize), "%.*s", static_cast<int>(words[1].size()),
                words[1].data());
  return 0;
}

int UPDTInitPatchInfo(const MTD_FIS_ENTRY* pTable, int count) {
  if (pTable == nullptr || count < 1) {
    VLOG_ERR_FN("parameter error ");
    return -1;
  }
  const char* fis_device = SzUPDTGetDeviceByName("FIS Directory");
  mtd_info_user geometry{};
  if (fis_device == nullptr || VORNMTDGetDeviceInfo(fis_device, &geometry, sizeof geometry) != 0) {
    VLOG_ERR_FN("fail to get device info");
    return -1;
  }
  // The erase block of the "FIS Directory" device serves as the block size for every partition.
  g_erase_block = geometry.erasesize;
  if (g_erase_block == 0) {
    VLOG_ERR_FN("gEraseBlockSize == 0");
    return -1;
  }
  const int64_t erase = g_erase_block;

  // A table without either entry describes no flash at all.
  const int fis = GetIdxByName("FIS Directory", pTable, count);
  const int redboot = GetIdxByName("RedBoot", pTable, count);
  const uint64_t fis_base = fis >= 0 ? pTable[fis].flash_base : 0;
  const uint64_t fis_size = fis >= 0 ? pTable[fis].size : 0;
  const uint64_t redboot_base = redboot >= 0 ? pTable[redboot].flash_base : 0;
  if (fis < 0 || redboot < 0 || fis_size == 0 || fis_base <= redboot_base) {
    VLOG_ERR_FN("ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", static_cast<unsigned long>(fis_base),
                static_cast<unsigned long>(redboot_base), static_cast<unsigned long>(fis_size));
    VLOG_ERR_FN("flashsize == 0");
    return -1;
  }
  // Spans from RedBoot's base to the end of "FIS Directory": RedBoot at 0 and FIS at 0x7E0000 with
  // size 0x20000 give 0x800000.
  const int64_t flash_size = static_cast<int64_t>(fis_base + fis_size - redboot_base);
  VLOG_ERR("flashsize = 0x%08X, eraseblock = 0x%08X", static_cast<unsigned>(flash_size), g_erase_block);

  int64_t total = 0;
  for (int i = 0; i < UPDT_PATCHINFO_COUNT; ++i) {
    PATCHINFO& info = g_patch_info[i];
    const int idx = GetIdxByName(info.part, pTable, count);
    if (idx < 0) {
      VLOG_ERR_FN("get idx of partition %d [%s] fail", i, info.part != nullptr ? info.part : "");
      return -1;
    }
    const MTD_FIS_ENTRY& entry = pTable[idx];
    std::string image;
    int64_t image_size = 0;
    int64_t nblock = 0;
    bool write = ImageSize(info, &image, &image_size);
    if (!write) {
      VLOG_ERR_FN("file [%s] not included in the patch package ", info.file != nullptr ? info.file : "");
    } else if (SameName(info.part, kMSysImage) && ImageMatchesFlash(image)) {
      VLOG_ERR("Skipping %s due to the checksum matches", info.part);
      write = false;
    }
    if (write) {
      info.datalen = image_size;
      info.start = entry.flash_base;
      info.size = entry.size;
      nblock = BlocksFor(info.datalen, erase);
      info.fneedupdate = 1;
    } else {
      KeepPartition(info, entry);
    }
    // Spare blocks left once the data is in: size 0x40000, data 0x50000 and erase 0x20000 give 2 -
    // 3 = -1, a block short.
    info.balance = ToInt32(info.size / erase - BlocksFor(info.datalen, erase));
    info.nadjust = 0;
    LogPlanLine("part", info, nblock);
    // Only images to be written count against the flash size; kept partitions add 0.
    total += nblock;
  }
  if (total > flash_size / erase) {
    VLOG_ERR_FN("the binary size exceeds flash size limit(total = %d)", ToInt32(total));
    return -1;
  }
  return 0;
}

int ErrUPDTAdjustPartitionSize(PATCHINFO* pInfo, int count) {
  if (pInfo == nullptr || count < 1) {
    VLOG_ERR_FN("parameter error");
    return -1;
  }
  // A partition that keeps its place and size cannot take blocks: the plan
  // would count on room the flash does not give it.
  for (int i = 0; i < count; ++i) {
    // Checked for all records first, so no block moves when any untouchable record is short.
    if (pInfo[i].balance < 0 && IsUntouchable(pInfo[i].part)) {
      VLOG_ERR_FN("negative balance");
      return -1;
    }
  }
  for (int i = 0; i < count; ++i) {
    while (pInfo[i].balance < 0) {
      int donor = -1;
      for (int j = 0; j < count; ++j) {
        if (j == i || IsUntouchable(pInfo[j].part) || SameName(pInfo[j].part, kMSysImage)) continue;
        // The donor is the touchable record, other than RedBoot.msys, with the most spare blocks;
        // ties go to the first. Balances [-1, 3, 2] become [0, 2, 2], with adjustments [1, -1, 0].
        if (donor < 0 || pInfo[j].balance > pInfo[donor].balance) donor = j;
      }
      // No record has a spare block left to give.
      if (donor < 0 || pInfo[donor].balance <= 0) {
        VLOG_ERR_FN("negative balance");
        return -1;
      }
      --pInfo[donor].balance;
      --pInfo[donor].nadjust;
      ++pInfo[i].balance;
      ++pInfo[i].nadjust;
    }
  }

  const int64_t erase = g_erase_block;
  int64_t shift = 0;
  for (int i = 0; i < count; ++i) {
    PATCHINFO& info = pInfo[i];
    // The layout stops at the first record without a name; records after it keep their place and
    // size.
    if (info.part == nullptr || info.part[0] == '\0') break;
    if (IsUntouchable(info.part)) continue;
    // Each partition moves by the sum of the earlier changes. With adjustments [1, -1], the first
    // grows one block and the second starts one block later and shrinks one block; both are marked
    // for writing.
    if (shift != 0 || info.nadjust != 0) {
      info.fneedupdate = 1;
      info.start = static_cast<uint32_t>(info.start + shift * erase);
      info.size = static_cast<uint32_t>(info.size + info.nadjust * erase);
    }
    shift += info.nadjust;
  }
  return 0;
}

int UPDTBackupOldPartition(const MTD_FIS_ENTRY* pTable, int count) {
  if (pTable == nullptr || count < 0) {
    VLOG_ERR_FN("parameter error");
    return -1;
  }
  const std::string folder = vorn::proc::ShellQuote(BackupDir());
  // The folder is emptied first, so no backup from an earlier run survives beside the new ones.
  const std::string command = "/bin/rm -rf " + folder + "; /bin/mkdir -p " + folder;
  VLOG_ERR("szCmd=[%s]", command.c_str());
  if (UPDTExecute(command.c_str()) != 0) return -1;

  for (int i = 0; i < count; ++i) {
    const std::string name = EntryName(pTable[i]);
    const char* device = SzUPDTGetDeviceByName(name.c_str());
    if (device == nullptr) {
      VLOG_ERR_FN("fail to get device path");
      return -1;
    }
    // Reads the whole device into "mtd_<name>", e.g. "<update dir>/b@ckup/mtd_RedBoot"; progress
    // moves 30, 35, 40 and so on.
    const std::string dd = DdCommand(device, BackupPath(name));
    VLOG_ERR_FN("command=[%s]", dd.c_str());
    if (UPDTExecute(dd.c_str()) != 0) return -1;
    UPDTProgressSet(UPDT_STAGE_PARTITION, 30 + 5 * i);
  }
  return 0;
}

int UPDTMSysGetPartitionInfo(MTD_FIS_ENTRY* pTable, int count) {
  if (pTable == nullptr || count < UPDT_PATCHINFO_COUNT) {
    VLOG_ERR_FN("parameter error");
    return -1;
  }
  vorn::UniqueFd fd(open(kMSysDevice, O_RDWR | O_CLOEXEC));
  if (!fd) {
    VLOG_ERR_FN("fail to open /dev/mtd0, errno = %d", errno);
    return -1;
  }
  // Pairs are read as size, data length for each partition in turn.
  uint32_t pairs[UPDT_PATCHINFO_COUNT * 2] = {};
  if (g_msys_send(fd.get(), kMSysGetSizes, reinterpret_cast<uintptr_t>(pairs)) != 0) {
    VLOG_ERR_FN("fail to get partition information, errno = %d", errno);
    return -1;
  }
  uint32_t base = 0;
  for (int i = 0; i < UPDT_PATCHINFO_COUNT; ++i) {
    MTD_FIS_ENTRY& entry = pTable[i];
    entry = MTD_FIS_ENTRY{};
    const char* name = g_patch_info[i].part != nullptr ? g_patch_info[i].part : "";
    std::snprintf(entry.name, sizeof entry.name, "%s", name);
    // Partitions lie back to back from 0: sizes 0x100000 and 0x200000 give bases 0 and 0x100000.
    entry.flash_base = base;
    entry.size = pairs[2 * i];
    entry.data_length = pairs[2 * i + 1];
    base += entry.size;
  }
  return UPDT_PATCHINFO_COUNT;
}

int UPDTMSysInitPatchInfo(const MTD_FIS_ENTRY* pTable, int count) {
  if (pTable == nullptr || count < UPDT_PATCHINFO_COUNT) {
    VLOG_ERR_FN("parameter error");
    return -1;
  }
  g_erase_block = UPDT_MSYS_ERASE_BLOCK;
  VLOG_ERR("Available flash units = %d blocks, eraseblock = %d bytes", UPDT_MSYS_FLASH_UNITS,
           UPDT_MSYS_ERASE_BLOCK);

  int64_t total = 0;
  for (int i = 0; i < UPDT_PATCHINFO_COUNT; ++i) {
    PATCHINFO& info = g_patch_info[i];
    const MTD_FIS_ENTRY& entry = pTable[i];
    std::string image;
    int64_t image_size = 0;
    // The record starts from the partition as it is; an image present only replaces the data
    // length and marks it for writing.
    KeepPartition(info, entry);
    if (ImageSize(info, &image, &image_size)) {
      info.datalen = image_size;
      info.fneedupdate = 1;
    } else {
      VLOG_ERR_FN("file [%s] not included in the patch package ", info.file != nullptr ? info.file : "");
    }
    const int64_t nblock = BlocksFor(info.datalen, UPDT_MSYS_ERASE_BLOCK);
    // Unlike the FIS form, every partition's blocks count, kept data included, against
    // UPDT_MSYS_FLASH_UNITS.
    total += nblock;
    info.balance = ToInt32(info.size / UPDT_MSYS_ERASE_BLOCK - nblock);
    info.nadjust = 0;
    LogPlanLine("partition", info, nblock);
  }
  if (total > UPDT_MSYS_FLASH_UNITS) {
    VLOG_ERR_FN("the binary size exceeds flash size limit(total = %d blocks)", ToInt32(total));
    return -1;
  }
  return 0;
}

int UPDTMSysFormat(const uint32_t* pBlocks, int count) {
  if (pBlocks == nullptr || count != UPDT_PATCHINFO_COUNT) {
    VLOG_ERR_FN("parameter error");
    return -1;
  }
  vorn::UniqueFd fd(open(kMSysDevice, O_RDWR | O_CLOEXEC));
  if (!fd) {
    VLOG_ERR_FN("failed to open /dev/mtd0, errno = %d", errno);
    return -1;
  }
  // Formats the whole flash first, then sets the partition sizes in blocks, in that order.
  if (g_msys_send(fd.get(), kMSysFormat, UPDT_MSYS_FLASH_UNITS) != 0) {
    VLOG_ERR_FN("failed to format, errno = %d", errno);
    return -1;
  }
  uint32_t blocks[UPDT_PATCHINFO_COUNT];
  std::copy(pBlocks, pBlocks + UPDT_PATCHINFO_COUNT, blocks);
  if (g_msys_send(fd.get(), kMSysSetSizes, reinterpret_cast<uintptr_t>(blocks)) != 0) {
    VLOG_ERR_FN("failed to partition, errno = %d", errno);
    return -1;
  }
  return 0;
}

int UPDTMSysDoPatch(const MTD_FIS_ENTRY* pTable, int count, int* pRepartitioned) {
  if (pTable == nullptr || count < UPDT_PATCHINFO_COUNT || pRepartitioned == nullptr) {
    VLOG_ERR_FN("parameter error");
    return -1;
  }
  // One short partition is enough to repartition the whole flash.
  const bool too_small = std::any_of(std::begin(g_patch_info), std::end(g_patch_info),
                                     [](const PATCHINFO& info) { return info.balance < 0; });
  if (too_small) {
    VLOG_ERR_FN("NEED RE-PARTITION!!");
    // A group update must bring every image: after repartitioning, none of the data may come back
    // from a backup.
    if (UPDTSettingsGet()->isGroupUpdate != 0) {
      for (const PATCHINFO& info : g_patch_info) {
        std::string image;
        int64_t size = 0;
        if (!ImageSize(info, &image, &size)) {
          VLOG_ERR_FN("failed to update. [%s] does not exist", image.c_str());
          return -1;
        }
      }
    }
    uint32_t blocks[UPDT_PATCHINFO_COUNT];
    bool resized = ErrUPDTAdjustPartitionSize(g_patch_info, UPDT_PATCHINFO_COUNT) == 0;
    if (resized) {
      for (int i = 0; i < UPDT_PATCHINFO_COUNT; ++i) {
        // New sizes come from the adjusted records, rounded up to whole blocks.
        blocks[i] = static_cast<uint32_t>(BlocksFor(g_patch_info[i].size, UPDT_MSYS_ERASE_BLOCK));
      }
      resized = UPDTMSysFormat(blocks, UPDT_PATCHINFO_COUNT) == 0;
    }
    if (!resized) {
      VLOG_ERR_FN("fail to resize");
      return -1;
    }
    *pRepartitioned = 1;
  }

  for (int i = 0; i < UPDT_PATCHINFO_COUNT; ++i) {
    const PATCHINFO& info = g_patch_info[i];
    const char* part = info.part != nullptr ? info.part : "";
    // After a repartition every partition is written, the ones without an image from their backup.
    if (*pRepartitioned == 0 && info.fneedupdate == 0) {
      VLOG_ERR("%s: skip updating [%s]", __func__, part);
      continue;
    }
    std::string source;
    int64_t size = 0;
    const bool from_backup = !ImageSize(info, &source, &size);
    if (from_backup) source = BackupPath(EntryName(pTable[i]));
    std::string command = DdCommand(source, MtdNode(i));
    // A backup is as long as its partition was, and repartitioning may have
    // shrunk the partition since: only what fits goes back, which holds the
    // data recorded in it (the plan left no partition a block short).
    if (from_backup) command += " count=" + std::to_string(BlocksFor(info.size, UPDT_MSYS_ERASE_BLOCK));
    VLOG_ERR("szCmd=[%s]", command.c_str());
    if (UPDTExecute(command.c_str()) != 0) return -1;
    // A restored backup is checked over the data length recorded for the partition, not over the
    // whole backup.
    if (from_backup && !SameStart(source.c_str(), MtdNode(i).c_str(), info.datalen, __func__)) return -1;
    // Progress moves 65, 70, 75 and so on, one step per partition.
    UPDTProgressSet(UPDT_STAGE_PARTITION, 65 + 5 * i);
    VLOG_ERR("%s: Finish updating [%s]", __func__, part);
  }
  return 0;
}

int UPDTMSysRollBack(const MTD_FIS_ENTRY* pTable, int count, int isRepartitioned) {
  if (pTable == nullptr || count < UPDT_PATCHINFO_COUNT) {
    VLOG_ERR_FN("parameter error");
    return -1;
  }
  // Sizes return to those in pTable, the table read before the update, before the backups are
  // written back.
  if (isRepartitioned != 0) {
    uint32_t blocks[UPDT_PATCHINFO_COUNT];
    for (int i = 0; i < UPDT_PATCHINFO_COUNT; ++i) {
      blocks[i] = static_cast<uint32_t>(BlocksFor(pTable[i].size, UPDT_MSYS_ERASE_BLOCK));
    }
    if (UPDTMSysFormat(blocks, UPDT_PATCHINFO_COUNT) != 0) {
      VLOG_ERR_FN("fail to resize");
      return -1;
    }
  }
  for (int i = 0; i < UPDT_PATCHINFO_COUNT; ++i) {
    const std::string name = EntryName(pTable[i]);
    // Each backup is written whole, with no count, since the partitions have their old sizes
    // again.
    const std::string command = DdCommand(BackupPath(name), MtdNode(i));
    VLOG_ERR_FN("command=[%s]", command.c_str());
    if (UPDTExecute(command.c_str()) != 0) return -1;
    UPDTProgressSet(UPDT_STAGE_PARTITION, 65 + 5 * i);
    VLOG_ERR("%s: Finish updating [%s]", __func__, name.c_str());
  }
  return 0;
}

int UPDTCopyFile(const char* szSource, const char* szDestination, int64_t llExpected, int cbChunk) {
  if (szSource == nullptr || szDestination == nullptr) {
    VLOG_ERR_FN("parameter error");
    return -1;
  }
  vorn::UniqueFd source = OpenExisting(szSource, O_RDONLY, __func__);
  if (!source) return -1;
  // The destination is neither created nor truncated: bytes past what is copied stay as they were.
  vorn::UniqueFd destination = OpenExisting(szDestination, O_WRONLY, __func__);
  if (!destination) return -1;
  vorn::MallocPtr<char> chunk = Chunk(cbChunk, __func__);
  if (!chunk) return -1;

  int64_t done = 0;
  for (;;) {
    const ssize_t n = ReadChunk(source.get(), chunk.get(), cbChunk, szSource, __func__);
    if (n < 0) return -1;
    if (n == 0) break;
    if (!vorn::WriteAll(destination.get(), std::string_view(chunk.get(), static_cast<size_t>(n)))) {
      const int err = errno;
      VLOG_COLON_BARE(LOG_ERR, "(%s) write file [%s] error: (%d) %s.", __func__, szDestination, err,
                      std::strerror(err));
      return -1;
    }
    done += n;
    ReportCopyProgress(n);
    // A short read means the source ended. Expecting 10 bytes with chunks of 4, reads of 4, 4 and
    // 2 give done = 10.
    if (n < cbChunk) break;
  }
  if (destination.close() != 0) {
    const int err = errno;
    VLOG_COLON_BARE(LOG_ERR, "(%s) write file [%s] error: (%d) %s.", __func__, szDestination, err,
                    std::strerror(err));
    return -1;
  }
  // Any difference from llExpected, more or less, fails after the copy is already written.
  return CheckLength(done, llExpected, szSource, __func__) ? 0 : -1;
}

int UPDTVerifyFile(const char* szFirst, const char* szSecond, int64_t llExpected, int cbChunk) {
  if (szFirst == nullptr || szSecond == nullptr) {
    VLOG_ERR_FN("parameter error");
    return -1;
  }
  vorn::UniqueFd first = OpenExisting(szFirst, O_RDONLY, __func__);
  if (!first) return -1;
  vorn::UniqueFd second = OpenExisting(szSecond, O_RDONLY, __func__);
  if (!second) return -1;
  vorn::MallocPtr<char> chunk1 = Chunk(cbChunk, __func__);
  if (!chunk1) return -1;
  vorn::MallocPtr<char> chunk2 = Chunk(cbChunk, __func__);
  if (!chunk2) return -1;

  int64_t done = 0;
  for (;;) {
    const ssize_t n1 = ReadChunk(first.get(), chunk1.get(), cbChunk, szFirst, __func__);
    if (n1 < 0) return -1;
    if (n1 == 0) break;
    // The first file drives the loop: once it ends, the second is not read further.
    const ssize_t n2 = ReadChunk(second.get(), chunk2.get(), cbChunk, szSecond, __func__);
    if (n2 < 0) return -1;
    // The second file may go on past the first (a partition holds more than
    // its image), never end before it.
    const char* a = chunk1.get();
    const char* b = chunk2.get();
    const ssize_t common = std::min(n1, n2);
    // A shorter second file shows up as a difference where it ended: with 4 bytes first and 2
    // equal bytes second, the error is at done + 2.
    const ssize_t at = std::mismatch(a, a + common, b).first - a;
    if (at < n1) {
      VLOG_COLON_BARE(LOG_ERR, "(%s) compare file [%s] vs [%s] error at offset 0x%ld", __func__, szFirst,
                      szSecond, static_cast<long>(done + at));
      return -1;
    }
    done += n1;
    ReportCopyProgress(n1);
    if (n1 < cbChunk) break;
  }
  // The first file's total must equal llExpected, whatever the second holds beyond it.
  return CheckLength(done, llExpected, szFirst, __func__) ? 0 : -1;
}
