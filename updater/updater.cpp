#include "updater/updater.h"

#include <cstdio>

int UPDTMain(int /*argc*/, char** /*argv*/) {
  // The run modes are not built yet; refuse rather than report a success.
  std::fputs("updater: no run mode is available in this build\n", stderr);
  return 255;
}
