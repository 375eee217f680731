// How the helpers report a failure they cannot hand back to their caller: a
// test records it and goes on, a fuzz harness or a benchmark stops there.
// The helpers link no test framework, so that the fuzz harnesses and the
// benchmarks can use them; the test side installs its own reporter.
#pragma once

#include <string>

namespace vorn::test {

using FailureReporter = void (*)(const char* file, int line, const std::string& what);

// Replaces the reporter; nullptr brings back the default, which prints the
// failure on standard error and aborts.
void SetFailureReporter(FailureReporter reporter);

void ReportFailure(const char* file, int line, const std::string& what);

}  // namespace vorn::test
