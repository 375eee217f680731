// The one family of outside-program runners behind VLIBCExec, VLIBCExecl,
// VLIBCPopen and the updater's commands. A program is run from an argument
// vector; the shell only runs a command line that a caller holds as one line.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vorn::proc {

// How a program run to its end ended.
struct Ended {
  enum class How {
    kNoChild,      // no child could be created (errno says why)
    kNotExecuted,  // the child could not execute the program (errno says why)
    kExited,       // `value` is its exit status
    kSignaled,     // `value` is the signal that ended it
    kNotWaited,    // its end could not be collected; `value` is the errno
                   // (ECHILD: collected elsewhere)
  };
  How how = How::kNoChild;
  int value = 0;
};

// The child's side of every runner: takes the credentials of the program
// file's owner when asked, executes szPath (no PATH search) with argv
// (argv[0] is the name the program sees; the vector ends with null) and ends
// the child with status cannotExecute when that fails.
[[noreturn]] void ExecInChild(const char* szPath, const char* const argv[], bool ownerCredentials,
                              int cannotExecute);

// Runs szPath with argv in a child forked with VLIBCProcFork(flags) (and
// VLIBC_EXEC_OWNER_CREDENTIALS: with the credentials of the program file's
// owner), and waits for it. SIGCHLD's SA_NOCLDWAIT is suspended meanwhile,
// so that the end can be collected. A program that cannot be executed ends
// the child with status cannotExecute; that it was not executed is told
// apart (kNotExecuted) unless flags close or detach the child's descriptors.
[[nodiscard]] Ended Run(const char* szPath, const char* const argv[], unsigned int flags, int cannotExecute);

// Runs szCommand with "/bin/sh -c", in the current directory with the
// caller's environment and descriptors, and waits for it. Returns the
// command's exit status (0 to 255); 128 plus the signal number when the shell
// was ended by a signal, so that a killed command never reads as a success;
// -1 when no shell could be started or waited for, or szCommand is null.
[[nodiscard]] int Shell(const char* szCommand);

// The word as one shell word that stands for exactly itself: wrapped in
// single quotes, each single quote inside written as '\''. Blanks, "$", "`",
// ";", quotes and line feeds lose their meaning to the shell.
[[nodiscard]] std::string ShellQuote(std::string_view word);

}  // namespace vorn::proc
