// Serial scan latency: a code ending in CR written to the scanner's
// pseudo-terminal until the context's scan notification returns, over many
// codes. Prints p50, p95 and the worst; the aim is p95 under 5 ms, so the
// worker's own loop, not the 75 ms gap, must set the pace.
//
// Usage: bench_scan [codes]
// Meaningful only in a build without sanitizers (-DSANITIZE=OFF -DCMAKE_BUILD_TYPE=Release).

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "hardware/devicescanner.h"
#include "hardware/testutil_deviceconfig.h"
#include "hardware/testutil_serialdevice.h"

using namespace molvan;

int main(int argc, char** argv) {
  const int codes = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
  char folder[] = "/tmp/benchscanXXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string path = std::string(folder) + "/scanner";

  using TClock = std::chrono::steady_clock;
  std::mutex lock;  // guards delivered and arrivedAt
  std::condition_variable arrived;
  int delivered = 0;
  TClock::time_point arrivedAt;

  std::vector<double> latencies;
  {
    TPtyDevice device(path);
    TMolvanAppContext context;
    context.OnScan = [&](const std::string&, const std::string&) {
      std::lock_guard<std::mutex> guard(lock);
      ++delivered;
      arrivedAt = TClock::now();
      arrived.notify_all();
    };
    TSerialScannerThread scanner(Device("Bench", "scaner", "serial", {{"device", path}}), &context);
    context.AddDevice("Bench", &scanner);
    scanner.Start();
    if (!WaitUntil([&] { return scanner.Connected(); })) {
      std::fprintf(stderr, "the scanner did not open %s\n", path.c_str());
      return 1;
    }
    for (int i = 0; i < codes; ++i) {
      const std::string code = "48200000" + std::to_string(10000 + i) + "\r";
      const TClock::time_point sent = TClock::now();
      device.Write(code);
      std::unique_lock<std::mutex> guard(lock);
      if (!arrived.wait_for(guard, std::chrono::seconds(2), [&] { return delivered == i + 1; })) {
        std::fprintf(stderr, "code %d was not delivered within 2 s\n", i);
        return 1;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(arrivedAt - sent).count());
    }
    scanner.Stop();
  }
  rmdir(folder);

  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))]; };
  std::printf("codes: %d\n", codes);
  std::printf("p50: %.3f ms\n", at(0.50));
  std::printf("p95: %.3f ms\n", at(0.95));
  std::printf("max: %.3f ms\n", latencies.back());
  std::printf("aim p95 < 5 ms: %s\n", at(0.95) < 5.0 ? "met" : "missed");
  return 0;
}
