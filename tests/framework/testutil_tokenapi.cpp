/*
 * Runs the token API thread for tests with its token routes and schemas added and its upgrade
 * executable moved into a temporary folder. TTokenApiServer points the store's folder variables
 * into that folder, sets the token file name, installs the test configuration, then starts the
 * thread and waits for its port. The destructor undoes this in reverse: it stops and destroys the
 * thread before clearing the configuration and restoring the default token file name. Call sends
 * raw requests to the port, AddToken writes straight to the store, and NonLoopbackAddress supplies
 * an address outside the loopback range.
 */
#include "framework/testutil_tokenapi.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <thread>

#include "common/listening.h"
#include "framework/tokens.h"
#include "platform/folders.h"

namespace {
constexpr const char* kTokenFileName = "tokenapi-test.json";
}

TTokenTestApi::~TTokenTestApi() {
  // Execute calls the overrides of this class; it must end first.
  Terminate();
  WaitFor();
}

void TTokenTestApi::RegisterRoutes() {
  TTokenApiThread::RegisterRoutes();
  RegisterTokenRoutes("Initialise the token database (one-time operation)");
}

std::string TTokenTestApi::UpgradeExePath() const {
  // An empty UpgradeExe falls back to the base class's path.
  return UpgradeExe.empty() ? TTokenApiThread::UpgradeExePath() : UpgradeExe;
}

void TTokenTestApi::AddSchemas(platform::TJsonValue& Schemas) {
  TTokenApiThread::AddSchemas(Schemas);
  AddTokenSchemas(Schemas);
}

TTokenApiServer::TTokenApiServer()
    : programData_("ProgramData", root_.Path() + "/pd"),
      localAppData_("LOCALAPPDATA", ""),
      appData_("APPDATA", ""),
      versionMode_("UPGRADE_TEST_VERSION_MODE", "fail") {
  platform::ForceDirectories(root_.Path() + "/bin");
  SetTokenFileName(kTokenFileName);
  UseTestConfig("127.0.0.1");
  // UpgradeExe is assigned before Init and Start, so the running thread never sees the default
  // path.
  api_ = std::make_unique<TTokenTestApi>(nullptr);
  api_->UpgradeExe = UpgradeExe();
  api_->Init();
  api_->Start();
  port_ = WaitUntilListening(*api_);
}

TTokenApiServer::~TTokenApiServer() {
  // StopServer only runs on a thread still running; WaitFor and reset then run in every case, and
  // the global configuration and token file name are restored only after the thread is gone.
  if (!api_->Finished()) api_->StopServer();
  api_->WaitFor();
  api_.reset();
  SetConfigInstance(nullptr);
  SetTokenFileName("tokens.json");
}

std::string TTokenApiServer::UpgradeExe() const {
  return root_.Path() + "/bin/molvan";
}

std::string TTokenApiServer::TokenFile() const {
  // Lies under the "pd" folder that the ProgramData variable is pointed at in the constructor.
  return root_.Path() + "/pd/Norvel/Conf/" + kTokenFileName;
}

TRawResponse TTokenApiServer::Call(const std::string& method, const std::string& target,
                                   const std::string& key, const std::string& body,
                                   const std::string& sourceIp, const std::string& extraHeaders) {
  return RawExchange(port_, RequestText(method, target, key, extraHeaders, body), sourceIp);
}

std::string TTokenApiServer::AddToken(const std::string& role) {
  std::string token;
  CreateToken(token, role, "test " + role, 0);
  return token;
}

std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  // The loop ends at the first match because found is no longer empty; entries without an address
  // or not IPv4 are skipped.
  for (ifaddrs* item = list; item && found.empty(); item = item->ifa_next) {
    if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
    if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}
