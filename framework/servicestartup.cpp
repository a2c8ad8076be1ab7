#include "framework/servicestartup.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "framework/logger.h"
#include "framework/tokens.h"
#include "framework/versioninfo.h"
#include "platform/folders.h"
#include "platform/format.h"
#include "platform/instancelock.h"
#include "platform/process.h"
#include "platform/servicehost.h"
#include "platform/trustedfile.h"

bool IsVersionOption(const std::string& arg) {
  return arg == "--version" || arg == "-v";
}

namespace {

// Only the run command opens devices, ports and databases; the version
// options, install, uninstall and the upgrade's trial run work beside a
// running service.
bool IsRunCommand(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return platform::ParseServiceCommand(args) == platform::TServiceCommand::scRun;
}

// A second copy of a service on the same configuration would open the same
// devices, ports and databases as the first: it is refused before it opens
// any, its log file included, so that whoever started it reads the refusal
// alone. False when another process holds the configuration.
bool LockConfiguration(const TBaseConfig& config, platform::TInstanceLock& lock) {
  if (config.FilePath.empty()) return true;  // no configuration file to share
  const std::string folder = platform::ExtractFilePath(config.FilePath);
  const std::string service = platform::ChangeFileExt(config.FileName, "");
  int holder = 0;
  std::string error;
  switch (lock.Acquire(folder + service + ".pid", holder, error)) {
    case platform::ilLocked:
      return true;
    case platform::ilFailed:
      // As before there was a lock: a configuration that cannot be locked
      // does not stop the service. The line waits for the log file.
      AppLogger->LogFmt(llWarn, "Cannot lock the configuration folder \"%s\": %s", {folder, error});
      return true;
    case platform::ilHeldElsewhere:
      break;
  }
  std::string text = service + " is already running with this configuration";
  if (holder > 0) text += platform::Format(" (PID %d)", {holder});
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  return false;
}

// The line that tells why the service does not start.
std::string RefusalText(const TServiceProgram& program, const std::string& refusal) {
  return platform::Format("%s does not start: %s",
                          {platform::ChangeFileExt(program.TokenFileName, ""), refusal});
}

}  // namespace

int RunServiceProgram(int argc, char** argv, const TServiceProgram& program) {
  // Before any thread exists and before a client library is touched (the
  // Firebird client installs its own SIGTERM handler): only the host's
  // sigwait may take the stop signals.
  platform::BlockStopSignals();

  ReadAppVersion();
  // The version question is answered before any file is read or created.
  for (int i = 1; i < argc; ++i) {
    if (IsVersionOption(argv[i])) {
      std::printf("%s\n", AppVersion.c_str());
      std::fflush(stdout);
      return 0;
    }
  }
  // Room for the API's connections (the till's own beside the others', and
  // refusals that linger) beside the devices, databases and logs.
  platform::RaiseOpenFileLimit();
  // The memory of request bodies is bounded while they are received; once
  // freed it goes back to the system.
  platform::ReturnLargeBlocksToSystem();
  if (program.ProcessSetUp) program.ProcessSetUp();
  // Amounts use the regional decimal separator, read once here rather than
  // by changing the process locale.
  platform::SetFormatDecimalSeparator(platform::LocaleDecimalSeparator());

  SetTokenFileName(program.TokenFileName);
  // A token file or configuration that another local user could have put in
  // place keeps the service from starting. Every such file is named at once;
  // the configuration is loaded all the same (a token file refused), for the
  // log's name and the lock.
  std::vector<std::string> refusals;
  try {
    if (program.AfterTokenFileName) program.AfterTokenFileName();
  } catch (const platform::EUntrustedFile& e) {
    refusals.push_back(e.Text(kTokenFileKind));
  }
  TBaseConfig* config = nullptr;
  bool configTrusted = true;
  try {
    config = &program.LoadConfig();
  } catch (const platform::EUntrustedFile& e) {
    refusals.push_back(e.Text("Configuration file"));
    config = ConfigInstance;  // the defaults, for the log's name
    configTrusted = false;
  }
  if (refusals.empty()) {
    try {
      CheckTokenFile();
    } catch (const platform::EUntrustedFile& e) {
      refusals.push_back(e.Text(kTokenFileKind));
    }
  }
  // On standard error, where whoever started it reads it (the journal for
  // the service), and in the log where it can be opened.
  for (const std::string& refusal : refusals)
    std::fprintf(stderr, "%s\n", RefusalText(program, refusal).c_str());
  std::fflush(stderr);
  // Held until the service loop has ended; the kernel drops it with the
  // process however that ends. Not beside a configuration refused: its
  // folder may be someone else's.
  platform::TInstanceLock instanceLock;
  if (config && configTrusted && IsRunCommand(argc, argv) && !LockConfiguration(*config, instanceLock))
    return 1;
  if (config) InitLogger(config->LogFile, llDebug);
  for (const std::string& refusal : refusals) AppLogger->Log(llError, RefusalText(program, refusal));
  if (!refusals.empty()) return 1;
  if (program.LogStartLine) program.LogStartLine();
  if (program.AfterStartLine && !program.AfterStartLine()) return 1;

  const int code = program.RunDaemon(argc, argv);
  if (program.AfterServiceLoop) program.AfterServiceLoop();
  return code;
}

TServiceDaemon::TServiceDaemon(TDaemonTexts texts, TWorkerFactory createWorker)
    : Texts(std::move(texts)), CreateWorker(std::move(createWorker)) {}

TServiceDaemon::~TServiceDaemon() {
  // Only when the host never called a stop handler.
  if (Worker) Stop();
}

bool TServiceDaemon::Start() {
  try {
    AppLogger->Log(llDebug, Texts.Starting);
    auto worker = CreateWorker();
    worker->Start();
    Worker = std::move(worker);
    AppLogger->LogFmt(llInfo, "Daemon started, PID=%d", {platform::CurrentProcessId()});
    return true;
  } catch (const std::exception& e) {
    AppLogger->LogFmt(llError, "Staring daemon error: %s", {e.what()});
    return false;
  }
}

bool TServiceDaemon::Stop() {
  if (Worker) {
    Worker->Terminate();
    Worker->WaitFor();
    Worker.reset();
  }
  AppLogger->Log(llInfo, Texts.Stopped);
  return true;
}

bool TServiceDaemon::ShutDown() {
  const bool result = Stop();
  AppLogger->Log(llInfo, Texts.ShutDown);
  return result;
}

void TServiceDaemon::Bind(platform::TServiceDefinition& definition) {
  definition.OnStart = [this] { return Start(); };
  definition.OnStop = [this] { return Stop(); };
  definition.OnShutdown = [this] { return ShutDown(); };
  definition.OnError = [](const std::string& text) { AppLogger->Log(llError, text); };
}
