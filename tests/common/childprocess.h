#pragma once
// Running a program of ours as a child process in the process tests, and
// reading back what it logged.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/files.h"

// Starts the program (args[0] is its path) with exactly the given environment
// and standard input on /dev/null; with outFd (errFd), its standard output
// (error) goes to a pipe whose reading end is stored there. Returns the pid,
// -1 on failure.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int* outFd = nullptr,
            int* errFd = nullptr);
// Reads a descriptor to its end and closes it.
std::string ReadAll(int fd);
// The exit code, or -1 when the process had to be killed after timeoutMs.
int WaitExit(pid_t pid, int timeoutMs = 30000);
// A program run to its end: what it printed and its exit code (-1 when it
// could not be started or had to be killed).
struct TProgramRun {
  std::string Output;
  int ExitCode = -1;
};
TProgramRun RunToExit(const std::vector<std::string>& args, const std::vector<std::string>& env);
// A test name made of the arguments' letters and digits ("--run", "-v" -> "runv").
std::string ArgumentsName(const std::vector<std::string>& args);
// The lines, in order, each found after the one before.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& lines);

// A copy of a program in a fresh folder of its own, so that what it makes
// beside itself (the log folder "Logs" it falls back on) stays in the test's
// folder. With blockLogFolder, "Logs" there is a file: no log folder can be
// made beside the program.
class TProgramCopy {
 public:
  TProgramCopy(const std::string& program, bool blockLogFolder);
  const std::string& Path() const { return path_; }
  // The text of "Logs/<name>" beside the copy; "<missing>" when there is none.
  std::string LogText(const std::string& name) const { return FileText(dir_.File("Logs/" + name)); }

 private:
  TTempDir dir_;
  std::string path_;
};
