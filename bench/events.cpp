// Event socket: 64 clients connected; scans typed into a pseudo-terminal
// serial scanner delivered to the client holding the scan rights, and status
// changes broadcast to all. Prints scan delivery p50/p95/max (from the write
// into the terminal to the line at the client), and per status change the
// fan-out (first to last client) and the change-to-last-client time; then the
// resident size of an idle molvan process with four devices.
//
// Usage: bench_events [scans] [status changes] [molvan executable]
// Meaningful only in a build without sanitizers (-DSANITIZE=OFF -DCMAKE_BUILD_TYPE=Release).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logcapture.h"
#include "common/rawhttp.h"
#include "framework/logger.h"
#include "hardware/devicescanner.h"
#include "hardware/eventsocket.h"
#include "hardware/molvanconfig.h"
#include "hardware/molvancontext.h"
#include "hardware/testutil_molvanservice.h"
#include "hardware/testutil_serialdevice.h"
#include "platform/tcpsocket.h"

using namespace molvan;

namespace {

// The molvan program built beside the benchmark.
const char* kDefaultMolvan = MOLVAN_PATH;

using TClock = std::chrono::steady_clock;

// Fractional milliseconds: a delivery under a millisecond keeps its fraction instead of being cut
// to 0.
double Ms(TClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One event socket client on its own thread: answers pings, records when
// each line arrived.
class TBenchClient {
 public:
  // The reader thread starts in the body, after every member (Lock and Seen included) has been
  // built, so Run never touches an unbuilt member.
  explicit TBenchClient(int port) : Stream(platform::TTcpStream::Connect("127.0.0.1", port)) {
    Reader = std::thread([this] { Run(); });
  }
  // Stop is set before Wake so that the reader, once its wait returns, sees it at the loop test
  // and leaves; join then waits for Run to finish.
  ~TBenchClient() {
    Stop = true;
    Stream->Wake();
    Reader.join();
  }
  void Send(const std::string& line) { Stream->SendAll(line + "\r\n"); }
  // Waits up to timeoutMs for a line containing the text; its arrival time.
  bool WaitFor(const std::string& text, TClock::time_point& at, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> guard(Lock);
    // Returns true at once if the line came before the call. Seen is never cleared, so a key keeps
    // the time it first arrived. Returns false after timeoutMs with at unchanged.
    return Arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
      auto it = Seen.find(text);
      if (it == Seen.end()) return false;
      at = it->second;
      return true;
    });
  }

 private:
  void Run() {
    std::string buffer;
    while (!Stop) {
      // The 500 ms wait bounds how long the loop goes without checking Stop; a timeout or wake
      // just loops.
      if (Stream->WaitReadable(500) != platform::TTcpStream::TWait::twReadable) continue;
      try {
        // A zero-byte read (peer closed) or any exception from the read ends the reader for good;
        // after that, each later WaitFor for a new key times out.
        if (Stream->ReadSome(buffer, 1 << 16) == 0) return;
      } catch (const std::exception&) {
        return;
      }
      // One timestamp per read, taken before parsing, so every line from the same read shares it
      // and parsing time is not measured.
      const auto now = TClock::now();
      size_t end;
      while ((end = buffer.find("\r\n")) != std::string::npos) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        // Pings get an answer and are never recorded, so they cannot match a waited-for key.
        if (line == "{\"type\":\"ping\"}") {
          Send("x");
          continue;
        }
        // The key: a scan's code or a status change's message.
        std::string key = line;
        // A line with neither marker keys on its whole text, as the ack does. With a marker the
        // key runs to the next quote: "\"statusMessage\" : \"change 12\"" gives "12".
        for (const std::string marker : {"\"data\" : \"", "\"statusMessage\" : \"change "}) {
          const size_t at = line.find(marker);
          if (at == std::string::npos) continue;
          const size_t from = at + marker.size();
          key = line.substr(from, line.find('"', from) - from);
        }
        // emplace does not overwrite an existing key, so a repeated line keeps its first arrival
        // time.
        std::lock_guard<std::mutex> guard(Lock);
        Seen.emplace(key, now);
        Arrived.notify_all();
      }
    }
  }

  std::unique_ptr<platform::TTcpStream> Stream;
  std::atomic<bool> Stop{false};
  std::mutex Lock;  // guards Seen
  std::condition_variable Arrived;
  std::map<std::string, TClock::time_point> Seen;
  std::thread Reader;
};

// Takes the values by copy because it sorts them. Percentile index is floor(q*n), clamped to the
// last element: for n=1000, p50 is element 500 and p95 element 950; for n=1 every figure is the
// one sample.
void PrintFigures(const char* what, std::vector<double> values) {
  if (values.empty()) {
    std::printf("%s: no samples\n", what);
    return;
  }
  std::sort(values.begin(), values.end());
  auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))]; };
  std::printf("%s: n=%zu p50=%.2f ms p95=%.2f ms max=%.2f ms\n", what, values.size(), at(0.50), at(0.95),
              values.back());
}

