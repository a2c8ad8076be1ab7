// API throughput: wrk against GET "/api/status" of the framework test host
// (token check, allow list, route match, status document) and, in the same
// run, against a bare cpp-httplib server that answers the same bytes.
// Prints both request rates and their ratio; the aim is at least 0.8.
//
// Usage: bench_api [test host executable] [seconds] [connections]
// Meaningful only in a build without sanitizers (-DSANITIZE=OFF -DCMAKE_BUILD_TYPE=Release).

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/servicehost.h"

namespace {

#ifdef TESTHOST_PATH
const char* kDefaultTestHost = TESTHOST_PATH;
#else
const char* kDefaultTestHost = "";
#endif

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Requests per second from wrk's summary, 0 when it did not run.
double RunWrk(int port, int seconds, int connections, const std::string& key) {
  std::vector<std::string> argv = {"wrk", "-t4", "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s", "--latency"};
  if (!key.empty()) argv.insert(argv.end(), {"-H", "X-API-KEY: " + key});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/api/status");
  std::string output, error;
  const int code = platform::RunProgram(argv, &output, error, (seconds + 30) * 1000);
  if (code != 0) {
    std::fprintf(stderr, "wrk failed (%d): %s\n%s", code, error.c_str(), output.c_str());
    return 0;
  }
  const size_t at = output.find("Requests/sec:");
  if (output.find("Non-2xx") != std::string::npos)
    std::fprintf(stderr, "wrk saw error answers:\n%s", output.c_str());
  return at == std::string::npos ? 0 : std::atof(output.c_str() + at + 13);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string testHost = argc > 1 && argv[1][0] ? argv[1] : kDefaultTestHost;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int connections = argc > 3 ? std::atoi(argv[3]) : 32;
  if (testHost.empty() || !std::filesystem::exists(testHost)) {
    std::fprintf(stderr, "test host executable not found: '%s'\n", testHost.c_str());
    return 1;
  }
#if defined(__SANITIZE_ADDRESS__)
  std::printf("note: built with AddressSanitizer; the figures say little\n");
#endif
  signal(SIGPIPE, SIG_IGN);

  // The test host in a data folder of its own.
  char folder[] = "/tmp/benchapiXXXXXX";
  if (!mkdtemp(folder)) return 1;
  const int hostPort = FreePort();
  std::filesystem::create_directories(std::string(folder) + "/Norvel/Conf");
  std::ofstream(std::string(folder) + "/Norvel/Conf/testhost.yaml")
      << "main:\n  port: " << hostPort << "\n  whitelist: '127.0.0.1'\n  logfile: 'testhost.log'\n";
  // The key the benchmark sends, as a token the host's token check knows.
  std::ofstream(std::string(folder) + "/Norvel/Conf/testhost.json")
      << "{ \"tokens\" : { \"test-admin\" : { \"role\" : \"administrator\", \"description\" : \"test\", "
         "\"created\" : \"01.01.2026\", \"expires\" : 0 }, \"test-worker\" : { \"role\" : \"worker\", "
         "\"description\" : \"test\", \"created\" : \"01.01.2026\", \"expires\" : 0 } } }\r\n";
  const std::string envData = std::string("ProgramData=") + folder;
  std::vector<char*> env = {const_cast<char*>(envData.c_str()),
                            const_cast<char*>("NORVEL_SYSTEMCTL=/bin/true"),
                            const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  std::vector<char*> args = {const_cast<char*>(testHost.c_str()), const_cast<char*>("--run"), nullptr};
  pid_t host = -1;
  if (posix_spawn(&host, args[0], nullptr, nullptr, args.data(), env.data()) != 0) {
    std::fprintf(stderr, "cannot start the test host\n");
    return 1;
  }

  // The status document once, for the bare server to answer byte for byte.
  std::string body;
  httplib::Client client("127.0.0.1", hostPort);
  for (int waited = 0; waited < 30000 && body.empty(); waited += 50) {
    auto result = client.Get("/api/status", {{"X-API-KEY", "test-worker"}});
    if (result && result->status == 200)
      body = result->body;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (body.empty()) {
    std::fprintf(stderr, "the test host did not answer\n");
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
    return 1;
  }

  // The bare server: enough pool threads that every kept-alive connection has one.
  httplib::Server bare;
  // Without TCP_NODELAY the header and body writes of an answer wait for the
  // client's delayed acknowledgement, and both servers would measure only that.
  bare.set_tcp_nodelay(true);
  bare.new_task_queue = [connections] {
    return new httplib::ThreadPool(static_cast<size_t>(connections) + 8);
  };
  bare.Get("/api/status", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  const int barePort = bare.bind_to_any_port("127.0.0.1");
  std::thread bareThread([&bare] { bare.listen_after_bind(); });

  std::printf("wrk: 4 threads, %d connections, %d s each; status document %zu bytes\n", connections, seconds,
              body.size());
  const double hostRate = RunWrk(hostPort, seconds, connections, "test-worker");
  const double bareRate = RunWrk(barePort, seconds, connections, "");
  std::printf("test host GET /api/status: %10.0f requests/s\n", hostRate);
  std::printf("bare cpp-httplib server:   %10.0f requests/s\n", bareRate);
  std::printf("ratio: %.2f (aim: at least 0.80)\n", bareRate > 0 ? hostRate / bareRate : 0.0);

  bare.stop();
  bareThread.join();
  kill(host, SIGTERM);
  int status = 0;
  waitpid(host, &status, 0);
  std::filesystem::remove_all(folder);
  return hostRate > 0 && bareRate > 0 ? 0 : 1;
}
