/*
 * Forks a child that drops to the nobody user and group, runs act, signals readiness by writing
 * one byte on a pipe, then sleeps until killed; the parent waits up to 10 s for that byte. Nothing
 * is forked unless the process is root and nobody exists, which leaves Ready false.
 */
#include "common/otheruser.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

TOtherUser::TOtherUser(const std::function<void()>& act) {
  const passwd* nobody = getpwnam("nobody");
  if (!nobody || geteuid() != 0) return;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // Supplementary groups and the group are dropped before setuid, because after it the child
    // could no longer change them.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
    act();
    if (write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  // The parent closes its write end so that its read sees end of file if the child exits without
  // writing.
  close(ready[1]);
  if (pid_ > 0) {
    pollfd wait{ready[0], POLLIN, 0};
    char byte = 0;
    ready_ = poll(&wait, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
  }
  close(ready[0]);
}

TOtherUser::~TOtherUser() {
  if (pid_ <= 0) return;
  // SIGKILL ends the child parked in pause, and waitpid reaps it.
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}
