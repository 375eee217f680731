// What the emulated kernel interfaces answer and record, kept in a state
// directory that tests and the sandbox read and steer:
//   install_flag.log    every byte written to the install flag, raw
//   install_flag.count  its reference count, decimal, replaced atomically
//   hw_version          the hardware version text served (absent: empty)
//   bios_clock          "HH:MM:SS" of the BIOS clock (absent: UTC now)
//   bios_fail           lines "0xREQUEST ERRNO": make a BIOS request fail
//   bios.log            one line per BIOS request: "0x%08X <argument hex>"
//   mtd/mtdN            the bytes of flash partition N (0-7); its size is
//                       the partition's and never changes through the file
//   mtd/geometry         "TYPE FLAGS ERASESIZE WRITESIZE OOBSIZE" (absent: a
//                       NOR flash with 16384-byte erase blocks)
//   mtd.log             one line per flash request: "mtdN 0x%08X <argument hex>"
//   ready               written once the file system is mounted
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn::devemu {

// The BIOS driver's requests: set the automatic power-on schedule, pass a
// hardware event record, read the BIOS clock.
inline constexpr uint32_t kBiosSetPowerOn = 0xC1344B13;
inline constexpr uint32_t kBiosHwEvent = 0xC0904B01;
inline constexpr uint32_t kBiosReadClock = 0xC0074B05;

// The flash driver's geometry query, answered on every partition.
inline constexpr uint32_t kMemGetInfo = 0x80204D01;
inline constexpr int kFlashPartitions = 8;

class DeviceState {
 public:
  explicit DeviceState(std::string dir) : dir_(std::move(dir)) {}

  // Creates the directory if needed and takes up the count a previous run
  // left. false with *error on failure.
  [[nodiscard]] bool Load(std::string* error);

  // "%d\n" of the reference count, as the sysctl reads.
  [[nodiscard]] std::string InstallFlagText() const;
  // Logs the bytes; each "1" raises the count, each "0" lowers it (not below
  // zero). 0, or an errno when the state cannot be recorded.
  [[nodiscard]] int WriteInstallFlag(std::string_view bytes);

  // The content of hw_version now; empty when it does not exist.
  [[nodiscard]] std::string HwVersion() const;

  // Records and answers one BIOS request carrying the argument bytes in. 0
  // with *reply holding out_size bytes for the caller, or an errno.
  [[nodiscard]] int BiosRequest(uint32_t request, std::span<const unsigned char> in, size_t out_size,
                                std::string* reply);

  // The size of flash partition n, or -1 when it is not configured.
  [[nodiscard]] off_t FlashSize(int n) const;
  // Reads up to size bytes at off of partition n into *out. 0 or an errno.
  [[nodiscard]] int FlashRead(int n, size_t size, off_t off, std::string* out) const;
  // Writes bytes at off of partition n; nothing past its end (ENOSPC when
  // no byte fits). 0 with *written, or an errno.
  [[nodiscard]] int FlashWrite(int n, std::string_view bytes, off_t off, size_t* written) const;
  // Records and answers one flash request on partition n, as BiosRequest.
  [[nodiscard]] int FlashRequest(int n, uint32_t request, std::span<const unsigned char> in, size_t out_size,
                                 std::string* reply);

  [[nodiscard]] bool MarkReady() const;
  void ClearReady() const;

 private:
  [[nodiscard]] std::string Path(const char* name) const { return dir_ + "/" + name; }
  [[nodiscard]] int FailureFor(uint32_t request) const;
  [[nodiscard]] int ReadClock(unsigned char* hms) const;
  [[nodiscard]] std::string FlashPath(int n) const { return dir_ + "/mtd/mtd" + std::to_string(n); }

  std::string dir_;
  int count_ = 0;
};

}  // namespace vorn::devemu
