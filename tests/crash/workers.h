// A sweep's cases shared among worker processes, each starting an appliance
// at a time.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace vorn::crash {

// Forks up to jobs workers; worker w runs body(w) and ends. The parent then
// waits for each worker in turn and calls collect(w), whether or not the
// worker finished: what a dead worker did not write stays unreported. A
// worker dies with the test process that made it, so one left behind by a
// killed test cannot go on starting appliances.
inline void RunWorkers(int jobs, const std::function<void(int)>& body,
                       const std::function<void(int)>& collect) {
  std::vector<pid_t> workers;
  for (int w = 0; w < jobs; ++w) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid > 0) {
      workers.push_back(pid);
      continue;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    body(w);
    _exit(0);
  }
  for (size_t w = 0; w < workers.size(); ++w) {
    int status = 0;
    while (waitpid(workers[w], &status, 0) < 0 && errno == EINTR) {
    }
    collect(static_cast<int>(w));
  }
}

}  // namespace vorn::crash
