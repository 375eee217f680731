// What the emulated kernel interfaces answer and record, kept in a state
// directory that tests and the sandbox read and steer:
//   install_flag.log    every byte written to the install flag, raw
//   install_flag.count  its reference count, decimal, replaced atomically
//   hw_version          the hardware version text served (absent: empty)
//   bios_clock          "HH:MM:SS" of the BIOS clock (absent: UTC now)
//   bios_fail           lines "0xREQUEST ERRNO": make a BIOS request fail
//   bios.log            one line per BIOS request: "0x%08X <argument hex>"
//   ready               written once the file system is mounted
#pragma once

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

  [[nodiscard]] bool MarkReady() const;
  void ClearReady() const;

 private:
  [[nodiscard]] std::string Path(const char* name) const { return dir_ + "/" + name; }
  [[nodiscard]] int FailureFor(uint32_t request) const;
  [[nodiscard]] int ReadClock(unsigned char* hms) const;

  std::string dir_;
  int count_ = 0;
};

}  // namespace vorn::devemu
