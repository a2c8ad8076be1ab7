#pragma once
// The process's soft limit on open files set just below its hard limit for a
// test, and put back on destruction.

#include <sys/resource.h>

struct TLoweredFileLimit {
  rlimit Before{};
  // False when the limit could not be read or lowered (a hard limit below 2
  // leaves no room); the test then skips.
  bool Lowered = false;

  TLoweredFileLimit() {
    if (getrlimit(RLIMIT_NOFILE, &Before) != 0 || Before.rlim_max < 2) return;
    rlimit lowered = Before;
    lowered.rlim_cur = Before.rlim_max - 1;
    Lowered = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~TLoweredFileLimit() { setrlimit(RLIMIT_NOFILE, &Before); }
  TLoweredFileLimit(const TLoweredFileLimit&) = delete;
  TLoweredFileLimit& operator=(const TLoweredFileLimit&) = delete;
};
