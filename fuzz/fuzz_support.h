// What the fuzz harnesses share: invariant checks that stop the run as a
// finding, inputs made of several files, and running a harness inside a
// throwaway appliance, where
// the appliance's fixed paths are real and whatever a harness writes stays
// off the host.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.h"
#include "tools/sandbox/sandbox.h"

namespace vorn::fuzz {

// Reports a broken invariant on standard error and aborts, which libFuzzer
// records as a finding with the input that caused it.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);

#define FUZZ_CHECK(condition, what)                                                                    \
  do {                                                                                                 \
    if (!(condition)) ::vorn::fuzz::Fail(__FILE__, __LINE__, std::string(#condition) + ": " + (what)); \
  } while (0)

// Called first by every harness for every input. libFuzzer's timeout timer
// (SIGALRM) interrupts system calls, which the appliance's programs never
// see (they set no such handler): its handler is made to restart them, so
// that no read of a pipe or wait for a child ends early for the harness
// alone. The C library's random() is seeded from the input, so that the
// sample offsets the checksum code draws repeat with the input.
void BeginInput(const uint8_t* data, size_t size);

// Keeps the system log quiet: a fuzzing run makes millions of expected
// diagnostics, which would fill the log (or the sandbox's record of it).
// The messages are still formatted; only sending them is skipped.
void QuietLog();

// Temporary folders and whole-file reads and writes are the tests' own
// (tests/support/files.h): a failure they report stops the run as a finding,
// and the harnesses use the variants that hand failures back where a
// failure is an answer.

// An input that holds several files: the parts between lines "====", at most
// `parts` of them (the last part takes the rest), missing parts empty.
[[nodiscard]] std::vector<std::string_view> Split(const uint8_t* data, size_t size, size_t parts);

// A C string made of the text up to its first zero byte.
[[nodiscard]] std::string Cstr(std::string_view text);

// An appliance with nothing but what a harness adds: no devices, no emulator,
// the project's stand-ins for cksum and sfdisk where they are built.
[[nodiscard]] vorn::sandbox::Description MinimalAppliance();

// What every harness does first from LLVMFuzzerInitialize: RunInsideSandbox
// with desc, then QuietLog.
void StartHarness(int* argc, char*** argv, const vorn::sandbox::Description& desc = MinimalAppliance());

// Starts a sandbox built
// from desc (the appliance's fixed paths are then real, and nothing a
// harness writes reaches the host) and runs this
// very program inside it with the same arguments, then exits with its
// status. The run inside keeps the caller's working directory, and absolute
// paths among the arguments (corpora, artifacts, dictionaries) still name
// the host's files, so libFuzzer reads and writes what it would outside.
// Inside, it returns at once.
void RunInsideSandbox(int* argc, char*** argv, const vorn::sandbox::Description& desc);

}  // namespace vorn::fuzz
