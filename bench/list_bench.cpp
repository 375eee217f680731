// Pushing onto a plain list must cost the same per text whether the list ends
// up small or large: the block doubles, so the copying of growth is amortised.
// BM_PushPerTextRatio times both sizes in the same run and reports the cost
// per text of the large list over that of the small one (goal: at most 1.5).
//
// The process keeps the memory it frees (no return of heap tops, no separate
// mappings for big blocks). Otherwise every round of the large list would
// touch fresh pages, and on a virtual machine whose host backs guest memory
// lazily each first touch costs some 20 us per page: that would measure the
// host, not the list, whose block sizes are the same either way.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/list.h"

namespace {

constexpr int kSmall = 1000;
constexpr int kLarge = 100000;

const bool kHeapKept = [] {
  return mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 256 << 20) == 1;
}();

std::vector<std::string> Texts(int count) {
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) texts.push_back("package-name-" + std::to_string(i));
  return texts;
}

// Builds a list of all texts from a fresh 512-byte block; seconds taken.
double FillOnce(const std::vector<std::string>& texts) {
  const auto start = std::chrono::steady_clock::now();
  VLIBC_LIST* list = VLIBCListAlloc(0);
  for (const auto& t : texts) {
    if (VLIBCListPush(&list, t.c_str()) < 0) std::abort();
  }
  benchmark::DoNotOptimize(list->nItem);
  VLIBCListFree(list);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Push(benchmark::State& state) {
  const auto texts = Texts(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    VLIBC_LIST* list = VLIBCListAlloc(0);
    for (const auto& t : texts) benchmark::DoNotOptimize(VLIBCListPush(&list, t.c_str()));
    VLIBCListFree(list);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Push)->Arg(kSmall)->Arg(kLarge);

// Each iteration fills small lists for as many texts as one large list holds,
// then one large list, so both figures share the machine's state of the
// moment; the best of the iterations counts for each.
void BM_PushPerTextRatio(benchmark::State& state) {
  const auto small = Texts(kSmall);
  const auto large = Texts(kLarge);
  double best_small = 1e9;
  double best_large = 1e9;
  for (auto _ : state) {
    double small_total = 0;
    for (int i = 0; i < kLarge / kSmall; ++i) small_total += FillOnce(small);
    best_small = std::min(best_small, small_total / kLarge);
    best_large = std::min(best_large, FillOnce(large) / kLarge);
  }
  state.counters["ns_per_push_1k"] = best_small * 1e9;
  state.counters["ns_per_push_100k"] = best_large * 1e9;
  state.counters["ratio_100k_to_1k"] = best_large / best_small;
  if (!kHeapKept) state.SetLabel("allocator settings not applied");
}
BENCHMARK(BM_PushPerTextRatio)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
