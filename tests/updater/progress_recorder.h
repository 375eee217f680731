// Every record written to the progress file, in order, while a child process
// runs: the file is rewritten in place many times a second, so reading it
// afterwards shows only the last record.
//
// Each writer opens the file once per record. A fanotify open-permission mark
// holds every such open until the recorder has read the file, which then
// holds the record of the previous open; the last record is read once the
// child has ended. Use inside the appliance sandbox (it needs root and marks
// the sandbox's own "/tmp/update.progress"), from a process other than the
// writer.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vorn::test {

inline constexpr char kProgressFile[] = "/tmp/update.progress";

struct RecordedRun {
  int status = -1;                   // exit status, 128 + n after signal n
  std::vector<std::string> records;  // "P:60", ... without the filler
  std::string error;                 // why the recording could not be made
};

// The record at the start of a progress file's content: up to the second ":".
inline std::string ProgressRecord(const std::string& content) {
  const size_t first = content.find(':');
  if (first == std::string::npos) return content;
  const size_t second = content.find(':', first + 1);
  return content.substr(0, second);
}

inline std::string ReadWhole(int fd) {
  std::string text;
  char chunk[256];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(fd, chunk, sizeof chunk, at)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// Runs body in a forked child (its return value is the child's exit status)
// and records the progress records it and its own children write.
inline RecordedRun RecordProgress(const std::function<int()>& body) {
  RecordedRun run;
  {
    const int fd = open(kProgressFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      run.error = "cannot create the progress file";
      return run;
    }
    close(fd);
  }
  const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  if (fan < 0 || fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, kProgressFile) != 0) {
    run.error = "fanotify: " + std::string(std::strerror(errno));
    if (fan >= 0) close(fan);
    return run;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    run.error = "fork failed";
    close(fan);
    return run;
  }
  if (pid == 0) _exit(body());

  std::vector<std::string> contents;
  int status = 0;
  bool ended = false;
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    pollfd ready{fan, POLLIN, 0};
    (void)poll(&ready, 1, ended ? 0 : 100);
    const ssize_t n = read(fan, buffer, sizeof buffer);
    if (n > 0) {
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      ssize_t left = n;
      while (FAN_EVENT_OK(event, left)) {
        if (event->fd >= 0) {
          if ((event->mask & FAN_OPEN_PERM) != 0) {
            contents.push_back(ReadWhole(event->fd));
            // An open left unanswered blocks the writer for good.
            const fanotify_response answer{event->fd, FAN_ALLOW};
            if (write(fan, &answer, sizeof answer) != sizeof answer && run.error.empty()) {
              run.error = "fanotify: cannot allow an open: " + std::string(std::strerror(errno));
            }
          }
          close(event->fd);
        }
        event = FAN_EVENT_NEXT(event, left);
      }
      continue;
    }
    if (ended) break;
    if (waitpid(pid, &status, WNOHANG) == pid) ended = true;
  }
  close(fan);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  // Each open shows the record of the open before it; the first one shows
  // what the file held before the run.
  const int fd = open(kProgressFile, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    contents.push_back(ReadWhole(fd));
    close(fd);
  }
  for (size_t i = 1; i < contents.size(); ++i) run.records.push_back(ProgressRecord(contents[i]));
  return run;
}

// Runs a program in a forked child with argv and env, in cwd.
inline RecordedRun RecordProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 const std::string& cwd) {
  return RecordProgress([&] {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const std::string& var : env) vars.push_back(const_cast<char*>(var.c_str()));
    vars.push_back(nullptr);
    if (chdir(cwd.c_str()) != 0) return 126;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
    }
    execve(args[0], args.data(), vars.data());
    return 127;
  });
}

}  // namespace vorn::test
