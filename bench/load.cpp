// molvan's API at a busy till: the answer time of GET "/api/status" (and of a
// print job) from 127.0.0.1 while 100 weight readings wait on a silent scale,
// 40 fiscal documents wait on a silent fiscal server and 64 kept-alive
// connections sit idle, against the same with no load; and what a connection
// thread costs the process (resident size per thread, from the growth under
// the load).
//
// Usage: bench_load [molvan executable] [samples]
// Meaningful only in a build without sanitizers (-DSANITIZE=OFF -DCMAKE_BUILD_TYPE=Release).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hardware/testutil_tillload.h"
#include "platform/threads.h"

using namespace molvan;

namespace {

// The molvan program built beside the benchmark.
const char* kDefaultMolvan = MOLVAN_PATH;

using TClock = std::chrono::steady_clock;

void PrintFigures(const char* what, std::vector<double> values, int failed) {
  if (values.empty()) {
    std::printf("%s: no answers (%d failed)\n", what, failed);
    return;
  }
  std::sort(values.begin(), values.end());
  auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))]; };
  std::printf("%s: n=%zu p50=%.2f ms p95=%.2f ms max=%.2f ms, not 200: %d\n", what, values.size(), at(0.50),
              at(0.95), values.back(), failed);
}

// Answer times of the request, sent samples times one after the other.
void Measure(const char* what, int samples, const std::function<TRawResponse()>& call) {
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < samples; ++i) {
    const auto start = TClock::now();
    const TRawResponse response = call();
    const double ms = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
    if (response.Status == 200)
      times.push_back(ms);
    else
      ++failed;
  }
  PrintFigures(what, times, failed);
}

void PrintGrowth(const char* what, long kbBefore, int threadsBefore, long kbAfter, int threadsAfter) {
  const int threads = threadsAfter - threadsBefore;
  std::printf("%s: +%d threads, +%ld kB resident (%.1f kB per thread)\n", what, threads, kbAfter - kbBefore,
              threads > 0 ? static_cast<double>(kbAfter - kbBefore) / threads : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string molvan = argc > 1 && argv[1][0] ? argv[1] : kDefaultMolvan;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 20;
  if (molvan.empty() || !std::filesystem::exists(molvan)) {
    std::fprintf(stderr, "molvan executable not found: '%s'\n", molvan.c_str());
    return 1;
  }
#if defined(__SANITIZE_ADDRESS__)
  std::printf("note: built with AddressSanitizer; the figures say little\n");
#endif
  signal(SIGPIPE, SIG_IGN);

  TTillUnderLoad till;
  if (!till.Start(molvan)) {
    std::fprintf(stderr, "molvan did not start:\n%s", till.LogText().c_str());
    return 1;
  }
  std::printf("connection thread stack: %zu KiB reserved\n", platform::kThreadStackSize / 1024);
  Measure("status, no load", samples, [&] { return till.Status(); });

  const long idleKb = till.ResidentKb();
  const int idleThreads = till.Threads();
  const bool pending = till.SendPendingRequests(100, 40);
  const long pendingKb = till.ResidentKb();
  const int pendingThreads = till.Threads();
  const int kept = till.OpenIdleConnections(64);
  const long loadKb = till.ResidentKb();
  const int loadThreads = till.Threads();
  std::printf("load: 100 weight readings and 40 documents pending%s, %d of 64 idle kept-alive connections\n",
              pending ? "" : " (not all taken on)", kept);

  // The idle connections are closed after the keep-alive time (5 s): measure at once.
  Measure("status under load", samples, [&] { return till.Status(); });
  Measure("print job under load", std::max(1, samples / 4), [&] { return till.Print(); });

  PrintGrowth("100 readings and 40 documents in progress", idleKb, idleThreads, pendingKb, pendingThreads);
  PrintGrowth("64 idle kept-alive connections", pendingKb, pendingThreads, loadKb, loadThreads);
  std::printf("molvan under load: %ld kB resident, %d threads\n", loadKb, loadThreads);
  return 0;
}
