#pragma once
// The one "wait until listening" of the tests that start an API thread.

#include <cstdint>

class TBaseApiThread;

// Waits up to timeoutMs until the thread listens or has ended; returns its
// port, 0 when it never listened.
int WaitUntilListening(const TBaseApiThread& api, uint32_t timeoutMs = 10000);
