// Enumerating the services validates every base file: the goal is a cost
// ("ratio" counter) of at most 3 against parsing the same 500 files with
// json-c alone (json_object_from_file), measured in the same iterations.
//
// The store's base directory is a fixed appliance path, so the enumeration
// is measured as it runs over a directory of the caller's: the directory
// listing, the ".cfg" filter, the path building, VORNServiceCfgValidate of
// each file (read, strict whole-file parse, schema rows) and the list of
// valid paths, over 500 valid files in a temporary directory.
#include <benchmark/benchmark.h>
#include <json-c/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/list.h"
#include "lib/service_cfg.h"
#include "tests/support/files.h"

namespace {

constexpr int kFiles = 500;

// 500 base files shaped like the appliance's: flags, hooks, resources and
// job maps, around a kilobyte each.
class BaseFiles {
 public:
  BaseFiles() {
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "service" + std::to_string(i);
      paths_.push_back(dir_ / (name + ".cfg"));
      std::ofstream out(paths_.back());
      out << "{\n"
          << "  \"service_name\": \"" << name << "\",\n"
          << "  \"display_name\": \"Service number " << i << "\",\n"
          << "  \"ip_sensitive\": \"yes\",\n  \"mtu_sensitive\": \"no\",\n  \"link_sensitive\": \"no\",\n"
          << "  \"user_controllable\": \"yes\",\n  \"auto_start\": \"yes\",\n"
          << "  \"is_package\": \"" << (i % 3 == 0 ? "yes" : "no") << "\",\n"
          << "  \"required_resource\": {\"volume\": [\"/volume1\"], \"share\": [\"homes\", \"public\"]},\n"
          << "  \"init_job_map\": {\"upstart\": [\"" << name << "\", \"" << name
          << "-helper\"], \"sysv\": [\"S" << i % 100 << name << ".sh\"]},\n"
          << "  \"required_vornservice\": [\"network\", \"volume\"],\n"
          << "  \"firewall_section_map\": [\"" << name << "_port\"],\n"
          << "  \"start_hook\": \"/usr/vorn/etc/hooks/" << name << " start\",\n"
          << "  \"stop_hook\": \"/usr/vorn/etc/hooks/" << name << " stop\",\n"
          << "  \"status_hook\": \"/usr/vorn/etc/hooks/" << name << " status\",\n"
          << "  \"request_service\": [\"nginx\", \"pgsql\"]\n"
          << "}\n";
    }
  }
  const std::string& dir() const { return dir_.path(); }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  vorn::test::TempDir dir_{"vorn-service-cfg-bench"};
  std::vector<std::string> paths_;
};

int ParseAll(const std::vector<std::string>& paths) {
  int parsed = 0;
  for (const std::string& path : paths) {
    json_object* obj = json_object_from_file(path.c_str());
    if (obj != nullptr) ++parsed;
    json_object_put(obj);
  }
  return parsed;
}

// The enumeration's loop over a directory of the caller's; the count of
// valid files.
int EnumerateAndValidate(const std::string& dir) {
  VLIBC_LIST* names = VLIBCListAlloc(1024);
  VLIBC_LIST* valid = VLIBCListAlloc(512);
  int count = -1;
  if (names != nullptr && valid != nullptr &&
      VLIBCFileEnumDir(dir.c_str(), nullptr, &names, VLIBC_ENUM_FILE) >= 0) {
    count = 0;
    char path[256];
    for (int i = 0; i < names->nItem; ++i) {
      const char* name = VLIBCListGet(names, i);
      const size_t len = std::strlen(name);
      if (len < 4 || std::strcmp(name + len - 4, ".cfg") != 0) continue;
      std::snprintf(path, sizeof path, "%s/%s", dir.c_str(), name);
      if (VORNServiceCfgValidate(path) == 0 && VLIBCListPush(&valid, path) >= 0) ++count;
    }
  }
  VLIBCListFree(names);
  VLIBCListFree(valid);
  return count;
}

void BM_EnumerateAndValidateAgainstJsonParse(benchmark::State& state) {
  static const BaseFiles files;
  using Clock = std::chrono::steady_clock;
  Clock::duration baseline{};
  Clock::duration store{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int parsed = ParseAll(files.paths());
    const auto t1 = Clock::now();
    const int valid = EnumerateAndValidate(files.dir());
    const auto t2 = Clock::now();
    if (parsed != kFiles || valid != kFiles) state.SkipWithError("files not all parsed and valid");
    baseline += t1 - t0;
    store += t2 - t1;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["json_parse_ms"] = std::chrono::duration<double, std::milli>(baseline).count() / iterations;
  state.counters["enum_validate_ms"] = std::chrono::duration<double, std::milli>(store).count() / iterations;
  state.counters["ratio"] = std::chrono::duration<double>(store) / std::chrono::duration<double>(baseline);
}
BENCHMARK(BM_EnumerateAndValidateAgainstJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace
