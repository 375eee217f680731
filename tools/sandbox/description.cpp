// Descriptions of an appliance: the typical one, and the JSON form read by
// the command line (README.md lists its keys).
#include <json-c/json.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "tools/sandbox/internal.h"

namespace vorn::sandbox {

// Writes each pair as key="value" on its own line, keeping the order of the pairs and writing keys
// and values as they are; for example {"majorversion", "6"} gives majorversion="6" followed by a
// line feed, and no pairs give an empty string.
std::string KeyValueText(const KeyValues& pairs) {
  std::string text;
  for (const auto& [key, value] : pairs) text += key + "=\"" + value + "\"\n";
  return text;
}

// Fills in the typical appliance that a description with "appliance": true starts from;
// Reader::Read then lets every other key of the document replace parts of it.
Description Description::Appliance() {
  Description desc;
  desc.version = {
      {"majorversion", "6"},       {"minorversion", "2"},     {"productversion", "6.2.4"},
      {"buildphase", "GM"},        {"buildnumber", "25556"},  {"smallfixnumber", "0"},
      {"builddate", "2023/05/02"}, {"buildtime", "12:00:00"},
  };
  // The same pairs as desc.version, and this one, are written into the first partition below, so
  // they have to be set before the partitions are built.
  desc.vorninfo = {
      {"unique", "vornstation_x86_64_vs920p"},
      {"os_name", "Quenda"},
      {"supportraid", "no"},
      {"supportsas", "no"},
      {"support_dual_head", "no"},
      {"supportuart2", "no"},
      {"support_acm", "no"},
      {"support_emmc_boot", "no"},
      {"mobidock", "no"},
  };
  // Sizes are in KiB, so vornboot1 is 8 MiB and vornboot2 is 32 MiB, both ext2 with 1 KiB blocks
  // and no files.
  desc.vornboot1 = BlockDevice{.size_kib = 8192, .fs = Fs::kExt2, .block_size = 1024, .files = {}};
  desc.vornboot2 = BlockDevice{.size_kib = 32768, .fs = Fs::kExt2, .block_size = 1024, .files = {}};
  Disk disk;
  // Start and length are in sectors. The first partition runs from 2048 to 2048 + 4980480 =
  // 4982528, which is exactly where the second one starts. The second ends at 4982528 + 4194304 =
  // 9176832, so the third, at 9437184, leaves a gap of 260352 sectors.
  disk.partitions = {
      Partition{.start = 2048,
                .sectors = 4980480,
                .type = "fd",
                .fs = Fs::kExt4,
                .block_size = 4096,
                .files = {{"/etc.defaults/VERSION", File{KeyValueText(desc.version), 0644}},
                          {"/etc.defaults/vorninfo.conf", File{KeyValueText(desc.vorninfo), 0644}}}},
      Partition{.start = 4982528,
                .sectors = 4194304,
                .type = "fd",
                .fs = Fs::kNone,
                .block_size = 4096,
                .files = {}},
      Partition{.start = 9437184,
                .sectors = 2097152,
                .type = "fd",
                .fs = Fs::kNone,
                .block_size = 4096,
                .files = {}},
  };
  desc.sda = disk;
  Volume volume;
  volume.path = "/volume1";
  // 1 << 20 KiB is 1 GiB; the volume's other fields keep the defaults of Volume.
  volume.size_kib = 1 << 20;
  desc.volumes = {volume};
  desc.emulator.hw_version = "VS920+";
  return desc;
}

namespace {

using JsonPtr = std::unique_ptr<json_object, decltype(&json_object_put)>;

// Reads one JSON document into a description; every problem is reported
// with the place in the document it was found at.
class Reader {
 public:
  // base_ is the folder of the description file, and HostPath puts it in front of relative host
  // paths.
  explicit Reader(std::string base) : base_(std::move(base)) {}

  void Read(json_object* root, Description* desc);

 private:
  // Builds the message as "place: problem", for example "sda.partitions[1].fs: expected ...".
  // Because it is noreturn, callers can end a non-void method with it. LoadDescription turns any
  // std::exception that leaves Read into its error text.
  [[noreturn]] void Bad(const std::string& where, const std::string& what) {
    internal::Fail(where + ": " + what);
  }
  std::string String(json_object* value, const std::string& where);
  uint64_t Number(json_object* value, const std::string& where);
  bool Boolean(json_object* value, const std::string& where);
  mode_t Mode(json_object* value, const std::string& where);
  std::vector<std::string> Strings(json_object* value, const std::string& where);
  KeyValues Pairs(json_object* value, const std::string& where);
  Files FileMap(json_object* value, const std::string& where);
  Fs FileSystem(json_object* value, const std::string& where);
  BlockDevice Device(json_object* value, const std::string& where);
  // A string's bytes as they are, or read from pairs of hexadecimal digits.
  std::string Bytes(json_object* value, const std::string& where, bool hex);
  std::vector<Lie> ReadLies(json_object* value, const std::string& where);
  // A host path; a relative one is taken from the description's folder.
  std::string HostPath(json_object* value, const std::string& where);
  void Object(json_object* value, const std::string& where);
  // An array of objects, each key handed to field(item, key, value, place),
  // which answers false for a key it does not know.
  template <typename Item, typename Field>
  std::vector<Item> Array(json_object* value, const std::string& where, Field field);
  Disk ReadDisk(json_object* value, const std::string& where);
  std::vector<Volume> ReadVolumes(json_object* value, const std::string& where);
  void ReadEmulator(json_object* value, const std::string& where, Emulator* emulator);

  std::string base_;
};

// Only checks the type. Callers then iterate the object's keys themselves and reject the ones they
// do not know.
void Reader::Object(json_object* value, const std::string& where) {
  if (!json_object_is_type(value, json_type_object)) Bad(where, "expected an object");
}

// Integers are also taken and turned into decimal text, so "buildnumber": 25556 reads the same as
// "buildnumber": "25556". Booleans, doubles, null and containers are rejected.
std::string Reader::String(json_object* value, const std::string& where) {
  if (json_object_is_type(value, json_type_string)) return json_object_get_string(value);
  if (json_object_is_type(value, json_type_int)) return std::to_string(json_object_get_int64(value));
  Bad(where, "expected a string");
}

// A JSON integer must not be negative. Text is parsed with base 0, so "0x10" gives 16 and "010"
// gives 8, and the whole text must be used up. Doubles are rejected.
uint64_t Reader::Number(json_object* value, const std::string& where) {
  if (json_object_is_type(value, json_type_int)) {
    const int64_t number = json_object_get_int64(value);
    if (number >= 0) return static_cast<uint64_t>(number);
  }
  if (json_object_is_type(value, json_type_string)) {
    const char* text = json_object_get_string(value);
    char* end = nullptr;
    // strtoull only sets errno when it fails, so errno is cleared first; an out-of-range value
    // then shows up as ERANGE and is rejected.
    errno = 0;
    const unsigned long long number = std::strtoull(text, &end, 0);
    if (errno == 0 && end != text && *end == '\0') return number;
  }
  Bad(where, "expected a number of at least 0");
}

// Strict: 0, 1, "true" and null are all rejected.
bool Reader::Boolean(json_object* value, const std::string& where) {
  if (!json_object_is_type(value, json_type_boolean)) Bad(where, "expected true or false");
  return json_object_get_boolean(value) != 0;
}

mode_t Reader::Mode(json_object* value, const std::string& where) {
  // JSON has no octal numbers: "0755" as text, or the value in decimal.
  if (json_object_is_type(value, json_type_string)) {
    const char* text = json_object_get_string(value);
    char* end = nullptr;
    // Base 8 is forced, so "0755" and "755" both give 493, while "0x1ED" stops at the x and is
    // rejected because end is not at the terminator.
    const unsigned long mode = std::strtoul(text, &end, 8);
    if (end != text && *end == '\0' && mode <= 07777) return static_cast<mode_t>(mode);
  }
  // An integer is taken as the mode's value itself, so 420 means 0644; the range 0 to 07777 (4095)
  // is the same as for text.
  if (json_object_is_type(value, json_type_int) && json_object_get_int64(value) >= 0 &&
      json_object_get_int64(value) <= 07777)
    return static_cast<mode_t>(json_object_get_int64(value));
  Bad(where, "expected a mode such as \"0644\"");
}

// Each element goes through String, so numbers are taken as their decimal text. A failing element
// is reported at its index, for example "packages[2]".
std::vector<std::string> Reader::Strings(json_object* value, const std::string& where) {
  if (!json_object_is_type(value, json_type_array)) Bad(where, "expected an array of strings");
  std::vector<std::string> out;
  for (size_t i = 0; i < json_object_array_length(value); ++i)
    out.push_back(String(json_object_array_get_idx(value, i), where + "[" + std::to_string(i) + "]"));
  return out;
}

// The pairs keep the order they are read in. Only the array form can carry the same key twice; the
// object form gives the keys in the order json-c iterates them.
KeyValues Reader::Pairs(json_object* value, const std::string& where) {
  KeyValues out;
  // An object, or (since JSON objects cannot repeat a key) an array of
  // [key, value] pairs.
  if (json_object_is_type(value, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(value); ++i) {
      const std::string place = where + "[" + std::to_string(i) + "]";
      json_object* pair = json_object_array_get_idx(value, i);
      if (!json_object_is_type(pair, json_type_array) || json_object_array_length(pair) != 2)
        Bad(place, "expected [key, value]");
      out.emplace_back(String(json_object_array_get_idx(pair, 0), place),
                       String(json_object_array_get_idx(pair, 1), place));
    }
    return out;
  }
  Object(value, where);
  json_object_object_foreach(value, key, entry) out.emplace_back(key, String(entry, where + "." + key));
  return out;
}

// A value that is a plain string (or integer) becomes the content and keeps File's default mode.
// An object may hold only "content" and "mode", and a key it leaves out keeps its default. Each
// path's file is stored with out[path], under the path exactly as written.
Files Reader::FileMap(json_object* value, const std::string& where) {
  Object(value, where);
  Files out;
  json_object_object_foreach(value, path, entry) {
    const std::string place = where + "." + path;
    File file;
    if (json_object_is_type(entry, json_type_object)) {
      json_object_object_foreach(entry, key, field) {
        const std::string name = key;
        if (name == "content") {
          file.content = String(field, place + ".content");
        } else if (name == "mode") {
          file.mode = Mode(field, place + ".mode");
        } else {
          Bad(place + "." + name, "unknown key");
        }
      }
    } else {
      file.content = String(entry, place);
    }
    out[path] = file;
  }
  return out;
}

Fs Reader::FileSystem(json_object* value, const std::string& where) {
  // Going through String means names are matched exactly and case-sensitively, so "EXT4" or the
  // number 4 is rejected.
  const std::string name = String(value, where);
  if (name == "ext2") return Fs::kExt2;
  if (name == "ext4") return Fs::kExt4;
  if (name == "none") return Fs::kNone;
  Bad(where, "expected \"ext2\", \"ext4\" or \"none\"");
}

// Every key is optional, and a missing key keeps BlockDevice's default. Any key not in this list
// stops the whole load.
BlockDevice Reader::Device(json_object* value, const std::string& where) {
  Object(value, where);
  BlockDevice device;
  json_object_object_foreach(value, key, field) {
    const std::string name = key;
    const std::string place = where + "." + name;
    if (name == "size_kib") {
      device.size_kib = Number(field, place);
    } else if (name == "fs") {
      device.fs = FileSystem(field, place);
    } else if (name == "block_size") {
      device.block_size = static_cast<unsigned>(Number(field, place));
    } else if (name == "files") {
      device.files = FileMap(field, place);
    } else if (name == "write_log") {
      device.write_log = Boolean(field, place);
    } else if (name == "image") {
      device.image = HostPath(field, place);
    } else if (name == "lies") {
      device.lies = ReadLies(field, place);
    } else {
      Bad(place, "unknown key");
    }
  }
  return device;
}

std::string Reader::Bytes(json_object* value, const std::string& where, bool hex) {
  if (!json_object_is_type(value, json_type_string)) Bad(where, "expected a string");
  // The length comes from json-c rather than from the terminator, so a plain string keeps any NUL
  // bytes it contains.
  const std::string text(json_object_get_string(value),
                         static_cast<size_t>(json_object_get_string_len(value)));
  // Unlike String, an integer is not taken here: both forms have to be JSON strings.
  if (!hex) return text;
  std::string bytes;
  if (!writelog::FromHex(text, &bytes)) Bad(where, "expected pairs of hexadecimal digits");
  return bytes;
}

// Each element is an object. "match" and "match_hex" fill the same field, as do "replace" and
// "replace_hex", so when both appear, the one read later wins.
std::vector<Lie> Reader::ReadLies(json_object* value, const std::string& where) {
  std::vector<Lie> lies = Array<Lie>(
      value, where, [this](Lie& lie, const std::string& item, json_object* field, const std::string& at) {
        if (item == "match" || item == "match_hex") {
          lie.match = Bytes(field, at, item == "match_hex");
        } else if (item == "replace" || item == "replace_hex") {
          lie.replacement = Bytes(field, at, item == "replace_hex");
        } else if (item == "times") {
          // The limit is checked on the full 64-bit value before narrowing, so a value too large
          // for unsigned is reported rather than cut down.
          const uint64_t times = Number(field, at);
          if (times > writelog::kMaxLieTimes)
            Bad(at, "expected at most " + std::to_string(writelog::kMaxLieTimes));
          lie.times = static_cast<unsigned>(times);
        } else {
          return false;
        }
        return true;
      });
  // Checked only after all elements are read, so a problem found by writelog::LieProblem is
  // reported at the element's index, for example "sda.lies[0]".
  for (size_t i = 0; i < lies.size(); ++i) {
    if (const std::string problem = writelog::LieProblem(lies[i]); !problem.empty())
      Bad(where + "[" + std::to_string(i) + "]", problem);
  }
  return lies;
}

// An absolute path is kept as it is and an empty one stays empty. With base_ "conf", "img/sda.raw"
// becomes "conf/img/sda.raw".
std::string Reader::HostPath(json_object* value, const std::string& where) {
  std::string path = String(value, where);
  if (!path.empty() && path[0] != '/') path = base_ + "/" + path;
  return path;
}

// Each element must be an object. Item starts default-constructed, so keys left out keep its
// defaults, and a key the lambda answers false for is reported as "where[i].key: unknown key".
template <typename Item, typename Field>
std::vector<Item> Reader::Array(json_object* value, const std::string& where, Field field) {
  if (!json_object_is_type(value, json_type_array)) Bad(where, "expected an array");
  std::vector<Item> out;
  for (size_t i = 0; i < json_object_array_length(value); ++i) {
    const std::string place = where + "[" + std::to_string(i) + "]";
    json_object* entry = json_object_array_get_idx(value, i);
    Object(entry, place);
    Item item;
    json_object_object_foreach(entry, key, member) {
      if (!field(item, std::string(key), member, place + "." + key)) Bad(place + "." + key, "unknown key");
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Keys are handled in the order the object gives them. Only "partitions" goes through Array, and
// every partition key it does not know is rejected there.
Disk Reader::ReadDisk(json_object* value, const std::string& where) {
  Object(value, where);
  Disk disk;
  json_object_object_foreach(value, key, member) {
    const std::string name = key;
    if (name == "sectors") {
      disk.sectors = Number(member, where + ".sectors");
    } else if (name == "partitions") {
      disk.partitions = Array<Partition>(
          member, where + ".partitions",
          [this](Partition& part, const std::string& item, json_object* field, const std::string& at) {
            if (item == "start") {
              part.start = Number(field, at);
            } else if (item == "sectors") {
              part.sectors = Number(field, at);
            } else if (item == "type") {
              part.type = String(field, at);
            } else if (item == "fs") {
              part.fs = FileSystem(field, at);
            } else if (item == "block_size") {
              part.block_size = static_cast<unsigned>(Number(field, at));
            } else if (item == "files") {
              part.files = FileMap(field, at);
            } else if (item == "mount_opts") {
              part.mount_opts = String(field, at);
            } else {
              return false;
            }
            return true;
          });
    } else if (name == "write_log") {
      disk.write_log = Boolean(member, where + ".write_log");
    } else if (name == "image") {
      disk.image = HostPath(member, where + ".image");
    } else {
      Bad(where + "." + name, "unknown key");
    }
  }
  return disk;
}

// fs accepts only "tmpfs" and "ext4", and any other text is rejected before it reaches the enum.
std::vector<Volume> Reader::ReadVolumes(json_object* value, const std::string& where) {
  std::vector<Volume> volumes = Array<Volume>(
      value, where,
      [this](Volume& volume, const std::string& item, json_object* field, const std::string& at) {
        if (item == "path") {
          volume.path = String(field, at);
        } else if (item == "fs") {
          const std::string fs = String(field, at);
          if (fs != "tmpfs" && fs != "ext4") Bad(at, "expected \"tmpfs\" or \"ext4\"");
          volume.fs = fs == "ext4" ? VolumeFs::kExt4 : VolumeFs::kTmpfs;
        } else if (item == "size_kib") {
          volume.size_kib = Number(field, at);
        } else if (item == "free_kib") {
          volume.free_kib = Number(field, at);
        } else if (item == "block_size") {
          volume.block_size = static_cast<unsigned>(Number(field, at));
        } else if (item == "read_only") {
          volume.read_only = Boolean(field, at);
        } else if (item == "write_log") {
          volume.write_log = Boolean(field, at);
        } else if (item == "image") {
          volume.image = HostPath(field, at);
        } else if (item == "mount_opts") {
          volume.mount_opts = String(field, at);
        } else {
          return false;
        }
        return true;
      });
  // path is the only required key. Its absence can only be seen once an element's keys have all
  // been read, so it is checked after Array returns.
  for (size_t i = 0; i < volumes.size(); ++i) {
    if (volumes[i].path.empty()) Bad(where + "[" + std::to_string(i) + "]", "no path");
  }
  return volumes;
}

// Only the keys given change *emulator, so the appliance's hw_version survives a document that
// sets only "enabled".
void Reader::ReadEmulator(json_object* value, const std::string& where, Emulator* emulator) {
  Object(value, where);
  json_object_object_foreach(value, key, member) {
    const std::string name = key;
    const std::string at = where + "." + name;
    if (name == "enabled") {
      emulator->enabled = Boolean(member, at);
    } else if (name == "hw_version") {
      emulator->hw_version = String(member, at);
    } else if (name == "bios_clock") {
      emulator->bios_clock = String(member, at);
    } else if (name == "bios_fail") {
      // {"0xC1344B13": 5}: the request and the errno it fails with.
      Object(member, at);
      json_object_object_foreach(member, request, err) {
        char* end = nullptr;
        errno = 0;
        // Base 0 takes hexadecimal with 0x, octal with a leading 0, or decimal. The key must be
        // used up completely and fit in 32 bits; errno is cleared first so that an overflow can be
        // seen.
        const unsigned long long code = std::strtoull(request, &end, 0);
        if (errno != 0 || end == request || *end != '\0' || code > 0xFFFFFFFFULL)
          Bad(at + "." + request, "expected a request code such as \"0xC1344B13\"");
        // Entries are appended in iteration order, and the errno value goes through Number, so it
        // must not be negative.
        emulator->bios_fail.emplace_back(static_cast<uint32_t>(code),
                                         static_cast<int>(Number(err, at + "." + request)));
      }
    } else {
      Bad(at, "unknown key");
    }
  }
}

void Reader::Read(json_object* root, Description* desc) {
  Object(root, "description");
  json_object* appliance = nullptr;
  // "appliance" is looked up before the loop, so it is applied first wherever it stands in the
  // document, and every other key then overrides the appliance. A value that is not a boolean
  // fails here; false leaves the default Description.
  if (json_object_object_get_ex(root, "appliance", &appliance) && Boolean(appliance, "appliance"))
    *desc = Description::Appliance();
  json_object_object_foreach(root, key, value) {
    const std::string name = key;
    // Already handled above, so it is skipped, but it is still accepted as a known key.
    if (name == "appliance") {
    } else if (name == "hostname") {
      desc->hostname = String(value, name);
    } else if (name == "installed") {
      desc->installed = Boolean(value, name);
    } else if (name == "version") {
      desc->version = Pairs(value, name);
    } else if (name == "vorninfo") {
      desc->vorninfo = Pairs(value, name);
    } else if (name == "packages") {
      desc->packages = Strings(value, name);
    } else if (name == "dirs") {
      desc->dirs = Strings(value, name);
    } else if (name == "ptys") {
      desc->ptys = Strings(value, name);
    } else if (name == "doubles") {
      desc->doubles = Strings(value, name);
    } else if (name == "files") {
      // Unlike the other keys, which replace their whole field, "files" is merged: a path already
      // present is replaced and other paths stay.
      for (auto& [path, file] : FileMap(value, name)) desc->files[path] = file;
    } else if (name == "copies") {
      // Relative host paths are taken from the description's own folder.
      Object(value, name);
      // Each key is kept as written and paired with its host path, which is resolved against the
      // description's folder; the order of the entries is the object's iteration order.
      json_object_object_foreach(value, path, host) {
        desc->copies.emplace_back(path, HostPath(host, name + "." + path));
      }
    } else if (name == "vornboot1") {
      desc->vornboot1 = Device(value, name);
    } else if (name == "vornboot2") {
      desc->vornboot2 = Device(value, name);
    } else if (name == "md0") {
      desc->md0 = Device(value, name);
    } else if (name == "sda") {
      desc->sda = ReadDisk(value, name);
    } else if (name == "volumes") {
      desc->volumes = ReadVolumes(value, name);
    } else if (name == "accounts") {
      desc->accounts = Array<Account>(
          value, name,
          [this](Account& account, const std::string& item, json_object* field, const std::string& at) {
            if (item == "name") {
              account.name = String(field, at);
            } else if (item == "uid") {
              account.uid = static_cast<uid_t>(Number(field, at));
            } else if (item == "gid") {
              account.gid = static_cast<gid_t>(Number(field, at));
            } else if (item == "home") {
              account.home = String(field, at);
            } else if (item == "shell") {
              account.shell = String(field, at);
            } else {
              return false;
            }
            return true;
          });
    } else if (name == "groups") {
      desc->groups = Array<Group>(
          value, name,
          [this](Group& group, const std::string& item, json_object* field, const std::string& at) {
            if (item == "name") {
              group.name = String(field, at);
            } else if (item == "gid") {
              group.gid = static_cast<gid_t>(Number(field, at));
            } else if (item == "members") {
              group.members = Strings(field, at);
            } else {
              return false;
            }
            return true;
          });
    } else if (name == "emulator") {
      ReadEmulator(value, name, &desc->emulator);
    } else if (name == "stand_ins") {
      desc->stand_ins = Boolean(value, name);
    } else if (name == "require_tools") {
      desc->require_tools = Boolean(value, name);
    } else if (name == "share_build_tree") {
      desc->share_build_tree = Boolean(value, name);
    } else {
      Bad(name, "unknown key");
    }
  }
}

}  // namespace

bool LoadDescription(const std::string& path, Description* desc, std::string* why) {
  // The JsonPtr frees the parsed tree on every return, including the one after a reader error.
  JsonPtr root(json_object_from_file(path.c_str()), &json_object_put);
  if (!root) {
    // json-c's own text ends in a line feed.
    std::string error = json_util_get_last_err();
    while (!error.empty() && error.back() == '\n') error.pop_back();
    *why = path + ": " + error;
    return false;
  }
  // "dir/desc.json" gives "dir", and "desc.json" with no slash gives ".". For "/desc.json" the
  // folder is empty, so a relative host path "img" becomes "/img".
  const size_t slash = path.find_last_of('/');
  Reader reader(slash == std::string::npos ? "." : path.substr(0, slash));
  // The description is read into a fresh object and moved into *desc only on success, so a failed
  // load leaves the caller's description unchanged.
  Description loaded;
  try {
    // Any std::exception thrown while reading, including the failure raised through Bad, is
    // reported as "path: message".
    reader.Read(root.get(), &loaded);
  } catch (const std::exception& e) {
    *why = path + ": " + e.what();
    return false;
  }
  *desc = std::move(loaded);
  return true;
}

}  // namespace vorn::sandbox
