// Volume paths and the mount-table walks, inside a throwaway appliance (the
// walks ask statfs about the mount points they find).
//
// The input is four parts separated by lines "====": paths, one a line; a
// mount table in the format of "/proc/mounts"; a filter (a prefix line, or
// none, and a line of flags); and the mount points to look up, one a line.
// Parsing a volume path must follow the prefix and digit rules written out
// here; the root of a path must be a root again (the root of a path below a
// root is that root, of the same type). The walks run over the input's
// table (the variant of the queries that takes the table as a stream): the
// listing must hold exactly the mount points that pass the filter, in table
// order, and the records of the looked-up mount points must come from the
// last entry of each, with the mount state and type code the table and
// statfs give.
#include <mntent.h>
#include <sys/statfs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/fs.h"
#include "lib/fs_internal.h"
#include "lib/list.h"
#include "lib/volume.h"

namespace {

using vorn::fuzz::Cstr;

std::vector<std::string> Lines(std::string_view text, size_t max) {
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < max) {
    const size_t lf = text.find('\n');
    lines.push_back(Cstr(text.substr(0, lf)));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return lines;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The volume a path names, by its prefix, or nullopt.
std::optional<VOLUME_ID> ModelParse(std::string_view path) {
  const struct {
    std::string_view prefix;
    int32_t type;
    bool digitsOnly;
  } prefixes[] = {{"/volumeX", VOLUME_TYPE_X, true},
                  {"/volumeUSB", VOLUME_TYPE_USB, false},
                  {"/volumeSATA", VOLUME_TYPE_SATA, false},
                  {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
                  {"/volume", VOLUME_TYPE_INTERNAL, true}};
  for (const auto& p : prefixes) {
    if (!path.starts_with(p.prefix)) continue;
    const std::string_view rest = path.substr(p.prefix.size());
    if (p.digitsOnly) {
      for (const char c : rest.substr(0, rest.find('/'))) {
        if (!Digit(c)) return std::nullopt;
      }
    }
    int64_t number = 0;
    for (const char c : rest) {
      if (!Digit(c)) break;
      number = number * 10 + (c - '0');
      if (number > INT32_MAX) return std::nullopt;  // too big for the record
    }
    return VOLUME_ID{static_cast<int32_t>(number), p.type};
  }
  return std::nullopt;
}

void CheckPath(const std::string& path) {
  VOLUME_ID id = {-7, -7};
  const int rc = VORNVolumePathParse(path.c_str(), &id);
  const std::optional<VOLUME_ID> expected = ModelParse(path);
  if (!expected) {
    FUZZ_CHECK(rc == 0 && id.number == -7 && id.type == -7, "not a volume path: " + path);
  } else {
    FUZZ_CHECK(rc == 1 && id.number == expected->number && id.type == expected->type,
               "volume of " + path + ": " + std::to_string(id.type) + "/" + std::to_string(id.number));
  }

  VOLUME_ROOT root;
  std::memset(&root, 0x5A, sizeof root);
  if (VORNVolumePathRootGet(path.c_str(), &root) != 0) return;
  const size_t length = strnlen(root.szRoot, sizeof root.szRoot);
  FUZZ_CHECK(length < sizeof root.szRoot && root.szRoot[0] == '/', "a terminated root");
  const int32_t types[] = {VOLUME_TYPE_INTERNAL, VOLUME_TYPE_X, VOLUME_TYPE_USB, VOLUME_TYPE_SATA,
                           VOLUME_TYPE_GLUSTER};
  FUZZ_CHECK(std::find(std::begin(types), std::end(types), root.type) != std::end(types), "a root type");
  VOLUME_ROOT again;
  const std::string below = std::string(root.szRoot) + "/x";
  FUZZ_CHECK(VORNVolumePathRootGet(below.c_str(), &again) == 0 && std::string(again.szRoot) == root.szRoot &&
                 again.type == root.type,
             "the root of " + below + " is " + again.szRoot + ", not " + root.szRoot);
}

struct Entry {
  std::string dir, fsname, type, opts;
};

// The table as the C library's reader hands it out, entry buffers of 4096
// bytes as the walks use.
std::vector<Entry> Entries(std::string_view table) {
  std::vector<Entry> entries;
  std::string copy(table);
  std::FILE* in = fmemopen(copy.data(), copy.size(), "r");
  if (in == nullptr) return entries;
  mntent entry;
  char buffer[4096];
  while (getmntent_r(in, &entry, buffer, sizeof buffer) != nullptr) {
    if (std::strcmp(entry.mnt_type, "aufs") == 0) continue;
    entries.push_back({entry.mnt_dir, entry.mnt_fsname, entry.mnt_type, entry.mnt_opts});
  }
  std::fclose(in);
  return entries;
}

// Runs fn with the table as a stream, or not at all for an empty table,
// which no memory stream can hold.
template <typename Fn>
void WithTable(std::string_view table, Fn fn) {
  std::string copy(table);
  if (copy.empty()) return;
  std::FILE* in = fmemopen(copy.data(), copy.size(), "r");
  FUZZ_CHECK(in != nullptr, "fmemopen");
  fn(in);
  std::fclose(in);
}

std::vector<std::string> Items(const VLIBC_LIST* list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->nItem; ++i) items.emplace_back(list->items[i]);
  return items;
}

void CheckEnum(std::string_view table, const std::vector<Entry>& entries, const FS_PATH_FILTER* filter) {
  std::vector<std::string> expected;
  for (const Entry& e : entries) {
    if (filter != nullptr) {
      if (filter->szPrefix != nullptr && !e.dir.starts_with(filter->szPrefix)) continue;
      const bool ro = e.opts.starts_with("ro") && (filter->flags & FS_PATH_RO) != 0;
      const bool rw = e.opts.starts_with("rw") && (filter->flags & FS_PATH_RW) != 0;
      if (filter->flags != 0 && !ro && !rw) continue;
    }
    expected.push_back(e.dir);
  }
  WithTable(table, [&](std::FILE* in) {
    VLIBC_LIST* list = VLIBCListAlloc(0);
    FUZZ_CHECK(list != nullptr && vorn::fs::EnumPaths(in, filter, &list) == 0, "listing");
    const std::vector<std::string> listed = Items(list);
    VLIBCListFree(list);
    FUZZ_CHECK(listed == expected, "listed " + std::to_string(listed.size()) + " mount points, expected " +
                                       std::to_string(expected.size()));
  });
}

int32_t ModelTypeCode(const std::string& type, uint32_t magic) {
  if (type == "ext4") return FS_TYPE_EXT4;
  if (type == "fuse.glusterfs") return FS_TYPE_GLUSTERFS;
  switch (magic) {
    case 0x4D44:
      return FS_TYPE_FAT;
    case 0xEF53:
    case 0x01021994:
      return FS_TYPE_EXT;
    case 0x9123683E:
      return FS_TYPE_BTRFS;
    case 0x2FC12FC1:
      return FS_TYPE_ZFS;
    case 0x5346544E:
    case 0x65735546:
      return FS_TYPE_NTFS;
    case 0xFF534D42:
      return FS_TYPE_CIFS;
    case 0x482B:
      return FS_TYPE_HFSPLUS;
    case 0x9660:
      return FS_TYPE_ISO9660;
    case 0x15013346:
      return FS_TYPE_UDF;
    case 0x24051905:
      return FS_TYPE_UBIFS;
    case 0x61756673:
      return FS_TYPE_AUFS;
    case 0x6969:
      return FS_TYPE_NFS;
    case 0x2011BAB0:
      return FS_TYPE_EXFAT;
    default:
      return -1;
  }
}

int32_t ModelState(const std::string& opts) {
  return opts.starts_with("ro") || opts.find("corrupt") != std::string::npos ? FS_MOUNT_RO : FS_MOUNT_RW;
}

void CheckInfo(std::string_view table, const std::vector<Entry>& entries,
               const std::vector<std::string>& paths) {
  // Each looked-up path once: the slot of a path named twice depends on
  // where the search stood.
  VLIBC_LIST* list = VLIBCListAlloc(0);
  FUZZ_CHECK(list != nullptr, "allocation");
  std::vector<std::string> requested;
  for (const std::string& p : paths) {
    if (p.empty() || std::find(requested.begin(), requested.end(), p) != requested.end()) continue;
    requested.push_back(p);
    FUZZ_CHECK(VLIBCListPush(&list, p.c_str()) >= 0, "push");
  }
  // What each slot must hold: the last entry of its path, when statfs
  // answers for the path and the type is one that is reported.
  int expectedCount = 0;
  std::vector<std::optional<Entry>> expected(requested.size());
  std::vector<std::optional<struct statfs>> fs(requested.size());
  for (size_t i = 0; i < requested.size(); ++i) {
    struct statfs st;
    if (statfs(requested[i].c_str(), &st) == 0) fs[i] = st;
  }
  for (const Entry& e : entries) {
    const auto it = std::find(requested.begin(), requested.end(), e.dir);
    if (it == requested.end()) continue;
    const size_t i = static_cast<size_t>(it - requested.begin());
    expected[i].reset();
    if (!fs[i] || ModelTypeCode(e.type, static_cast<uint32_t>(fs[i]->f_type)) < 0) continue;
    expected[i] = e;
    ++expectedCount;
  }
  WithTable(table, [&](std::FILE* in) {
    FS_INFO** info = nullptr;
    const int count = vorn::fs::CollectInfo(in, list, &info, nullptr);
    FUZZ_CHECK(count == expectedCount && info != nullptr,
               "records " + std::to_string(count) + ", expected " + std::to_string(expectedCount));
    for (size_t i = 0; i < requested.size(); ++i) {
      const FS_INFO* record = info[i];
      FUZZ_CHECK((record != nullptr) == expected[i].has_value(), "slot of " + requested[i]);
      if (record == nullptr) continue;
      const Entry& e = *expected[i];
      FUZZ_CHECK(std::string(record->szPath) == requested[i].substr(0, 255) &&
                     std::string(record->szDevice) == e.fsname.substr(0, 255),
                 "path and device of " + requested[i]);
      FUZZ_CHECK(record->mountState == ModelState(e.opts), "mount state of " + requested[i]);
      FUZZ_CHECK(record->fsType == ModelTypeCode(e.type, static_cast<uint32_t>(fs[i]->f_type)),
                 "type of " + requested[i]);
      FUZZ_CHECK(record->ullTotalBytes == static_cast<uint64_t>(fs[i]->f_bsize) * fs[i]->f_blocks,
                 "size of " + requested[i]);
    }
    for (size_t i = 0; i < requested.size(); ++i) FSInfoFree(info[i]);
    std::free(info);
  });
  VLIBCListFree(list);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vorn::sandbox::Description desc = vorn::fuzz::MinimalAppliance();
  desc.dirs = {"/volume1", "/volumeUSB1/usbshare1-1"};
  vorn::fuzz::StartHarness(argc, argv, desc);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::BeginInput(data, size);
  const std::vector<std::string_view> parts = vorn::fuzz::Split(data, size, 4);
  for (const std::string& path : Lines(parts[0], 16)) CheckPath(path);

  const std::vector<Entry> entries = Entries(parts[1]);
  const std::vector<std::string> filterLines = Lines(parts[2], 2);
  CheckEnum(parts[1], entries, nullptr);
  if (!filterLines.empty()) {
    const FS_PATH_FILTER filter = {
        filterLines[0] == "-" ? nullptr : filterLines[0].c_str(),
        filterLines.size() > 1 ? static_cast<uint32_t>(std::strtoul(filterLines[1].c_str(), nullptr, 0)) : 0};
    CheckEnum(parts[1], entries, &filter);
  }
  CheckInfo(parts[1], entries, Lines(parts[3], 16));
  return 0;
}
