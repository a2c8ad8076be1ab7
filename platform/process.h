#pragma once
// Starting a program that outlives this process.

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Starts a program with a fixed argument vector (no shell) in a session of
// its own (setsid), in workDir, with standard input, output and error on
// /dev/null, no other descriptor of this process, an empty signal mask and
// the default signal actions; does not wait for it. Returns its process id,
// or -1 with the reason in errorText.
pid_t StartDetachedProgram(const std::vector<std::string>& argv, const std::string& workDir,
                           std::string& errorText);

}  // namespace platform
