/*
 * Keeps one process-wide reporter that ReportFailure forwards to; it starts as PrintAndAbort, and
 * SetFailureReporter swaps it, with nullptr bringing back the default.
 */
#include "tests/support/failures.h"

#include <cstdio>
#include <cstdlib>

namespace vorn::test {

namespace {

void PrintAndAbort(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "%s:%d: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

FailureReporter g_reporter = PrintAndAbort;

}  // namespace

void SetFailureReporter(FailureReporter reporter) {
  g_reporter = reporter != nullptr ? reporter : PrintAndAbort;
}

void ReportFailure(const char* file, int line, const std::string& what) { g_reporter(file, line, what); }

}  // namespace vorn::test