void MeasureEvents(int scans, int changes) {
  TTempDir dir;
  TLogCapture log;  // the log goes to a temporary folder, as a service's would go to its own
  // The config instance is installed before the context, scanner and server are built, and removed
  // only after all have stopped.
  auto config = TBaseConfig::Create<TMolvanConfig>("bench.yaml");
  config->Whitelist = "127.0.0.1";
  SetConfigInstance(std::move(config));

  TMolvanAppContext context;
  TEventForwarder forwarder;
  context.OnChange = [&](TSharedAppContext* s) { forwarder.StatusChanged(s); };
  context.OnScan = [&](const std::string& d, const std::string& c) { forwarder.Scan(d, c); };
  TPtyDevice pty(dir.File("scanner"));
  TSerialScannerThread scanner(Device("Scanner", "scaner", "serial", {{"device", pty.Path()}}), &context);
  context.AddDevice("Scanner", &scanner);
  scanner.Start();
  // Port 0 lets the system pick a free port; BoundPort stays 0 until the server has bound.
  TEventSocketServer server(&context, "127.0.0.1", 0, true, 4);
  server.Start();
  forwarder.Attach(&server);
  while (server.BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Waits for the scanner's open message so the first scan is not written before the serial device
  // is read.
  log.WaitFor("Opened serial device", 5000);

  std::vector<std::unique_ptr<TBenchClient>> clients;
  for (int i = 0; i < 64; ++i) clients.push_back(std::make_unique<TBenchClient>(server.BoundPort()));
  while (server.ClientCount() < 64) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Client 0 sends act and waits for the ack before any scan; it is the only client the scans are
  // timed at.
  clients[0]->Send("{\"type\":\"act\"}");
  TClock::time_point at;
  clients[0]->WaitFor("{\"type\":\"ack\"}", at);
  std::printf("64 clients connected\n");

  std::vector<double> delivery;
  for (int i = 0; i < scans; ++i) {
    char code[32];
    // "48200" plus i zero-padded to eight digits: i=7 gives "4820000000007". Each code is
    // distinct, so no Seen key repeats.
    std::snprintf(code, sizeof code, "48200%08d", i);
    const auto start = TClock::now();
    pty.Write(std::string(code) + "\r");
    // A scan not seen within 5 s is left out; n in the printout shows how many arrived.
    if (clients[0]->WaitFor(code, at)) delivery.push_back(Ms(at - start));
  }
  PrintFigures("scan delivery", delivery);

  std::vector<double> fanout, toLast;
  for (int i = 0; i < changes; ++i) {
    const std::string key = std::to_string(i);
    const auto start = TClock::now();
    // Alternates stOK and stWarning so consecutive calls differ in status as well as message; the
    // message "change 12" reaches the clients as key "12".
    context.SetWorkerStatus("Bench", i % 2 ? stOK : stWarning, "change " + key);
    // Sentinels: the first client's time replaces both.
    TClock::time_point first = TClock::time_point::max(), last = TClock::time_point::min();
    bool all = true;
    for (auto& client : clients) {
      if (!client->WaitFor(key, at)) {
        all = false;
        break;
      }
      first = std::min(first, at);
      last = std::max(last, at);
    }
    // A change that misses any client is dropped entirely; each miss can cost up to 5 s of
    // waiting.
    if (!all) continue;
    fanout.push_back(Ms(last - first));
    toLast.push_back(Ms(last - start));
  }
  PrintFigures("broadcast fan-out (first to last of 64 clients)", fanout);
  PrintFigures("status change to last client (includes the server's pass of up to 100 ms)", toLast);

  // Clients close first, and the forwarder detaches before the server ends, so no callback reaches
  // a stopping server.
  clients.clear();
  forwarder.Detach();
  server.Terminate();
  server.WaitFor();
  scanner.Stop();
  SetConfigInstance(nullptr);
}

// VmRSS of a process in kB; 0 when unreadable.
long ResidentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void MeasureIdleMolvan(const std::string& molvan) {
  // An empty path skips the idle measurement.
  if (molvan.empty()) return;
  TTempDir dir;
  TPtyDevice scanner(dir.File("scanner"));
  TPtyDevice scale(dir.File("scale"));
  TFakeScale fakeScale(scale, 1, {{"@B\r  01.250"}});
  const std::string conf = dir.File("data/Norvel/Conf");
  // The paths are single-quoted for the shell; mkdir -p creates the data/Norvel/Conf chain in one
  // call.
  std::system(("mkdir -p '" + conf + "' '" + dir.File("receipts") + "'").c_str());
  std::ofstream(conf + "/molvan.yaml") << "main:\n  port: " << FindFreePort()
                                       << "\n  whitelist: '127.0.0.1'\n  logfile: 'molvan.log'\n"
                                       << "  event_socket_port: " << FindFreePort() << "\ndevices:\n"
                                       << "  - name: Receipts\n    type: printer\n    subtype: dummy\n"
                                       << "    target_dir: '" << dir.File("receipts") << "'\n"
                                       << "  - name: Scanner\n    type: scaner\n    subtype: serial\n"
                                       << "    device: '" << scanner.Path() << "'\n"
                                       << "  - name: Scale\n    type: scales\n    model: DigiDS\n"
                                       << "    device: '" << scale.Path() << "'\n"
                                       << "  - name: Far\n    type: printer\n    subtype: redirect\n"
                                       << "    redirect_url: 'http://10.0.0.5:4601'\n";
  // molvan finds its Conf folder under ProgramData, so this points it at the temporary
  // configuration written above.
  const std::string programData = "ProgramData=" + dir.File("data");
  char* childArgv[] = {const_cast<char*>(molvan.c_str()), const_cast<char*>("--run"), nullptr};
  char* childEnv[] = {const_cast<char*>(programData.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, molvan.c_str(), nullptr, nullptr, childArgv, childEnv) != 0) {
    std::printf("idle molvan: cannot start %s\n", molvan.c_str());
    return;
  }
  // Five seconds for the devices to open and the process to settle before its resident size is
  // read.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("idle molvan with four devices: %ld kB resident\n", ResidentKb(pid));
  // The child is stopped and reaped before TTempDir removes its folder.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for non-numeric text, which runs no scans and prints "no samples".
  const int scans = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::string molvan = argc > 3 ? argv[3] : kDefaultMolvan;
  MeasureEvents(scans, changes);
  MeasureIdleMolvan(molvan);
  return 0;
}
