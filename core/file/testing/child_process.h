#pragma once

// Runs a check in a forked child process, for what a test must not do to
// its own process: lower a limit, drop privileges, hold a lock that another
// process must see.

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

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

// Drops to the unprivileged account 4321 (group 4322) with no supplementary
// groups: call it in a child. False when that fails.
inline bool DropPrivileges() {
  return setgroups(0, nullptr) == 0 && setgid(4322) == 0 && setuid(4321) == 0;
}

// Makes every system call numbered in calls fail with the errno failure
// from now on, for the rest of the calling process: call it in a child.
// False when the filter cannot be installed.
inline bool FailCalls(std::initializer_list<int> calls, int failure) {
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  std::vector<sock_filter> filter;
  filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  const auto count = static_cast<unsigned char>(calls.size());
  unsigned char index = 0;
  for (const int call : calls) {
    // Matching jumps over the remaining tests and the allowing return.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call),
                              static_cast<unsigned char>(count - index), 0));
    ++index;
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(failure)));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Mounts a tmpfs of its own on the directory at path, seen only by the
// calling process, in new user and mount namespaces where it is root: call
// it in a child. False when the system allows no such namespaces.
inline bool MountPrivateTmpfs(const std::string& path) {
  const std::string uid = std::to_string(getuid());
  const std::string gid = std::to_string(getgid());
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return false;
  }
  const auto writeWhole = [](const char* file, const std::string& text) {
    const int descriptor = open(file, O_WRONLY | O_CLOEXEC);
    const bool written = descriptor != -1 &&
                         write(descriptor, text.data(), text.size()) ==
                             static_cast<ssize_t>(text.size());
    if (descriptor != -1) {
      close(descriptor);
    }
    return written;
  };
  return writeWhole("/proc/self/uid_map", "0 " + uid + " 1") &&
         writeWhole("/proc/self/setgroups", "deny") &&
         writeWhole("/proc/self/gid_map", "0 " + gid + " 1") &&
         mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0700") == 0;
}

}  // namespace FileTesting
