// Running external programs without a shell: a fork with a configurable
// clean-up of the child, a runner that waits for a program's exit status, a
// pipe runner that connects a program's output or input to a stream, and small
// I/O helpers that retry calls interrupted by a signal.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "api.h"

// Fork flags: what the new child does before VLIBCProcFork returns 0 in it.
// Unknown bits are ignored.
#define VLIBC_FORK_NULL_STDIO 0x001u      // stdin/out/err on "/dev/null"
#define VLIBC_FORK_RELEASE_LOCKS 0x002u   // close the thread's lock files
#define VLIBC_FORK_CLOSE_FDS 0x004u       // as 0x002, and close fds 3 and up
#define VLIBC_FORK_CLEAR_ENV 0x008u       // keep only PATH in the environment
#define VLIBC_FORK_CHDIR_ROOT 0x010u      // working directory "/"
#define VLIBC_FORK_SETSID 0x020u          // start a new session
#define VLIBC_FORK_DETACH 0x040u          // fork again; the grandchild goes on
#define VLIBC_FORK_RESET_PRIORITY 0x080u  // nice value 0
// Program runner only: take the credentials of the program file's owner.
#define VLIBC_EXEC_OWNER_CREDENTIALS 0x100u

VORN_BEGIN_DECLS

// Flushes every output stream, forks and cleans up the child as flags ask, in
// the order priority, environment, lock files, standard I/O, descriptors,
// detach, session, working directory.
// Returns, in the parent, the child's process id; with VLIBC_FORK_DETACH, 1
// when the intermediate child ended with status 0 (or was already reaped) and
// -1 otherwise; -1 with VLIBC_ERR_FORK when no child could be created. Returns
// 0 in the child (the grandchild with VLIBC_FORK_DETACH).
VORN_NODISCARD VORN_API int VLIBCProcFork(unsigned int flags);

// A plain fork (streams are not flushed) whose child has "/dev/null" as
// standard input, output and error. The child's process id in the parent, 0 in
// the child; -1 when the fork fails, logged but without setting the record.
VORN_NODISCARD VORN_API int VLIBCProcForkCloseIO(void);

// Runs szPath (no PATH search) with the arguments up to the first null,
// szPath itself being argument 0, in a child forked with flags, and waits for
// it. SIGCHLD's SA_NOCLDWAIT is suspended for the call so that the status can
// be collected. Returns the exit status (0 to 255; 255 when the program cannot
// be executed), 0 when the child was reaped elsewhere, or -1 with
// VLIBC_ERR_EXEC when no child could be created, it was ended by a signal or
// it could not be waited for.
VORN_NODISCARD VORN_API int VLIBCExecl(const char* szPath, unsigned int flags, ...) __attribute__((sentinel));

// VLIBCExecl with the flags 0x0BB and up to four arguments; the first null one
// ends the list.
VORN_NODISCARD VORN_API int VLIBCExec(const char* szPath, const char* szArg1, const char* szArg2,
                                      const char* szArg3, const char* szArg4);

// Starts szPath with the argument vector argv (argv[0] is the name the program
// sees, the vector ends with null) and returns a stream on a pipe to it.
// szMode holds exactly one of 'r' (read the program's standard output) and 'w'
// (write its standard input), and optionally 'B' (with 'r': standard error
// too), 'E' (with 'r': standard error only, output to "/dev/null"), 'e' (the
// stream's descriptor stays close-on-exec) and 'p' (the child takes the
// credentials of the program file's owner). Standard descriptors the pipe
// does not take are "/dev/null". A program that cannot be executed ends with
// status 127. Returns null with VLIBC_ERR_PARAM (bad argument or mode),
// VLIBC_ERR_SYSCALL (no pipe), VLIBC_ERR_OUT_OF_MEMORY, VLIBC_ERR_OPEN (no
// stream) or VLIBC_ERR_FORK. Close the stream with VLIBCPclose only.
VORN_NODISCARD VORN_API FILE* VLIBCPopenArgv(const char* szPath, const char* szMode,
                                             const char* const argv[]);

// VLIBCPopenArgv with the vector szPath, the arguments up to the first null.
VORN_NODISCARD VORN_API FILE* VLIBCPopen(const char* szPath, const char* szMode, ...)
    __attribute__((sentinel));

// Closes a stream of the pipe runner and waits for its program. Returns the
// raw wait status (exit status in bits 8 to 15), 0 when the child was reaped
// elsewhere, -1 with VLIBC_ERR_PARAM (null stream) or VLIBC_ERR_WAIT (a stream
// the pipe runner did not open, or the wait failed).
VORN_NODISCARD VORN_API int VLIBCPclose(FILE* pStream);

// fgets into szBuf (cbBuf bytes), retried up to three times in all when a
// signal interrupts the read. Returns szBuf, or null at the end of the input,
// on a read error, or with VLIBC_ERR_PARAM (cbBuf < 1 or a null pointer).
// errno is as the caller left it.
VORN_NODISCARD VORN_API char* VLIBCProcFgets(char* szBuf, int cbBuf, FILE* pStream);

// One write of cbData bytes to fd, retried up to three times in all when a
// signal interrupts it. Returns the bytes written (possibly fewer than cbData)
// or -1, also with VLIBC_ERR_PARAM (fd < 0, null pData, cbData 0). errno is as
// the caller left it.
VORN_NODISCARD VORN_API ssize_t VLIBCProcWrite(int fd, const void* pData, size_t cbData);

// 1 when the process exists (signal 0 can be sent to it or is refused for lack
// of permission), else 0.
VORN_NODISCARD VORN_API int VLIBCProcAlive(pid_t pid);

// The decimal number at the start of the file szPath; 0 when it holds no
// number; 0xFFFFFFFF when szPath is null or the file cannot be opened.
VORN_NODISCARD VORN_API uint32_t VLIBCPidFileRead(const char* szPath);

VORN_END_DECLS
