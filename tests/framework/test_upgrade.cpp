// The self-upgrade route: its pieces, every refusal in order over real HTTP,
// and the whole upgrade of the framework test host run as a process.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "common/files.h"
#include "common/logcapture.h"
#include "common/wait.h"
#include "framework/apiupgrade.h"
#include "framework/basethreadapi.h"
#include "framework/testutil_tokenapi.h"
#include "platform/digest.h"
#include "platform/folders.h"
#include "platform/servicehost.h"

extern char** environ;

namespace {

// The trial run of an upload starts the uploaded file with "--version". The
// tests upload a copy of this very program, which answers as the variable
// UPGRADE_TEST_VERSION_MODE says: "fail" prints and exits with 1, "silent"
// exits with 0 without a word, "slow-fail" does the same as "fail" after 2 s;
// unset, it prints a version and exits with 0.
[[maybe_unused]] const bool kVersionModeChecked = [] {
  // Reads this process's own command line, whose arguments are separated by NUL bytes. The block
  // runs while statics are initialised, before any test starts, so a trial run of the copied
  // program leaves it here and never reaches the test runner.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first NUL ends the program name. The compare takes 10 bytes, the terminating NUL included,
  // so it matches only when "--version" is the one and only argument. An unreadable or empty
  // command line returns false at once.
  const size_t first = cmdline.find('\0');
  if (first == std::string::npos ||
      cmdline.compare(first + 1, std::string::npos, std::string("--version\0", 10)) != 0)
    return false;
  const char* mode = std::getenv("UPGRADE_TEST_VERSION_MODE");
  const std::string m = mode ? mode : "";
  // "silent" leaves before printing, so the trial run sees exit code 0 with no output.
  if (m == "silent") _exit(0);
  // Every mode other than "silent" prints the version. Only "fail" and "slow-fail" turn the exit
  // code to 1; an unknown value behaves as if the variable were unset.
  if (m == "slow-fail") std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("9.9.9.9\n");
  std::fflush(stdout);
  _exit(m == "fail" || m == "slow-fail" ? 1 : 0);
}();

// One part of a multipart/form-data body, as PostUpgrade sends it.
struct TPart {
  std::string Name;
  std::string FileName;  // "" for a form field
  std::string Content;
};

// Each part opens with "--" and the boundary, and the body closes with "--boundary--". For
// example, {"md5", "", "ab"} with boundary b gives "--b\r\nContent-Disposition: form-data;
// name=\"md5\"\r\n\r\nab\r\n--b--\r\n". Content goes in as is, so it must not contain the boundary
// line.
std::string MultipartBody(const std::vector<TPart>& parts, const std::string& boundary) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.Name + "\"";
    // Only a part with a file name gets the filename attribute and an octet-stream content type;
    // the others are plain form fields.
    if (!p.FileName.empty())
      body += "; filename=\"" + p.FileName + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.Content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// The boundary named in the Content-Type header must be the same one the body is built with, or
// the server finds no parts.
TRawResponse PostUpgrade(int port, const std::string& key, const std::vector<TPart>& parts) {
  const std::string boundary = "----upgrade-test-boundary-7c1f";
  return RawExchange(port, RequestText("POST", "/api/admin/upgrade", key,
                                       "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n",
                                       MultipartBody(parts, boundary)));
}

// A 64-byte ELF64 x86-64 header, changed by the caller.
std::string ElfHeader() {
  // Bytes 0 to 3 are the ELF magic. Byte 4 = 2 is the 64-bit class, byte 5 = 1 is little-endian,
  // and byte 6 = 1 is the version. Offset 16 = 2 is an executable file type, and offset 18 = 0x3E
  // is the x86-64 machine. The other bytes stay zero.
  std::string header(64, '\0');
  header[0] = 0x7F;
  header[1] = 'E';
  header[2] = 'L';
  header[3] = 'F';
  header[4] = 2;
  header[5] = 1;
  header[6] = 1;
  header[16] = 2;
  header[18] = 0x3E;
  return header;
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string result;
  for (size_t i = 0; i < times; ++i) result += piece;
  return result;
}

// ---------------------------------------------------------------------------
// Pieces

TEST(UpgradePieces, ElfHeaderCheck) {
  // Copies the good header with one byte replaced, then cuts it to size; the default keeps all 64
  // bytes.
  const auto changed = [](size_t offset, char value, size_t size = 64) {
    std::string header = ElfHeader();
    header[offset] = value;
    return header.substr(0, size);
  };
  const struct {
    const char* what;
    std::string content;
    bool accepted;
  } cases[] = {
      {"x86-64 header", ElfHeader(), true},
      {"x86-64 header and more", ElfHeader() + std::string(1000, 'x'), true},
      {"this program", FileText("/proc/self/exe"), true},
      {"63 bytes", ElfHeader().substr(0, 63), false},
      {"empty", "", false},
      {"32-bit class", changed(4, 1), false},
      {"big-endian", changed(5, 2), false},
      {"aarch64", changed(18, static_cast<char>(0xB7)), false},
      {"machine in the high byte", changed(18, 0).replace(19, 1, 1, 0x3E), false},
      {"bad magic", changed(1, 'e'), false},
      {"a Windows executable", "MZ" + std::string(200, '\0'), false},
      {"text", Repeat("#!/bin/sh\necho 1.0\n", 10), false},
  };
  // Each case names itself in the failure message, so a wrong verdict shows which content caused
  // it.
  for (const auto& c : cases) EXPECT_EQ(IsLinux64Executable(c.content), c.accepted) << c.what;
}

// ShellQuote wraps a value in single quotes and writes an inner quote as '\'' (close, escaped
// quote, reopen). With its second argument true, the launcher runs the script through systemd-run
// instead of directly under /bin/sh.
TEST(UpgradePieces, ScriptAndItsStart) {
  EXPECT_EQ(StagedExecutablePath("/opt/norvel/molvan"), "/opt/norvel/molvan_new");
  EXPECT_EQ(ShellQuote("/a b/c"), "'/a b/c'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(UpgradeLauncherArgv("/opt/x/upgrade.sh", false),
            (std::vector<std::string>{"/bin/sh", "/opt/x/upgrade.sh"}));
  EXPECT_EQ(
      UpgradeLauncherArgv("/opt/x/upgrade.sh", true),
      (std::vector<std::string>{"systemd-run", "--quiet", "--collect", "/bin/sh", "/opt/x/upgrade.sh"}));

  // A path with a space and a quote checks that the script quotes every path it writes.
  TUpgradeScriptParams params;
  params.Pid = 4321;
  params.ExePath = "/opt/it's here/molvan";
  params.StagedPath = "/opt/it's here/molvan_new";
  params.ServiceName = "molvan";
  params.UnitPath = "/etc/systemd/system/molvan.service";
  params.Systemctl = "systemctl";
  const std::string script = BuildUpgradeScript(params);
  // Each fragment is anchored by newlines, so it must stand on a line of its own. The fragments
  // with two leading spaces sit inside an indented branch of the script.
  for (const char* line : {"#!/bin/sh\n", "\npid=4321\n", "\nexe='/opt/it'\\''s here/molvan'\n",
                           "\nstaged='/opt/it'\\''s here/molvan_new'\n", "\nsleep 5\n", "  sleep 2\n",
                           "\nmv -f \"$staged\" \"$exe\"\n", "  \"$systemctl\" start \"$service\"\n",
                           "  \"$exe\" --run </dev/null >/dev/null 2>&1 &\n", "\nrm -f \"$0\"\n"})
    EXPECT_NE(script.find(line), std::string::npos) << line;
  // A carriage return would become part of the shell's words, so the script must use bare
  // newlines.
  EXPECT_EQ(script.find('\r'), std::string::npos);

  // The shell reads it without a syntax error.
  TTempDir dir;
  const std::string path = dir.File("upgrade.sh");
  ASSERT_TRUE(platform::WriteFileAtomic(path, script, 0700));
  std::string output, error;
  // "sh -n" parses the script without running any of it.
  EXPECT_EQ(platform::RunProgram({"/bin/sh", "-n", path}, &output, error, 10000), 0) << error;

  // Under systemd without the unit the script must not start the executable:
  // its transient unit would take the new service down with it.
  params.StartWithoutUnit = false;
  // With StartWithoutUnit false, only the systemctl branch may start the service.
  const std::string byHand = BuildUpgradeScript(params);
  EXPECT_EQ(byHand.find("--run"), std::string::npos) << byHand;
  EXPECT_NE(byHand.find("  \"$systemctl\" start \"$service\"\n"), std::string::npos);
  ASSERT_TRUE(platform::WriteFileAtomic(path, byHand, 0700));
  EXPECT_EQ(platform::RunProgram({"/bin/sh", "-n", path}, &output, error, 10000), 0) << error;
}

// With the first argument false the answer is true, whatever the unit file. With it true, the
// answer follows whether the unit file exists, and a missing unit logs the warning.
TEST(UpgradePieces, UnderSystemdWithoutTheUnitTheServiceIsStartedByHand) {
  TLogCapture log;
  TTempDir dir;
  const std::string unit = dir.File("tervik.service");
  const std::string warning =
      "[WARN ] Upgrade: no service unit at " + unit + "; start the service by hand after the upgrade";
  EXPECT_TRUE(UpgradeStartsWithoutUnit(false, unit));
  EXPECT_FALSE(log.Contains("no service unit"));
  EXPECT_FALSE(UpgradeStartsWithoutUnit(true, unit));
  EXPECT_TRUE(log.Contains(warning));
  ASSERT_TRUE(platform::WriteFileAtomic(unit, "[Unit]\n", 0644));
  EXPECT_TRUE(UpgradeStartsWithoutUnit(true, unit));
}

// ---------------------------------------------------------------------------
// The route, in process

class UpgradeRoute : public ::testing::Test {
 protected:
  // Two tokens, one per role, let the route's role check be tried both ways. The upload in these
  // tests is this test program itself: it passes the ELF check and answers "--version" through the
  // block at the top. staged is the path where the route would save an upload.
  void SetUp() override {
    ASSERT_NE(server.Port(), 0);
    admin = server.AddToken("administrator");
    worker = server.AddToken("worker");
    self = FileText("/proc/self/exe");
    ASSERT_TRUE(IsLinux64Executable(self));
    staged = StagedExecutablePath(server.UpgradeExe());
  }

