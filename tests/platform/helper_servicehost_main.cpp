// A tiny service run by the service host tests. It prints one line per
// handler call, so that the test can see what the host called and in which
// order. HELPER_MODE selects a behaviour: "fail-start", "throw-start",
// "self-stop" (the program asks for its own stop after starting).

#include <unistd.h>

#include <memory>
#include <string>

#include "platform/exceptions.h"
#include "platform/folders.h"
#include "platform/servicehost.h"
#include "platform/threads.h"

namespace {

void Say(const std::string& text) {
  std::string line = text + "\n";
  ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

// A worker that runs while the service runs: a stop signal delivered to its
// thread instead of the host's sigwait would kill the process.
class TWorker : public platform::TThread {
 public:
  TWorker() : TThread("worker") {}
  ~TWorker() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    while (!SleepFor(1000)) {
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  platform::BlockStopSignals();
  const std::string mode = platform::GetEnvVar("HELPER_MODE");
  std::unique_ptr<TWorker> worker;

  platform::TServiceDefinition def;
  def.Name = "helpersvc";
  def.DisplayName = "Helper Daemon";
  def.Description = "A service to test the host, 100% plain";
  def.OnStart = [&] {
    Say("start");
    if (mode == "fail-start") return false;
    if (mode == "throw-start") throw platform::EOSError("no luck");
    worker = std::make_unique<TWorker>();
    worker->Start();
    if (mode == "self-stop") platform::StartDetachedThread([] { platform::RequestServiceStop(); });
    return true;
  };
  def.OnStop = [&] {
    worker.reset();
    Say("stop");
    return true;
  };
  def.OnShutdown = [&] {
    worker.reset();
    Say("shutdown");
    return true;
  };
  def.OnError = [](const std::string& text) { Say("error: " + text); };
  int code = platform::RunServiceHost(argc, argv, def);
  Say("exit " + std::to_string(code));
  return code;
}
