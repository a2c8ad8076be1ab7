/*
 * Polls the condition every 5 ms until it holds or the deadline passes, then checks it once more
 * at the deadline.
 */
#include "common/wait.h"

#include <chrono>
#include <thread>

bool WaitUntil(const std::function<bool()>& condition, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
