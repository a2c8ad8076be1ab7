/*
 * Runs the program as a child process against a temporary data folder, a pseudo-terminal scale and
 * a scripted fiscal server, then loads its API with connections that stay open. Start writes the
 * configuration, the token file and the environment, spawns the process, and waits for the status
 * route and the fiscal initialisation log line. SendPendingRequests and OpenIdleConnections keep
 * each socket they open in connections_ until destruction. Status, Print, ResidentKb and Threads
 * observe the running process through port_ and pid_, which Start sets, so Start must come first.
 */
#include "hardware/testutil_tillload.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/childprocess.h"
#include "common/loopback.h"
#include "common/wait.h"
#include "hardware/testutil_standin.h"
#include "platform/base64.h"

namespace molvan {

namespace {

// Start writes this token name into the token file and every request sends it, so the two must
// match.
const char kWorkerKey[] = "till-worker";

// A value of /proc/<pid>/status ("VmRSS:", "Threads:"); 0 when unreadable.
long ProcessStatusValue(pid_t pid, const std::string& name) {
  // std::stol skips the blanks after the field name and stops at the unit, so a line "VmRSS:
  // 1234 kB" gives 1234. An unreadable file, such as one for pid -1 before Start, leaves the loop
  // with nothing to read.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  return 0;
}

bool SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL stops a peer that has closed from raising SIGPIPE. A partial send loops for the
    // rest, and an error or a zero-byte send returns false.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

int Occurrences(const std::string& text, const std::string& fragment) {
  int count = 0;
  // Each search starts one past the previous hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

// A request that keeps its connection open ("Connection: close" left out).
std::string KeptAliveRequest(const std::string& method, const std::string& target, const std::string& body = "") {
  std::string text = RequestText(method, target, kWorkerKey, "", body);
  const std::string close = "Connection: close\r\n";
  // Relies on the request text containing the header. Without it the server keeps the connection
  // open for a further request.
  text.erase(text.find(close), close.size());
  return text;
}

}  // namespace

// The scale's pseudo-terminal sits inside the data folder. With the fiscal server's default
// reaction set to silent, document requests stay pending.
TTillUnderLoad::TTillUnderLoad() : folder_("molvan"), scale_(folder_.File("scale")) {
  fiscal_.SetDefault(TScriptedReaction::Silent());
}

TTillUnderLoad::~TTillUnderLoad() {
  if (pid_ > 0) {
    // The process is killed first and reaped with waitpid, so no zombie remains. The held sockets
    // close only after it is gone.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  connections_.clear();
}

bool TTillUnderLoad::Start(const std::string& molvan) {
  // The port is chosen before the configuration is written, because the configuration names it.
  port_ = FindFreePort();
  const std::string receipts = folder_.File("receipts");
  std::filesystem::create_directories(receipts);
  std::ofstream(folder_.File("key.dat")) << "secret";
  // Long time limits: the readings and documents stay pending while the
  // caller measures.
  folder_.WriteConfig("main:\n  port: " + std::to_string(port_) +
                      "\n  whitelist: '127.0.0.1'\n  logfile: 'molvan.log'\n  event_socket: false\n"
                      "devices:\n"
                      "  - name: 'Scale'\n    type: 'scales'\n    subtype: 'serial'\n    model: 'DigiDS'\n"
                      "    device: '" + scale_.Path() + "'\n    timeout: '60000'\n"
                      "  - name: 'Fiscal'\n    type: 'prro'\n    subtype: 'eusign'\n"
                      "    key_path: '" + folder_.File("key.dat") + "'\n    key_password: 'secret'\n"
                      "    lib_path: '" + TStandIn::Folder() + "'\n    certs_path: '" + folder_.File("certs/") +
                      "'\n    timeout_ms: '60000'\n    http_retries: '0'\n"
                      "  - name: 'Till'\n    type: 'printer'\n    subtype: 'dummy'\n"
                      "    target_dir: '" + receipts + "'\n");
  const std::string tokens = folder_.DataDir() + "/Norvel/Conf/molvan.json";
  std::ofstream(tokens) << "{ \"tokens\" : { \"" << kWorkerKey
                        << "\" : { \"role\" : \"worker\", \"description\" : \"till\", "
                           "\"created\" : \"01.01.2026\", \"expires\" : 0 } } }\r\n";
  chmod(tokens.c_str(), 0600);

  std::vector<std::string> env = folder_.Environment();
  // Directs the registrar's HTTP traffic to the scripted server's /fs path.
  env.push_back("MOLVAN_FISCAL_BASE_URL=" + fiscal_.BaseUrl() + "/fs");
  pid_ = Spawn({molvan, "--run"}, env);
  // A failed spawn returns before any wait, and the destructor then skips the kill because pid_ is
  // not positive.
  if (pid_ <= 0) return false;
  // Listening, and the registrar's initialisation over (either way).
  return WaitUntil([&] { return Status().Status == 200; }, 30000) &&
         folder_.WaitForLog("Fiscal initialized successfully.", 10000);
}

bool TTillUnderLoad::SendPendingRequests(int weights, int documents) {
  const std::string document =
      "{\"xmlcontent\":\"" + platform::Base64Encode("<CHECK><DOCTYPE>0</DOCTYPE></CHECK>") + "\"}";
  for (int i = 0; i < weights + documents; ++i) {
    // Each request gets its own connection. Its descriptor is kept in connections_, so the request
    // stays pending until destruction.
    platform::TFileDescriptor fd(ConnectFrom("127.0.0.1", port_));
    if (!fd) return false;
    // The first weights iterations send weight readings and the rest send documents: weights=2 and
    // documents=3 send GET, GET, POST, POST, POST.
    SendAll(fd.Get(), i < weights ? RequestText("GET", "/api/scales/Scale/weight", kWorkerKey)
                                  : RequestText("POST", "/api/prro/Fiscal/doc", kWorkerKey, "", document));
    connections_.push_back(std::move(fd));
  }
  // Each reached its route handler once the dispatcher has logged it.
  return WaitUntil(
      [&] {
        // Rereads the whole log on each poll. The counts must match exactly, so extra logged
        // requests also keep the wait from succeeding.
        const std::string log = folder_.LogText();
        return Occurrences(log, "Incoming GET request /api/scales/Scale/weight from 127.0.0.1") == weights &&
               Occurrences(log, "Incoming POST request /api/prro/Fiscal/doc from 127.0.0.1") == documents;
      },
      10000);
}

int TTillUnderLoad::OpenIdleConnections(int count) {
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    platform::TFileDescriptor fd(ConnectFrom("127.0.0.1", port_));
    // A failed connect is skipped and not counted, so the result can be below count.
    if (!fd) continue;
    // The socket is kept even when its answer failed or was not 200. Each answer may take up to 5
    // s.
    if (SendAll(fd.Get(), KeptAliveRequest("GET", "/api/status")) && ReadAnswer(fd.Get(), 5000).Status == 200)
      ++answered;
    connections_.push_back(std::move(fd));
  }
  return answered;
}

TRawResponse TTillUnderLoad::Status() const {
  return RawExchange(port_, RequestText("GET", "/api/status", kWorkerKey), "127.0.0.1", 5);
}

TRawResponse TTillUnderLoad::Print() const {
  // A one-item print job, base64-encoded into the content field.
  const std::string job = "{\"content\":[{\"name\":\"Bread\",\"value\":\"1.50\"}]}";
  return RawExchange(port_,
                     RequestText("POST", "/api/printer/Till/print", kWorkerKey, "",
                                 "{\"content\":\"" + platform::Base64Encode(job) + "\"}"),
                     "127.0.0.1", 5);
}

long TTillUnderLoad::ResidentKb() const {
  // Gives 0 when pid_ has no readable status file, as before Start.
  return ProcessStatusValue(pid_, "VmRSS:");
}

int TTillUnderLoad::Threads() const {
  return static_cast<int>(ProcessStatusValue(pid_, "Threads:"));
}

}  // namespace molvan
