#pragma once
// This process's identity and limits, and starting a program that outlives it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The process id of this process.
int CurrentProcessId();

// Ends the process at once with the exit code: no destructor and no atexit
// handler runs (a library's may wait on a thread that will never return).
[[noreturn]] void ExitProcessNow(int code);

// Raises this process's soft limit on open files to its hard limit, so that
// the HTTP server's caps on connections fit beside the devices, databases and
// logs. Returns the soft limit then (0 when it cannot be read).
uint64_t RaiseOpenFileLimit();

// Has the allocator map every block of 128 KiB or more on its own and give
// it back to the system when it is freed, for the whole process: the HTTP
// server's request bodies come and go by the megabyte on many threads, and
// freed into the threads' heaps they would keep the process's resident
// memory at their highest for good.
void ReturnLargeBlocksToSystem();

// This computer's node name (uname -n); empty when it cannot be read.
std::string NodeName();

// Starts a program with a fixed argument vector (no shell) in a session of
// its own (setsid), in workDir, with standard input, output and error on
// /dev/null, no other descriptor of this process, an empty signal mask and
// the default signal actions; does not wait for it. Returns its process id,
// or -1 with the reason in errorText.
pid_t StartDetachedProgram(const std::vector<std::string>& argv, const std::string& workDir,
                           std::string& errorText);

}  // namespace platform
