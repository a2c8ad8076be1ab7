/*
 * Test helpers that start a program as a child with posix_spawn, read its piped output, wait for
 * its exit within a time limit and check its log text. RunToExit calls Spawn, then ReadAll, then
 * WaitExit. Output is read to end of file before the wait, so a child that writes more than a pipe
 * holds is never blocked while the parent waits. TProgramCopy puts a copy of a program in a
 * temporary folder of its own, optionally with "Logs" blocked.
 */
#include "common/childprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/wait.h"
#include "platform/folders.h"

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int* outFd,
            int* errFd) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  // Both pipe ends are close-on-exec; the copies made by dup2 onto stdout and stderr lose that
  // flag, so the child keeps only those.
  if ((outFd && pipe2(outPipe, O_CLOEXEC) != 0) || (errFd && pipe2(errPipe, O_CLOEXEC) != 0)) {
    // Only the out pipe can hold descriptors here: the error pipe is made second, so when it fails
    // it stays at -1.
    for (int fd : {outPipe[0], outPipe[1]})
      if (fd >= 0) close(fd);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input gets end of file at once.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outFd) posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  if (errFd) posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t pid = -1;
  // argv[0] is used as a path with no PATH search, and envp replaces the whole environment.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (outFd) {
    // The parent closes its write end, so ReadAll reaches end of file once the child closes its
    // own.
    close(outPipe[1]);
    *outFd = outPipe[0];
  }
  if (errFd) {
    close(errPipe[1]);
    *errFd = errPipe[0];
  }
  return rc == 0 ? pid : -1;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

int WaitExit(pid_t pid, int timeoutMs) {
  int status = 0;
  // Polls with WNOHANG until the limit. A child ended by a signal gives -1.
  if (WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, static_cast<uint32_t>(timeoutMs)))
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  kill(pid, SIGKILL);
  // The blocking wait reaps the killed child, so it leaves no zombie.
  waitpid(pid, &status, 0);
  return -1;
}

::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t pos = 0;
  for (const auto& line : lines) {
    const size_t at = text.find(line, pos);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "missing or out of order: " << line;
    // The next search starts after this match, so text "ab" with lines {"a", "a"} fails on the
    // second "a".
    pos = at + line.size();
  }
  return ::testing::AssertionSuccess();
}

std::string ArgumentsName(const std::vector<std::string>& args) {
  std::string name;
  for (const auto& arg : args)
    for (char ch : arg)
      if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
  return name;
}

TProgramRun RunToExit(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  TProgramRun run;
  int out = -1;
  const pid_t pid = Spawn(args, env, &out);
  if (pid <= 0) return run;
  run.Output = ReadAll(out);
  run.ExitCode = WaitExit(pid);
  return run;
}

TProgramCopy::TProgramCopy(const std::string& program, bool blockLogFolder)
    : path_(dir_.File(std::filesystem::path(program).filename())) {
  std::error_code error;
  // With the error_code overload a failed copy does not throw; the failure only shows when the
  // copy is run.
  std::filesystem::copy_file(program, path_, error);
  if (blockLogFolder) platform::WriteFileAtomic(dir_.File("Logs"), "not a folder\n");
}
