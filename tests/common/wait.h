#pragma once
// The one bounded wait of the tests: polls a condition until it holds or the
// limit passes, and reports whether it held. Every poll loop of the tests and
// their helpers (the log and data-folder waits, a child's exit) goes through
// it.

#include <cstdint>
#include <functional>

// Checks the condition every few milliseconds for up to timeoutMs; the last
// check is made at the limit, so a condition met just in time counts.
bool WaitUntil(const std::function<bool()>& condition, uint32_t timeoutMs = 10000);
