// Linked into every test program: the helpers and the appliance sandbox
// report through hooks, and here they report to GoogleTest. The reporters
// are in place before main(), so before any test or fixture runs.
#include <gtest/gtest.h>

#include "tests/support/failures.h"
#include "tools/sandbox/sandbox.h"

namespace {

void AddFailure(const char* file, int line, const std::string& what) { ADD_FAILURE_AT(file, line) << what; }

// The failed parts of the running test so far; -1 outside a test.
int FailedParts() {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return -1;
  const testing::TestResult* result = test->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i)
    failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failed;
}

const bool g_installed = [] {
  vorn::test::SetFailureReporter(AddFailure);
  vorn::sandbox::SetFailureCount(FailedParts);
  return true;
}();

}  // namespace
