// Looking up the requested mount points in a mount table of 200 entries,
// requested in table order: the search resumes after its previous match, so
// it makes one path comparison per entry ("comparisons_per_entry", goal 1).
// Measured against a search that starts from the first path every time, in
// the same iterations: "ratio" is the time of the whole FSInfoGetAll walk
// (mount-table reading and statfs included) with the resuming search over
// the same walk with the plain one.
#include <benchmark/benchmark.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs.h"
#include "lib/fs_internal.h"
#include "lib/list.h"
#include "tests/support/files.h"

namespace {

constexpr int kEntries = 200;

// 200 directories standing in for mount points, so that statfs answers, and
// a mount table listing them.
class MountTable {
 public:
  MountTable() {
    paths_ = VLIBCListAlloc(0);
    for (int i = 0; i < kEntries; ++i) {
      const std::string path = dir_ / ("volume" + std::to_string(i + 1));
      if (mkdir(path.c_str(), 0755) != 0 || VLIBCListPush(&paths_, path.c_str()) < 0) std::abort();
      text_ += "/dev/vg1000/lv" + std::to_string(i) + " " + path + " ext4 rw,relatime,data=ordered 0 0\n";
    }
  }
  ~MountTable() { VLIBCListFree(paths_); }
  std::FILE* Open() {
    std::FILE* file = fmemopen(text_.data(), text_.size(), "r");
    if (file == nullptr) std::abort();
    return file;
  }
  const VLIBC_LIST* paths() const { return paths_; }

 private:
  vorn::test::TempDir dir_{"vorn-fsinfo-bench"};
  std::string text_;
  VLIBC_LIST* paths_;
};

void FreeSlots(FS_INFO** slots, int n) {
  for (int i = 0; i < n; ++i) FSInfoFree(slots[i]);
  std::free(slots);
}

// The same walk, records and all, with a search from the first requested
// path for every entry.
int CollectPlain(std::FILE* table, const VLIBC_LIST* paths, FS_INFO** slots, size_t* comparisons) {
  int count = 0;
  vorn::fs::ForEachMount(table, [&](const mntent& entry) {
    for (int i = 0; i < paths->nItem; ++i) {
      ++*comparisons;
      if (std::string_view(entry.mnt_dir) != paths->items[i]) continue;
      auto* info = static_cast<FS_INFO*>(std::calloc(1, sizeof(FS_INFO)));
      std::snprintf(info->szPath, sizeof info->szPath, "%s", paths->items[i]);
      std::snprintf(info->szDevice, sizeof info->szDevice, "%s", entry.mnt_fsname);
      info->mountState = vorn::fs::MountState(entry.mnt_opts);
      struct statfs st;
      if (statfs(info->szPath, &st) == 0) {
        info->ullAvailBytes = static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
        info->ullTotalBytes = static_cast<uint64_t>(st.f_bsize) * st.f_blocks;
        info->fsType = vorn::fs::TypeCode(entry.mnt_type, static_cast<uint32_t>(st.f_type));
        info->ullFreeInodes = st.f_ffree;
        info->ullTotalInodes = st.f_files;
        FSInfoFree(slots[i]);
        slots[i] = info;
        ++count;
      } else {
        FSInfoFree(info);
      }
      break;
    }
  });
  return count;
}

void BM_FSInfoCollectInTableOrder(benchmark::State& state) {
  static MountTable table;
  using Clock = std::chrono::steady_clock;
  Clock::duration resuming{};
  Clock::duration plain{};
  size_t comparisons = 0;
  size_t plain_comparisons = 0;
  for (auto _ : state) {
    std::FILE* file = table.Open();
    FS_INFO** slots = nullptr;
    const auto t0 = Clock::now();
    const int count = vorn::fs::CollectInfo(file, table.paths(), &slots, &comparisons);
    const auto t1 = Clock::now();
    std::fclose(file);
    FreeSlots(slots, kEntries);
    file = table.Open();
    slots = static_cast<FS_INFO**>(std::calloc(kEntries, sizeof(FS_INFO*)));
    const auto t2 = Clock::now();
    const int plain_count = CollectPlain(file, table.paths(), slots, &plain_comparisons);
    const auto t3 = Clock::now();
    std::fclose(file);
    FreeSlots(slots, kEntries);
    if (count != kEntries || plain_count != kEntries) state.SkipWithError("mount points not found");
    resuming += t1 - t0;
    plain += t3 - t2;
  }
  const double walks = static_cast<double>(state.iterations());
  state.counters["comparisons_per_entry"] = static_cast<double>(comparisons) / (walks * kEntries);
  state.counters["plain_comparisons_per_entry"] = static_cast<double>(plain_comparisons) / (walks * kEntries);
  state.counters["walk_us"] = std::chrono::duration<double, std::micro>(resuming).count() / walks;
  state.counters["plain_walk_us"] = std::chrono::duration<double, std::micro>(plain).count() / walks;
  state.counters["ratio"] = std::chrono::duration<double>(resuming) / std::chrono::duration<double>(plain);
}
BENCHMARK(BM_FSInfoCollectInTableOrder);

}  // namespace
