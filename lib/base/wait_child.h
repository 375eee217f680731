// Waiting for a child without every caller handling interrupted waits.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace vorn {

// waitpid(pid, status, 0), repeated while a signal interrupts it. The child's
// process id, or -1 with errno set (ECHILD: no such child, or it was reaped
// elsewhere).
[[nodiscard]] inline pid_t WaitChild(pid_t pid, int* status) {
  pid_t rc;
  do {
    rc = waitpid(pid, status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace vorn
