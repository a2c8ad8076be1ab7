// The molvan program as a process: the version options, the default
// configuration file of a first start, the device factory's log lines, the
// start and stop sequences, and its API at a busy till.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/childprocess.h"
#include "common/datafolder.h"
#include "common/files.h"
#include "common/otheruser.h"
#include "common/rawhttp.h"
#include "common/wait.h"
#include "framework/tokens.h"
#include "framework/versioninfo.h"
#include "hardware/molvanconfig.h"
#include "hardware/testutil_eventclient.h"
#include "hardware/testutil_serialdevice.h"
#include "platform/datetime.h"
#include "hardware/testutil_tillload.h"
#include "platform/folders.h"
#include "platform/json.h"

namespace molvan {

namespace {

const std::string kMolvan = MOLVAN_PATH;

class MolvanVersion : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(MolvanVersion, PrintsTheVersionAndExitsBeforeTouchingAnyFile) {
  TDataFolder folder("molvan");
  std::vector<std::string> args = {kMolvan};
  for (const auto& a : GetParam()) args.push_back(a);
  const TProgramRun run = RunToExit(args, folder.Environment());
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Output, ReadVersionFromFile(kMolvan) + "\n");
  EXPECT_FALSE(std::filesystem::exists(folder.DataDir()));
}

INSTANTIATE_TEST_SUITE_P(Options, MolvanVersion,
                         ::testing::Values(std::vector<std::string>{"--version"}, std::vector<std::string>{"-v"},
                                           std::vector<std::string>{"--install", "-v"}),
                         [](const auto& info) { return ArgumentsName(info.param); });

TEST(MolvanProcess, FirstStartWritesTheDefaultConfiguration) {
  TDataFolder folder("molvan");
  const pid_t pid = Spawn({kMolvan, "--run"}, folder.Environment());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(folder.WaitForLog("Starting main worker thread")) << folder.LogText();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0);
  // The same text a fresh configuration object writes on this computer (its
  // advertised address is this computer's).
  EXPECT_EQ(FileText(folder.ConfigFile()), TBaseConfig::Create<TMolvanConfig>("molvan.yaml")->BuildYaml());
  struct stat st {};
  ASSERT_EQ(stat(folder.ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(InOrder(folder.LogText(), {"molvan.yaml", "[INFO ] Starting molvan version 1.0.0.0",
                                         "[INFO ] Found 0 devices in configuration to create."}))
      << folder.LogText();
}

class MolvanStop : public ::testing::TestWithParam<TStopCase> {};

TEST_P(MolvanStop, SigtermLogsTheStopSequenceAndEndsTheProcess) {
  const auto& c = GetParam();
  TDataFolder folder("molvan", c.SystemState);
  const int port = FindFreePort();
  const int eventPort = FindFreePort();
  folder.WriteConfig("main:\n  port: " + std::to_string(port) +
                     "\n  whitelist: '127.0.0.1'\n  logfile: 'molvan.log'\n  event_socket_host: '10.9.8.7'\n"
                     "  event_socket_port: " +
                     std::to_string(eventPort) +
                     "\ndevices:\n"
                     "  - name: 'Far printer'\n    type: 'printer'\n    subtype: 'Redirect'\n"
                     "    redirect_url: 'http://10.0.0.5:4601'\n    redirect_name: 'Till 5'\n"
                     "  - name: 'usb1'\n    type: 'scaner'\n    subtype: 'usb'\n"
                     "  - name: 'hid1'\n    type: 'scaner'\n    subtype: 'hid'\n    vendor_id: 'xyz'\n");
  const pid_t pid = Spawn({kMolvan, "--run"}, folder.Environment());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(folder.WaitForLog("HTTP server active on port " + std::to_string(port))) << folder.LogText();
  // The token check runs before anything else.
  EXPECT_EQ(RawExchange(port, RequestText("GET", "/api/events", "")).Status, 401);
  // The device that could not be made is left out; the one before it runs.
  EXPECT_NE(folder.LogText().find("Device Far printer initialized successfully."), std::string::npos);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0);
  const std::string log = folder.LogText();
  EXPECT_TRUE(InOrder(log, {"[INFO ] Starting molvan version ", "[DEBUG] Starting Molvan Daemon",
                            "[INFO ] Daemon started, PID=" + std::to_string(pid)}))
      << log;
  EXPECT_TRUE(InOrder(log, {"[INFO ] Starting main worker thread", "[INFO ] Found 3 devices in configuration to create.",
                            "[DEBUG] Creating thread for device Far printer of type printer/Redirect",
                            "[DEBUG] Creating thread for device usb1 of type scaner/usb",
                            "[WARN ] Unknown device type/subtype combination for usb1: scaner/usb. Skipping.",
                            "[ERROR] Cannot create the worker of device hid1: ",
                            "[INFO ] Event socket: listening on port " + std::to_string(eventPort) +
                                ", advertised as 10.9.8.7:" + std::to_string(eventPort)}))
      << log;
  std::vector<std::string> stop = {"[INFO ] Stopping HTTP server from main worker",
                                   "[INFO ] Stopping event socket server",
                                   "[INFO ] Event socket: server stopped",
                                   "[INFO ] Terminating all device threads...",
                                   "[INFO ] Waiting for all device threads to stop...",
                                   "[INFO ] Freeing device thread objects...",
                                   "[INFO ] Main worker thread terminated cleanly.",
                                   "[INFO ] Main worker thread destroyed",
                                   "[INFO ] Molvan daemon stopped"};
  if (c.Shutdown) stop.push_back("[INFO ] Molvan daemon shut down");
  EXPECT_TRUE(InOrder(log, stop)) << log;
  if (!c.Shutdown) {
    EXPECT_EQ(log.find("Molvan daemon shut down"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MolvanStop, ::testing::ValuesIn(StopCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Readings of a scale that does not answer end when the stop begins: the
// stop is prompt although each reading could wait a minute, and every caller
// is answered "timeout".
// A worker token in the folder's token file, then molvan started on the
// folder; the process id once its API listens, -1 when it does not.
pid_t StartWithWorkerToken(TDataFolder& folder, int port, const std::string& description, std::string& key) {
  {
    TScopedEnv programData("ProgramData", folder.DataDir());
    SetTokenFileName("molvan.json");
    CreateToken(key, "worker", description, 0);
  }
  const pid_t pid = Spawn({kMolvan, "--run"}, folder.Environment());
  if (pid > 0 && !folder.WaitForLog("HTTP server active on port " + std::to_string(port))) {
    kill(pid, SIGKILL);
    WaitExit(pid, 10000);
    return -1;
  }
  return pid;
}

TEST(MolvanProcess, SigtermEndsPendingWeightReadings) {
  TDataFolder folder("molvan");
  const int port = FindFreePort();
  TPtyDevice device(folder.File("scale"));
  TFakeScale silent(device, 3, {{"", 0, true}});
  folder.WriteConfig("main:\n  port: " + std::to_string(port) +
                     "\n  whitelist: '127.0.0.1'\n  logfile: 'molvan.log'\n  event_socket: false\n"
                     "devices:\n  - name: 'Scale'\n    type: 'scales'\n    subtype: 'serial'\n"
                     "    model: 'VTA16'\n    timeout: '60000'\n    device: '" +
                     device.Path() + "'\n");
  std::string key;
  const pid_t pid = StartWithWorkerToken(folder, port, "scale reader", key);
  ASSERT_GT(pid, 0) << folder.LogText();

  constexpr int kReadings = 32;
  std::vector<TRawResponse> answers(kReadings);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReadings; ++i)
    readers.emplace_back([&, i] {
      answers[i] = RawExchange(port, RequestText("GET", "/api/scales/Scale/weight", key), "127.0.0.1", 30);
    });
  const std::string incoming = "Incoming GET request /api/scales/Scale/weight from 127.0.0.1";
  const bool allPending = WaitUntil([&] {
    const std::string log = folder.LogText();
    int n = 0;
    for (size_t at = log.find(incoming); at != std::string::npos; at = log.find(incoming, at + 1)) ++n;
    return n == kReadings && silent.Requests() > 0;
  });

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const uint64_t stopStart = platform::TickCount();
  const int exitCode = WaitExit(pid, 5000);
  const uint64_t stopTook = platform::TickCount() - stopStart;
  for (auto& reader : readers) reader.join();
  ASSERT_TRUE(allPending) << folder.LogText();
  EXPECT_EQ(exitCode, 0);
  EXPECT_LT(stopTook, 5000u);
  for (const TRawResponse& answer : answers) {
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, "{ \"status\" : \"error\", \"message\" : \"timeout\" }");
  }
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A copy started by hand beside the running service on the same
// configuration ends at once with exit code 1 and says which process runs;
// its standard error holds nothing else (an API thread that could not listen,
// or a log that could not be opened, would say so there), and the service
// keeps its port, log and devices. A killed service leaves no lock behind.
TEST(MolvanProcess, ASecondCopyOnTheSameConfigurationEndsAndOpensNothing) {
  TDataFolder folder("molvan");
  const int port = FindFreePort();
  TPtyDevice device(folder.File("scanner"));
  folder.WriteConfig(
      "main:\n  port: " + std::to_string(port) +
      "\n  whitelist: '127.0.0.1'\n  logfile: 'molvan.log'\n  event_socket: false\n"
      "devices:\n  - name: 'Scanner'\n    type: 'scaner'\n    subtype: 'serial'\n    device: '" +
      device.Path() + "'\n");
  const pid_t first = Spawn({kMolvan, "--run"}, folder.Environment());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(folder.WaitForLog("HTTP server active on port " + std::to_string(port))) << folder.LogText();

  // A copy with no log folder at all says only that it is refused: it opens
  // no log, so nothing about log folders comes before the refusal.
  const TProgramCopy copy(kMolvan, true);
  for (const char* option : {"--run", "-r"}) {
    int err = -1;
    const pid_t second = Spawn({copy.Path(), option}, folder.Environment(), nullptr, &err);
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitExit(second, 15000), 1) << option;
    const std::string message =
        "molvan is already running with this configuration (PID " + std::to_string(first) + ")";
    EXPECT_EQ(ReadAll(err), message + "\n") << option;
  }
  const std::string log = folder.LogText();
  EXPECT_EQ(Occurrences(log, "[INFO ] Starting main worker thread"), 1u) << log;
  EXPECT_EQ(log.find("cannot listen"), std::string::npos) << log;
  EXPECT_EQ(RawExchange(port, RequestText("GET", "/api/events", "")).Status, 401);

  ASSERT_EQ(kill(first, SIGKILL), 0);
  EXPECT_EQ(WaitExit(first), -1);
  const pid_t next = Spawn({kMolvan, "--run"}, folder.Environment());
  ASSERT_GT(next, 0);
  EXPECT_TRUE(
      WaitUntil([&] { return Occurrences(folder.LogText(), "HTTP server active on port") == 2; }, 30000))
      << folder.LogText();
  ASSERT_EQ(kill(next, SIGTERM), 0);
  EXPECT_EQ(WaitExit(next), 0);
}

// A serial port is left as it was found: a service that stopped while the
// other side of the line stays open (a device simulator on a pseudo-terminal)
// does not keep the next start from opening it, also when that start is not
// root, for whom an exclusive terminal stays closed.
TEST(MolvanProcess, AStoppedServiceLeavesItsSerialPortOpenableByAnotherUser) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "acting as another user needs root";
  TDataFolder folder("molvan");
  const int port = FindFreePort();
  TPtyDevice device(folder.File("scanner"));
  ASSERT_EQ(chmod(std::filesystem::read_symlink(device.Path()).c_str(), 0666), 0);
  ASSERT_EQ(chmod(folder.File(".").c_str(), 0755), 0);
  folder.WriteConfig(
      "main:\n  port: " + std::to_string(port) +
      "\n  whitelist: '127.0.0.1'\n  logfile: 'molvan.log'\n  event_socket: false\n"
      "devices:\n  - name: 'Scanner'\n    type: 'scaner'\n    subtype: 'serial'\n    device: '" +
      device.Path() + "'\n");
  const std::string opened = "Opened serial device " + device.Path() + " for scanner Scanner";
  const pid_t first = Spawn({kMolvan, "--run"}, folder.Environment());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(folder.WaitForLog(opened)) << folder.LogText();
  ASSERT_EQ(kill(first, SIGTERM), 0);
  ASSERT_EQ(WaitExit(first), 0);

  // The next start runs as another user, owning the data folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.DataDir()))
    ASSERT_EQ(lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << entry.path();
  ASSERT_EQ(chown(folder.DataDir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const pid_t next = Spawn({"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                            "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", kMolvan, "--run"},
                           folder.Environment());
  ASSERT_GT(next, 0);
  EXPECT_TRUE(WaitUntil([&] { return Occurrences(folder.LogText(), opened) == 2; }, 30000))
      << folder.LogText();
  EXPECT_EQ(folder.LogText().find("Device or resource busy"), std::string::npos) << folder.LogText();
  ASSERT_EQ(kill(next, SIGTERM), 0);
  EXPECT_EQ(WaitExit(next), 0);
}

// The lock that another local user could take: the name the instance lock
// once was, bound first, and everything that user can open in the
// configuration folder (the folder itself included) opened and locked. None
// of it keeps molvan from starting, and a second copy is still refused.
TEST(MolvanProcess, AnotherUserCannotKeepItFromStartingAndASecondCopyIsStillRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TDataFolder folder("molvan");
  const int port = FindFreePort();
  folder.WriteConfig("main:\n  port: " + std::to_string(port) +
                     "\n  whitelist: '127.0.0.1'\n  logfile: 'molvan.log'\n  event_socket: false\n");
  // A run before leaves its files in the folder.
  const pid_t before = Spawn({kMolvan, "--run"}, folder.Environment());
  ASSERT_GT(before, 0);
  ASSERT_TRUE(folder.WaitForLog("HTTP server active on port " + std::to_string(port))) << folder.LogText();
  ASSERT_EQ(kill(before, SIGTERM), 0);
  ASSERT_EQ(WaitExit(before), 0);

  const std::string conf = folder.DataDir() + "/Norvel/Conf";
  for (const std::string& path : {folder.File("."), folder.DataDir(), folder.DataDir() + "/Norvel", conf})
    ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
  const TOtherUser other([conf] {
    struct stat st {};
    if (stat(conf.c_str(), &st) != 0) _exit(1);
    char name[sizeof(sockaddr_un::sun_path)];
    const int length = std::snprintf(name, sizeof name, "%cnorvel-instance/molvan/%llx:%llx", '\0',
                                     static_cast<unsigned long long>(st.st_dev),
                                     static_cast<unsigned long long>(st.st_ino));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name, static_cast<size_t>(length));
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(length))) != 0)
      _exit(1);
    flock(open(conf.c_str(), O_RDONLY | O_DIRECTORY), LOCK_EX | LOCK_NB);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(conf, error)) {
      for (int mode : {O_RDONLY, O_RDWR})
        flock(open(entry.path().c_str(), mode | O_NONBLOCK | O_NOFOLLOW), LOCK_EX | LOCK_NB);
    }
  });
  ASSERT_TRUE(other.Ready());

  int err = -1;
  const pid_t first = Spawn({kMolvan, "--run"}, folder.Environment(), nullptr, &err);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(
      WaitUntil([&] { return Occurrences(folder.LogText(), "HTTP server active on port") == 2; }, 30000))
      << folder.LogText();
  const TProgramCopy copy(kMolvan, true);
  int secondErr = -1;
  const pid_t second = Spawn({copy.Path(), "--run"}, folder.Environment(), nullptr, &secondErr);
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitExit(second, 15000), 1);
  EXPECT_EQ(ReadAll(secondErr),
            "molvan is already running with this configuration (PID " + std::to_string(first) + ")\n");
  kill(first, SIGTERM);
  EXPECT_EQ(WaitExit(first), 0);
  EXPECT_EQ(ReadAll(err), "");
}

// What someone who may write the configuration folder can put at the lock
// file's name while molvan runs. A copy started then reads nothing through it
// (a link to /dev/zero is not read for ever, a FIFO does not hold it in open,
// a file elsewhere is not taken for the lock), changes nothing, and, having
// no lock to trust, says so and runs as it did before there was a lock.
struct TPlantedLockFile {
  const char* Name;
  // Puts the thing at path; victim is a file outside the folder.
  std::function<void(const std::string& path, const std::string& victim)> Plant;
};

void PrintTo(const TPlantedLockFile& c, std::ostream* os) {
  *os << c.Name;
}

class MolvanPlantedLockFile : public ::testing::TestWithParam<TPlantedLockFile> {};

TEST_P(MolvanPlantedLockFile, ASecondCopyIsNeitherHeldNorMisled) {
  TDataFolder folder("molvan");
  TTempDir outside;
  const std::string victim = outside.File("victim");
  ASSERT_TRUE(platform::WriteFileAtomic(victim, "4242\n", 0600));
  const int port = FindFreePort();
  folder.WriteConfig("main:\n  port: " + std::to_string(port) +
                     "\n  whitelist: '127.0.0.1'\n  logfile: 'molvan.log'\n  event_socket: false\n");
  const pid_t first = Spawn({kMolvan, "--run"}, folder.Environment());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(folder.WaitForLog("HTTP server active on port " + std::to_string(port))) << folder.LogText();
  const std::string lockFile = folder.DataDir() + "/Norvel/Conf/molvan.pid";
  ASSERT_EQ(unlink(lockFile.c_str()), 0);
  GetParam().Plant(lockFile, victim);
  struct stat planted {};
  ASSERT_EQ(lstat(lockFile.c_str(), &planted), 0);

  // Its log goes beside the copy: the first copy holds the usual one.
  const TProgramCopy copy(kMolvan, false);
  int err = -1;
  const pid_t second = Spawn({copy.Path(), "--run"}, folder.Environment(), nullptr, &err);
  ASSERT_GT(second, 0);
  const std::string warning = "[WARN ] Cannot lock the configuration folder \"" + folder.DataDir() +
                              "/Norvel/Conf/\": \"" + lockFile + "\" is not a lock file to trust";
  EXPECT_TRUE(WaitUntil([&] { return copy.LogText("molvan.log").find(warning) != std::string::npos; }, 15000))
      << copy.LogText("molvan.log");
  kill(second, SIGTERM);
  EXPECT_EQ(WaitExit(second, 15000), 0);
  EXPECT_EQ(ReadAll(err).find("already running"), std::string::npos);

  struct stat after {};
  ASSERT_EQ(lstat(lockFile.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, planted.st_ino);
  EXPECT_EQ(after.st_mode, planted.st_mode);
  EXPECT_EQ(FileText(victim), "4242\n");
  kill(first, SIGTERM);
  EXPECT_EQ(WaitExit(first), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MolvanPlantedLockFile,
    ::testing::Values(TPlantedLockFile{"LinkToDevZero",
                                       [](const std::string& path, const std::string&) {
                                         ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
                                       }},
                      TPlantedLockFile{"Fifo",
                                       [](const std::string& path, const std::string&) {
                                         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                                       }},
                      TPlantedLockFile{"LinkToAFileOutside",
                                       [](const std::string& path, const std::string& victim) {
                                         ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
                                       }}),
    [](const auto& info) { return std::string(info.param.Name); });

// What another local user could put where molvan reads its configuration or
// its tokens (a legacy "tokens.json" it would take in included): molvan does
// not start, says which file and why on its standard error and in its log,
// and reads, moves and changes none of it.
struct TUntrustedStartFile {
  const char* Name;
  bool NeedsOtherUser;
  // Plants in the data folder, whose Norvel/Conf holds molvan.yaml, and
  // returns the path of the file to be refused; outside is a folder elsewhere.
  std::function<std::string(const TDataFolder& folder, const std::string& outside)> Plant;
  const char* Kind;
  const char* Reason;
};

void PrintTo(const TUntrustedStartFile& c, std::ostream* os) {
  *os << c.Name;
}

uid_t NobodyUid() {
  const passwd* nobody = getpwnam("nobody");
  return nobody ? nobody->pw_uid : 0;
}

const char kTokenFileText[] = "{ \"tokens\" : { \"T\" : { \"role\" : \"administrator\" } } }\r\n";

class MolvanUntrustedFile : public ::testing::TestWithParam<TUntrustedStartFile> {};

TEST_P(MolvanUntrustedFile, KeepsItFromStartingAndIsNamed) {
  const TUntrustedStartFile& c = GetParam();
  if (c.NeedsOtherUser && (geteuid() != 0 || NobodyUid() == 0))
    GTEST_SKIP() << "another user's file needs root";
  TDataFolder folder("molvan");
  TTempDir outside;
  folder.WriteConfig("main:\n  port: " + std::to_string(FindFreePort()) +
                     "\n  whitelist: '127.0.0.1'\n  logfile: 'molvan.log'\n  event_socket: false\n");
  const std::string refused = c.Plant(folder, outside.Path());
  struct stat before {};
  ASSERT_EQ(lstat(refused.c_str(), &before), 0);
  const std::string planted = FileText(refused);

  int err = -1;
  const pid_t pid = Spawn({kMolvan, "--run"}, folder.Environment(), nullptr, &err);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid, 15000), 1);
  const std::string line = std::string("molvan does not start: ") + c.Kind + " \"" + refused +
                           "\" is not one to trust (" + c.Reason + ")";
  EXPECT_EQ(ReadAll(err), line + "\n");
  EXPECT_NE(folder.LogText().find("[ERROR] " + line + "\r\n"), std::string::npos) << folder.LogText();
  // Still where it was, as it was: not moved into the service's folder.
  struct stat after {};
  ASSERT_EQ(lstat(refused.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(FileText(refused), planted);
  EXPECT_FALSE(platform::PathExists(outside.File("Conf/molvan.pid")))
      << "no lock beside a refused configuration";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MolvanUntrustedFile,
    ::testing::Values(
        TUntrustedStartFile{"ConfigurationOfAnotherUser", true,
                            [](const TDataFolder& folder, const std::string&) {
                              EXPECT_EQ(
                                  chown(folder.ConfigFile().c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);
                              return folder.ConfigFile();
                            },
                            "Configuration file", "it belongs to neither this user nor the folder's owner"},
        TUntrustedStartFile{"ConfigurationFolderALink", false,
                            [](const TDataFolder& folder, const std::string& outside) {
                              const std::string conf = folder.DataDir() + "/Norvel/Conf";
                              EXPECT_EQ(rename(conf.c_str(), (outside + "/Conf").c_str()), 0);
                              EXPECT_EQ(symlink((outside + "/Conf").c_str(), conf.c_str()), 0);
                              return folder.ConfigFile();
                            },
                            "Configuration file", "its folder is a symbolic link"},
        TUntrustedStartFile{"TokenFileWithTwoLinks", false,
                            [](const TDataFolder& folder, const std::string& outside) {
                              const std::string tokens = folder.DataDir() + "/Norvel/Conf/molvan.json";
                              EXPECT_TRUE(
                                  platform::WriteFileAtomic(outside + "/tokens", kTokenFileText, 0600));
                              EXPECT_EQ(link((outside + "/tokens").c_str(), tokens.c_str()), 0);
                              return tokens;
                            },
                            "Token file", "it has 2 links"},
        TUntrustedStartFile{"TokenFileOthersMayWrite", false,
                            [](const TDataFolder& folder, const std::string&) {
                              const std::string tokens = folder.DataDir() + "/Norvel/Conf/molvan.json";
                              EXPECT_TRUE(platform::WriteFileAtomic(tokens, kTokenFileText, 0602));
                              return tokens;
                            },
                            "Token file", "its group or others may write to it"},
        TUntrustedStartFile{"LegacyTokenFileOfAnotherUser", true,
                            [](const TDataFolder& folder, const std::string&) {
                              const std::string legacy = folder.DataDir() + "/Norvel/tokens.json";
                              EXPECT_TRUE(platform::WriteFileAtomic(legacy, kTokenFileText, 0644));
                              EXPECT_EQ(chown(legacy.c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);
                              return legacy;
                            },
                            "Token file", "it belongs to neither this user nor the folder's owner"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Two configurations on one port: the second service has no API, and whoever
// started it by hand reads why on its standard error.
TEST(MolvanProcess, CannotListenIsToldOnStandardError) {
  TDataFolder folder("molvan"), other("molvan");
  const int port = FindFreePort();
  for (const TDataFolder* f : {&folder, &other})
    f->WriteConfig("main:\n  port: " + std::to_string(port) +
                   "\n  whitelist: '127.0.0.1'\n  logfile: 'molvan.log'\n  event_socket: false\n");
  const pid_t first = Spawn({kMolvan, "--run"}, folder.Environment());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(folder.WaitForLog("HTTP server active on port " + std::to_string(port))) << folder.LogText();
  int err = -1;
  const pid_t second = Spawn({kMolvan, "--run"}, other.Environment(), nullptr, &err);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(other.WaitForLog("[ERROR] HTTP server cannot listen on port " + std::to_string(port) + ": "))
      << other.LogText();
  ASSERT_EQ(kill(second, SIGTERM), 0);
  EXPECT_EQ(WaitExit(second), 0);
  const std::string errors = ReadAll(err);
  EXPECT_EQ(errors.rfind("HTTP server cannot listen on port " + std::to_string(port) + ": ", 0), 0u)
      << errors;
  ASSERT_EQ(kill(first, SIGTERM), 0);
  EXPECT_EQ(WaitExit(first), 0);
}

// The worker names of a status document that a strict reader (which refuses
// invalid UTF-8) takes; empty when it refuses the text.
std::vector<std::string> StrictWorkerNames(const std::string& text) {
  platform::TJsonValue status;
  if (!platform::TryParseJsonStrict(text, status)) return {};
  std::vector<std::string> names;
  if (const platform::TJsonValue* workers = status.Find("workers"); workers && workers->IsArray())
    for (const platform::TJsonValue& worker : workers->Items())
      if (const platform::TJsonValue* name = worker.Find("workerName"); name && name->IsString())
        names.push_back(name->AsString());
  std::sort(names.begin(), names.end());
  return names;
}

// A configuration saved in Windows-1251 on a Windows till: its device names
// are read as that and converted where they come in, so the status document
// and the event socket's status line are UTF-8 that a strict reader takes,
// and each name is the one text the staff wrote.
TEST(MolvanProcess, Windows1251DeviceNamesReachTheStatusAsUtf8) {
  TDataFolder folder("molvan");
  const int port = FindFreePort();
  const int eventPort = FindFreePort();
  std::filesystem::create_directories(folder.File("receipts"));
  const std::string printer =
      "    type: 'printer'\n    subtype: 'dummy'\n    target_dir: '" + folder.File("receipts") + "'\n";
  folder.WriteConfig("main:\n  port: " + std::to_string(port) +
                     "\n  whitelist: '127.0.0.1'\n  logfile: 'molvan.log'\n  event_socket_host: '127.0.0.1'\n"
                     "  event_socket_port: " +
                     std::to_string(eventPort) + "\ndevices:\n  - name: 'Rec\xFF\xFEipts'\n" + printer +
                     "  - name: '\xC2\xE5\xF1\xFB'\n" + printer);
  std::string key;
  const pid_t pid = StartWithWorkerToken(folder, port, "status reader", key);
  ASSERT_GT(pid, 0) << folder.LogText();
  const std::vector<std::string> names = {"Recяюipts", "Весы"};  // in byte order

  const TRawResponse status = RawExchange(port, RequestText("GET", "/api/status", key));
  EXPECT_EQ(status.Status, 200);
  EXPECT_EQ(StrictWorkerNames(status.Body), names) << status.Body;
  TEventTestClient client(eventPort);
  const std::string line = client.ReadLineWith("\"type\" : \"status\"");
  EXPECT_EQ(StrictWorkerNames(line), names) << line;

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0);
  const std::string log = folder.LogText();
  EXPECT_TRUE(InOrder(
      log, {"[WARN ] Line 8 of \"" + folder.ConfigFile() + "\" is not valid UTF-8. Read as Windows-1251.",
            "[WARN ] Line 12 of \"" + folder.ConfigFile() + "\" is not valid UTF-8. Read as Windows-1251."}))
      << log;
}

// Every application on a till calls from 127.0.0.1: client pools keep
// connections open, and a scale or the fiscal server that does not answer
// holds a request per caller. Status and printing must still get through.
TEST(MolvanProcess, BusyTillStillAnswersStatusAndPrint) {
  TTillUnderLoad till;
  ASSERT_TRUE(till.Start(kMolvan)) << till.LogText();
  EXPECT_TRUE(till.SendPendingRequests(100, 40));
  EXPECT_EQ(till.OpenIdleConnections(64), 64);
  for (const char* what : {"status", "print"}) {
    const auto started = std::chrono::steady_clock::now();
    const TRawResponse response = std::string(what) == "status" ? till.Status() : till.Print();
    EXPECT_EQ(response.Status, 200) << what << ": " << response.Body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << what;
  }
}

}  // namespace

}  // namespace molvan
