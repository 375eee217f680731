#include "lib/error.h"

namespace {

// One record per process, shared by all threads and deliberately unlocked: the
// work runs in one thread, and a forked child starts with a copy.
struct ErrorRecord {
  int code = 0;
  const char* module = nullptr;
  int line = 0;
};

ErrorRecord g_record;

}  // namespace

void VLIBCErrSet(int code, const char* szModule, int line) {
  g_record = {code, szModule, line};
}

int VLIBCErrGet() { return g_record.code; }

const char* VLIBCErrFileGet() { return g_record.module; }

int VLIBCErrLineGet() { return g_record.line; }
