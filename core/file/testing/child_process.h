#pragma once

// Runs a check in a forked child process, for what a test must not do to
// its own process: lower a limit, drop privileges, hold a lock that another
// process must see.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace FileTesting {

// Runs check in a child and returns its exit code: the result of check
// (by convention the number of the first step that failed, or 0), 200 plus
// the signal when a signal ended the child, or -1 when no child could be
// made. The child ends within 30 seconds, whatever check does.
inline int RunInChild(const std::function<int()>& check) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    _exit(check());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

}  // namespace FileTesting