  TTokenApiServer server;
  std::string admin, worker, self, staged;
};

// The refusals expected here, in order, are: role, file present, platform present, platform value,
// MD5 present, MD5 value, then the ELF header.
TEST_F(UpgradeRoute, RefusalsComeInTheirOrder) {
  const std::string text = Repeat("not an executable\n", 8);
  const std::string elfArm = ElfHeader().replace(18, 1, 1, static_cast<char>(0xB7)) + std::string(100, 'x');
  const std::string wrongMd5 = "0123456789abcdef0123456789abcdef";
  // textMd5 is the right lowercase digest. upperMd5 passes the MD5 check in the "not an
  // executable" case, so that check ignores case. In the same way, "Linux-X86_64" passes the
  // platform check in the "no md5" case.
  const std::string textMd5 = platform::Md5Hex(text);
  std::string upperMd5 = textMd5;
  for (char& c : upperMd5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Each case fixes one more thing; everything after the check it is about
  // stays wrong, so a check out of order shows.
  const struct {
    const char* what;
    bool asAdmin;
    std::vector<TPart> parts;
    int status;
    std::string body;
    std::string logLine;  // "" when the refusal logs nothing of its own
  } cases[] = {
      {"worker role",
       false,
       {{"file", "new", text}, {"platform", "", "linux-x86_64"}, {"md5", "", textMd5}},
       403,
       "{\"error\":\"Forbidden\"}",
       ""},
      {"no file",
       true,
       {{"platform", "", "windows"}, {"md5", "", wrongMd5}},
       422,
       "{\"error\":\"No file uploaded\"}",
       ""},
      {"no platform",
       true,
       {{"file", "new", text}, {"md5", "", wrongMd5}},
       422,
       "{\"error\":\"Platform not specified\"}",
       ""},
      {"empty platform",
       true,
       {{"file", "new", text}, {"platform", "", ""}, {"md5", "", wrongMd5}},
       422,
       "{\"error\":\"Platform not specified\"}",
       ""},
      {"other platform",
       true,
       {{"file", "new", text}, {"platform", "", "windows-x86_64"}, {"md5", "", wrongMd5}},
       422,
       "{\"error\":\"Platform mismatch\",\"expected\":\"linux-x86_64\"}",
       "[WARN ] Platform mismatch. Client: windows-x86_64, Server: linux-x86_64"},
      {"no md5",
       true,
       {{"file", "new", text}, {"platform", "", "Linux-X86_64"}},
       422,
       "{\"error\":\"MD5 hash missing\"}",
       "[WARN ] Upgrade request: MD5 hash missing"},
      {"wrong md5",
       true,
       {{"file", "new", text}, {"platform", "", "linux-x86_64"}, {"md5", "", wrongMd5}},
       422,
       "{\"error\":\"MD5 mismatch\"}",
       "[ERROR] MD5 mismatch. Expected: " + wrongMd5 + ", Got: " + textMd5},
      {"not an executable",
       true,
       {{"file", "new", text}, {"platform", "", "linux-x86_64"}, {"md5", "", upperMd5}},
       422,
       "{\"error\":\"Binary is not for platform linux-x86_64\"}",
       "[ERROR] Binary header mismatch. Expected platform: linux-x86_64"},
      {"another machine",
       true,
       {{"file", "new", elfArm}, {"platform", "", "linux-x86_64"}, {"md5", "", platform::Md5Hex(elfArm)}},
       422,
       "{\"error\":\"Binary is not for platform linux-x86_64\"}",
       "[ERROR] Binary header mismatch. Expected platform: linux-x86_64"},
  };
  // A fresh log capture per case keeps each case's log lines apart from the others.
  for (const auto& c : cases) {
    TLogCapture log;
    const TRawResponse answer = PostUpgrade(server.Port(), c.asAdmin ? admin : worker, c.parts);
    EXPECT_EQ(answer.Status, c.status) << c.what;
    EXPECT_EQ(answer.Body, c.body) << c.what;
    EXPECT_NE(answer.Head.find("Content-Type: application/json"), std::string::npos) << c.what;
    // "Starting upgrade process" is logged for the administrator only, which shows that the role
    // check comes before it.
    EXPECT_EQ(log.Contains("[INFO ] Starting upgrade process"), c.asAdmin) << c.what;
    if (!c.logLine.empty()) {
      EXPECT_TRUE(log.Contains(c.logLine)) << c.what << ": " << c.logLine;
    }
    // No refusal may leave a staged executable behind.
    EXPECT_FALSE(platform::FileExists(staged)) << c.what;
  }

  // A body that is not multipart at all carries no file either.
  const TRawResponse plain = server.Call("POST", "/api/admin/upgrade", admin, "platform=linux-x86_64",
                                         "127.0.0.1", "Content-Type: application/x-www-form-urlencoded\r\n");
  EXPECT_EQ(plain.Status, 422);
  EXPECT_EQ(plain.Body, "{\"error\":\"No file uploaded\"}");
}

// "fail" prints a version but exits with 1, and "silent" exits with 0 but prints nothing. Both are
// refused, so the trial run needs output and a zero exit code.
TEST_F(UpgradeRoute, AnExecutableThatFailsItsTrialRunIsNotKept) {
  for (const char* mode : {"fail", "silent"}) {
    TScopedEnv env("UPGRADE_TEST_VERSION_MODE", mode);
    TLogCapture log;
    const TRawResponse answer =
        PostUpgrade(server.Port(), admin,
                    {{"file", "molvan", self}, {"platform", "", "linux-x86_64"}, {"md5", "", platform::Md5Hex(self)}});
    EXPECT_EQ(answer.Status, 422) << mode;
    EXPECT_EQ(answer.Body, "{\"error\":\"Binary failed version check\"}") << mode;
    EXPECT_TRUE(log.Contains("[ERROR] New binary failed --version check: " + staged)) << mode;
    EXPECT_FALSE(platform::FileExists(staged)) << mode;
    // A failed trial run also writes no upgrade.sh next to the running executable.
    EXPECT_FALSE(platform::FileExists(platform::ExtractFilePath(server.UpgradeExe()) + "upgrade.sh")) << mode;
  }
}

TEST_F(UpgradeRoute, AStagedPathThatCannotBeWrittenIsAServerFailure) {
  // A directory at the staged path makes saving the upload fail, which the route reports as 500
  // rather than 422.
  ASSERT_EQ(mkdir(staged.c_str(), 0750), 0);
  TLogCapture log;
  const TRawResponse answer =
      PostUpgrade(server.Port(), admin,
                  {{"file", "molvan", self}, {"platform", "", "linux-x86_64"}, {"md5", "", platform::Md5Hex(self)}});
  EXPECT_EQ(answer.Status, 500);
  EXPECT_EQ(answer.Body, "{\"error\":\"Failed to save binary\"}");
  EXPECT_TRUE(log.Contains("[ERROR] Failed to save new binary: ")) << "log";
}

TEST_F(UpgradeRoute, OneUpgradeAtATime) {
  // "slow-fail" makes the first request's trial run last 2 s, which keeps the upgrade held while
  // the second request arrives.
  TScopedEnv env("UPGRADE_TEST_VERSION_MODE", "slow-fail");
  TLogCapture log;
  TRawResponse first;
  std::thread slow([&] {
    first =
        PostUpgrade(server.Port(), admin,
                    {{"file", "molvan", self}, {"platform", "", "linux-x86_64"}, {"md5", "", platform::Md5Hex(self)}});
  });
  // The first request holds the upgrade from before this line until its
  // trial run, which takes 2 s, has ended.
  ASSERT_TRUE(log.WaitFor("Starting upgrade process", 10000));
  // On its own this request would get "No file uploaded", as the third one does, so a 409 shows
  // the in-progress check comes before the file check.
  const TRawResponse second = PostUpgrade(server.Port(), admin, {{"platform", "", "linux-x86_64"}});
  slow.join();
  EXPECT_EQ(second.Status, 409);
  EXPECT_EQ(second.Body, "{\"error\":\"Upgrade already in progress\"}");
  EXPECT_EQ(first.Status, 422);
  EXPECT_EQ(first.Body, "{\"error\":\"Binary failed version check\"}");
  // A refused upgrade frees the way for the next one.
  const TRawResponse third = PostUpgrade(server.Port(), admin, {{"platform", "", "linux-x86_64"}});
  EXPECT_EQ(third.Body, "{\"error\":\"No file uploaded\"}");
}

// ---------------------------------------------------------------------------
// The whole upgrade, with the framework test host run as a process

#ifdef TESTHOST_PATH

// Processes started from the folder: their executable lies in it, or their
// command line names a file in it (the upgrade script).
std::vector<pid_t> ProcessesOf(const std::string& folder, bool executablesOnly = false) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Non-numeric entries such as "self" leave characters after the number and are skipped.
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    char exe[4096];
    // readlink does not add a terminating NUL, so only the n bytes it returns are used. It fails
    // for processes that cannot be inspected, which then can match only by their command line.
    const ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    const std::string exePath = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
    const std::string cmdline = FileText(base + "/cmdline");
    if (exePath.rfind(folder + "/", 0) == 0 ||
        (!executablesOnly && cmdline.find(folder + "/") != std::string::npos))
      found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

// Ends whatever still runs from the folder, politely first.
void EndProcessesOf(const std::string& folder) {
  // SIGTERM first, with 10 s to end. Only what is left after that gets SIGKILL, and the last
  // wait's result is ignored.
  for (pid_t pid : ProcessesOf(folder)) kill(pid, SIGTERM);
  if (!WaitUntil([&] { return ProcessesOf(folder).empty(); }, 10000))
    for (pid_t pid : ProcessesOf(folder)) kill(pid, SIGKILL);
  WaitUntil([&] { return ProcessesOf(folder).empty(); }, 5000);
}

// The environment of the host: its data folders in the test's folder, no
// systemd unit and no systemd around it.
std::vector<std::string> HostEnvironment(const std::string& programData, const std::string& unitDir) {
  // Names are compared in upper case, so "ProgramData" and "PROGRAMDATA" are both dropped.
  // INVOCATION_ID is dropped so the host does not see itself as a systemd service, and the version
  // mode is dropped so a test's setting does not leak into the host.
  std::vector<std::string> env;
  for (char** item = environ; *item; ++item) {
    std::string entry = *item;
    std::string name = entry.substr(0, entry.find('='));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "PROGRAMDATA" || name == "LOCALAPPDATA" || name == "APPDATA" || name == "INVOCATION_ID" ||
        name == "NORVEL_SYSTEMD_UNIT_DIR" || name == "UPGRADE_TEST_VERSION_MODE")
      continue;
    env.push_back(entry);
  }
  // The host's data goes under the test folder: Conf and Logs under programData/Norvel. The unit
  // folder "units" is never created, so the host finds no unit.
  env.push_back("ProgramData=" + programData);
  env.push_back("NORVEL_SYSTEMD_UNIT_DIR=" + unitDir);
  return env;
}

// Starts the host with "--run" and exactly the given environment. stdin comes from /dev/null and
// stdout goes to outputFile. The stderr dup is added after stdout is opened, so stderr lands in
// the same file. posix_spawn does not search PATH, so exe must be a path. Returns -1 when the
// spawn fails.
pid_t StartHost(const std::string& exe, const std::vector<std::string>& env, const std::string& outputFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("--run"), nullptr};
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for a child to end; its exit status, or -1 when it did not end in time.
int WaitForExit(pid_t pid, int timeoutMs) {
  int status = 0;
  // Polling with WNOHANG also reaps the child once it has ended.
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
  if (!ended) return -1;
  // Death by a signal maps to 128 plus the signal number, as shells report it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(UpgradeEndToEnd, TheHostReplacesItselfAndAnswersAgainOnTheSamePort) {
  TTempDir dir;
  // TCleanup is declared after dir, so its destructor ends the host and the script before the
  // temporary folder is removed, even when an ASSERT returns early.
  struct TCleanup {
    std::string folder;
    ~TCleanup() { EndProcessesOf(folder); }
  } cleanup{dir.Path()};

  const std::string exe = dir.File("testhost");
  const std::string original = FileText(TESTHOST_PATH);
  ASSERT_FALSE(original.empty());
  ASSERT_TRUE(platform::WriteFileAtomic(exe, original, 0750));
  const std::string programData = dir.File("pd");
  const int port = FindFreePort();
  ASSERT_TRUE(platform::ForceDirectories(programData + "/Norvel/Conf"));
  ASSERT_TRUE(platform::WriteFileAtomic(
      programData + "/Norvel/Conf/testhost.yaml",
      "main:\n  port: " + std::to_string(port) + "\n  whitelist: '127.0.0.1'\n  logfile: 'testhost.log'\n"));
  const auto env = HostEnvironment(programData, dir.File("units"));

  const pid_t old = StartHost(exe, env, dir.File("first.out"));
  ASSERT_GT(old, 0);
  // Any response with a nonzero status counts as the host answering; the route and the status code
  // do not matter.
  auto answers = [&] { return RawExchange(port, RequestText("GET", "/api/status", "")).Status != 0; };
  if (!WaitUntil(answers, 20000)) {
    kill(old, SIGKILL);
    WaitForExit(old, 5000);
    FAIL() << "the host did not answer: " << FileText(dir.File("first.out"));
  }

  // Initialise needs no token and answers 201 with the first administrator token.
  TRawResponse init = RawExchange(port, RequestText("GET", "/api/admin/initialise", ""));
  ASSERT_EQ(init.Status, 201) << init.Body;
  // The marker is 17 characters long, so the token is the 36 characters that follow it.
  const std::string admin = init.Body.substr(init.Body.find("\"admin_token\" : \"") + 17, 36);

  // The upload is the host itself with a mark at its end, so that the swap
  // shows in the executable's content.
  const std::string upload = original + "\nupgraded-by-test-" + std::to_string(getpid()) + "\n";
  // A correct upgrade upload. The mark appended to the host's bytes changes its MD5, so the digest
  // is taken from the upload itself.
  const TRawResponse answer = PostUpgrade(
      port, admin,
      {{"file", "testhost", upload}, {"platform", "", "linux-x86_64"}, {"md5", "", platform::Md5Hex(upload)}});
  EXPECT_EQ(answer.Status, 201);
  EXPECT_EQ(answer.Body, "{\"status\":\"ok\", \"message\":\"Upgrade initiated\"}");
  if (answer.Status != 201) {
    kill(old, SIGTERM);
    WaitForExit(old, 10000);
    FAIL() << FileText(programData + "/Norvel/Logs/testhost.log");
  }
  // The script waits 5 s before it looks at the old process.
  EXPECT_EQ(FileText(exe + "_new"), upload);
  // The script is written next to the executable, under the name upgrade.sh.
  const std::string script = FileText(dir.File("upgrade.sh"));
  // The script must wait for the old process, so the pid it names must be the old host's pid.
  EXPECT_NE(script.find("\npid=" + std::to_string(old) + "\n"), std::string::npos) << script;

  // The old process stops in its normal order, by itself.
  const int exitCode = WaitForExit(old, 20000);
  // On a timeout, the old host is killed and reaped, and exitCode stays -1 so the expectation
  // below fails.
  if (exitCode == -1) kill(old, SIGKILL), WaitForExit(old, 5000);
  EXPECT_EQ(exitCode, 0) << FileText(dir.File("first.out"));

  // The script swaps the files, starts the new executable and removes itself.
  EXPECT_TRUE(WaitUntil([&] { return !platform::FileExists(dir.File("upgrade.sh")); }, 30000));
  EXPECT_FALSE(platform::FileExists(exe + "_new"));
  // The executable now holds the upload, mark included.
  EXPECT_EQ(FileText(exe), upload);

  // The new process answers on the same port and knows the saved tokens.
  TRawResponse tokens;
  // An admin route answering 200 with the old token shows the new process reads the tokens the old
  // one saved under programData.
  EXPECT_TRUE(WaitUntil(
      [&] {
        tokens = RawExchange(port, RequestText("GET", "/api/admin/tokens", admin));
        return tokens.Status == 200;
      },
      20000))
      << tokens.Status << " " << tokens.Body;
  // Only executable paths are counted, so a shell still running the script is not counted. Exactly
  // one host must run from the folder, and it must be a new process.
  const std::vector<pid_t> running = ProcessesOf(dir.Path(), true);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running[0], old);

  // Both daemons write to the same log file, so one file holds the old host's start, its
  // acceptance of the upgrade, and the new host's start.
  const std::string log = FileText(programData + "/Norvel/Logs/testhost.log");
  for (const std::string& line :
       {"[INFO ] Upgrade binary prepared. Batch file: " + dir.File("upgrade.sh"),
        std::string("[INFO ] Upgrade request successful, application will shut down shortly."),
        "Daemon started, PID=" + std::to_string(old), "Daemon started, PID=" + std::to_string(running[0])})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

#endif  // TESTHOST_PATH

}  // namespace
