#include "hardware/deviceprro.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "framework/tokens.h"
#include "hardware/testutil_fiscal.h"
#include "platform/base64.h"
#include "platform/compression.h"
#include "platform/cp1251.h"
#include "platform/datetime.h"

namespace molvan {

using platform::TJsonValue;

namespace {

// A fixed "now" for the expiry and the "Shifts" dates.
const platform::TDateTime kNow = platform::EncodeDateTime({2026, 3, 10, 12, 0, 0, 0});

// Fixture for the worker tests: it owns one rig and pins the platform clock for the test's whole
// run.
class Registrar : public ::testing::Test {
 protected:
  // The clock must be set before rig.Start, because the key expiry is judged against "now" during
  // initialisation.
  void SetUp() override { platform::SetClock([] { return kNow; }); }
  // Clearing the clock leaves no fixed time behind for later tests in the same process.
  void TearDown() override { platform::SetClock(nullptr); }

  // Reads a fresh copy of the fiscal details on each call, so a check sees the state after the
  // last exchange.
  TJsonValue Details(TPrroWorkerThread& worker) { return worker.GetFiscalDetails(); }
  // Shortcut to the "remote_status" text, which the exchange tests compare against names such as
  // "OK", "Timeout" or "Client Error: 404".
  std::string Remote(TPrroWorkerThread& worker) { return worker.GetFiscalDetails().Find("remote_status")->AsString(); }

  TFiscalRig rig;
};

// ---- initialisation ----

struct TExpiryCase {
  const char* Name;
  double DaysFromNow;  // < -1e6: the library lists no certificate; > 1e6: no valid date
  std::string KeyStatus;
  TStatus State;
  // "key" means the expected status message is the key status, a space and "Unknown", since no
  // exchange has run yet.
  std::string Message;
};

class KeyExpiry : public Registrar, public ::testing::WithParamInterface<TExpiryCase> {};

TEST_P(KeyExpiry, GivesTheKeyStatusAndState) {
  const auto& c = GetParam();
  std::string expiryDate;
  if (c.DaysFromNow < -1e6) {
    // A failing certificate listing leaves the expiry unknown, so no key_expiry_date appears in
    // the details.
    rig.StandIn.FailCall("EUEnumOwnCertificates", 4);
  } else if (c.DaysFromNow > 1e6) {
    // Month 13 gives a date that cannot be valid, which the worker reports as "Invalid expiry
    // date".
    rig.StandIn.SetKeyExpiry(2030, 13, 1, 0, 0);
  } else {
    platform::TDateTimeParts p = platform::DecodeDateTime(kNow + c.DaysFromNow);
    rig.StandIn.SetKeyExpiry(p.Year, p.Month, p.Day, p.Hour, p.Minute);
    char text[16];
    snprintf(text, sizeof text, "%04d-%02d-%02d", p.Year, p.Month, p.Day);
    expiryDate = text;
  }
  auto& worker = rig.Start(rig.Device("prro1"));
  std::string keyStatus = c.KeyStatus;
  // Only the OK case carries the expiry time, so the expected text is completed here with the
  // token date format.
  if (keyStatus == "OK - Expires at ")
    keyStatus += TokenDateTimeToText(platform::EncodeDateTime(platform::DecodeDateTime(kNow + c.DaysFromNow)));
  TJsonValue details = Details(worker);
  EXPECT_EQ(details.Find("key_status")->AsString(), keyStatus);
  EXPECT_EQ(details.Find("remote_status")->AsString(), "Unknown");
  if (expiryDate.empty()) {
    EXPECT_EQ(details.Find("key_expiry_date"), nullptr);
  } else {
    ASSERT_NE(details.Find("key_expiry_date"), nullptr);
    EXPECT_EQ(details.Find("key_expiry_date")->AsString(), expiryDate);
  }
  TWorkerStatus status = rig.Status("prro1");
  EXPECT_EQ(status.Status, c.State);
  // For example, the expired case expects "Error: Expired Unknown" together with stError.
  EXPECT_EQ(status.StatusMessage, c.Message == "key" ? keyStatus + " Unknown" : c.Message);
  EXPECT_EQ(status.Details, details.ToString());
  // The key does not stop the worker: it initialised and answers.
  EXPECT_TRUE(rig.Log.Contains("PRRO worker prro1 initialized successfully."));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyExpiry,
    ::testing::Values(TExpiryCase{"expired_ten_days_ago", -10, "Error: Expired", stError, "key"},
                      TExpiryCase{"in_23_hours", 23.0 / 24, "Error: Expired", stError, "key"},
                      TExpiryCase{"in_1000_days", 1000 + 1.0 / 24, "Warning: Expires in 1000 days", stWarning, "key"},
                      TExpiryCase{"in_1001_days", 1001 + 1.0 / 24, "OK - Expires at ", stOK, "Running"},
                      TExpiryCase{"at_midnight", 1500.5, "OK - Expires at ", stOK, "Running"},
                      TExpiryCase{"unknown", -2e6, "OK - Expiry date unknown", stOK, "Running"},
                      TExpiryCase{"invalid", 2e6, "OK - Invalid expiry date", stOK, "Running"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Covers a successful start: the certificate store, the owner info, the log lines and the key
// reset on stop.
TEST_F(Registrar, InitialisationPreparesTheLibraryAndLogsTheOwner) {
  auto& worker = rig.Start(rig.Device("prro1"));
  uint32_t values[7];
  // The file store path must be the certs folder under the rig directory, ending in a slash.
  EXPECT_EQ(rig.StandIn.FileStore(values), rig.Dir.Path() + "/certs/");
  // The seven other settings are expected as 101 through 107 in order.
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(values[i], 101 + i) << "value " << i << " passed on in order";
  EXPECT_EQ(rig.StandIn.CallCount("EUFreeCertOwnerInfo"), 1);
  EXPECT_TRUE(rig.Log.Contains("[INFO ] Cert path set to " + rig.Dir.Path() + "/certs/"));
  EXPECT_TRUE(rig.Log.Contains("[DEBUG] ReadPrivateKeyFile returned 0 for prro1"));
  EXPECT_TRUE(rig.Log.Contains("[INFO ] Private key loaded successfully for prro1: ТОВ «Тест» Ключ"));
  EXPECT_TRUE(rig.Log.Contains("[INFO ] Loaded key expires at 15.06.2030 12:30:00"));
  EXPECT_TRUE(rig.Log.Contains("[WARN ] Fiscal server address for device prro1 replaced by MOLVAN_FISCAL_BASE_URL: " +
                               rig.Server.BaseUrl() + "/fs"));
  EXPECT_EQ(rig.Status("prro1").StatusMessage, "Running");
  worker.Stop();
  // Stop must reset the loaded private key exactly once.
  EXPECT_EQ(rig.StandIn.CallCount("EUResetPrivateKey"), 1);
}

struct TInitFailure {
  const char* Name;
  TDeviceProperties Extra;
  const char* FailingCall;  // made to fail with code 9, or ""
  std::string Message;      // "%k" stands for the key path, "%l" for the library folder
  // Stays "Checking..." when the failure comes before the key is read; a failed key read puts its
  // error here.
  std::string KeyStatus;    // after the failure
};

class InitFailure : public Registrar, public ::testing::WithParamInterface<TInitFailure> {};

TEST_P(InitFailure, LeavesTheWorkerInErrorWithTheText) {
  const auto& c = GetParam();
  if (*c.FailingCall) rig.StandIn.FailCall(c.FailingCall, 9);
  TDeviceProperties extra;
  std::string message = c.Message;
  for (const auto& [key, value] : c.Extra) {
    std::string v = value;
    // The markers are swapped before the device is built, so the expected message can name the
    // real path.
    if (v == "%incomplete") v = TStandIn::IncompleteFolder();
    if (v == "%missing") v = rig.Dir.File("absent.dat");
    extra.Add(key, v);
  }
  // Replaces only the first occurrence of a marker, which is enough because each message holds at
  // most one.
  auto replace = [&](const std::string& mark, const std::string& with) {
    size_t at = message.find(mark);
    if (at != std::string::npos) message.replace(at, mark.size(), with);
  };
  // With no key_path override, the message names the rig's default key file.
  replace("%k", extra.Find("key_path") ? *extra.Find("key_path") : rig.KeyPath);
  replace("%l", extra.Find("lib_path") ? *extra.Find("lib_path") : TStandIn::Folder());
  auto& worker = rig.Start(rig.Device("prro1", extra));
  TWorkerStatus status = rig.Status("prro1");
  EXPECT_EQ(status.Status, stError);
  EXPECT_EQ(status.StatusMessage, message);
  EXPECT_TRUE(rig.Log.Contains("[ERROR] Failed to initialize device prro1: " + message));
  EXPECT_EQ(Details(worker).Find("key_status")->AsString(), c.KeyStatus);
  // Its exchanges fail without reaching the server.
  TPrroResponse response;
  // A worker that failed to initialise must answer 500 itself and send nothing to the server.
  worker.PostCommand(response, "ServerState", 0, 0);
  EXPECT_EQ(response.StatusCode, 500);
  EXPECT_TRUE(rig.Server.Requests().empty());
  // ... and change only the remote status: the worker still shows why it cannot sign.
  status = rig.Status("prro1");
  EXPECT_EQ(status.Status, stError);
  EXPECT_EQ(status.StatusMessage, message);
  // Only the remote status moves to "Internal Error"; the error message from initialisation stays
  // the status message.
  EXPECT_EQ(Remote(worker), "Internal Error");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitFailure,
    ::testing::Values(
        TInitFailure{"no_key_file", {{"key_path", "%missing"}}, "", "Key file not found: %k", "Checking..."},
        TInitFailure{"no_password", {{"key_password", ""}}, "",
                     "Required property \"key_password\" not found in config", "Checking..."},
        TInitFailure{"no_library", {{"lib_path", "/no/such/folder/"}}, "",
                     "Failed to load EUSignCP library from %l", "Checking..."},
        TInitFailure{"incomplete_library", {{"lib_path", "%incomplete"}}, "",
                     "Failed to load EUSignCP library from %l", "Checking..."},
        TInitFailure{"initialise_fails", {}, "EUInitialize",
                     "Failed to initialize EUSignCP library: Помилка бібліотеки 9", "Checking..."},
        TInitFailure{"file_store_unreadable", {}, "EUGetFileStoreSettings",
                     "Failed to read file storage config: 9 - Помилка бібліотеки 9", "Checking..."},
        TInitFailure{"file_store_unwritable", {}, "EUSetFileStoreSettings",
                     "Failed to write file storage config: 9 - Помилка бібліотеки 9", "Checking..."},
        TInitFailure{"wrong_password", {{"key_password", "guess"}}, "",
                     "Failed to read private key from %k. Error 24: Помилка бібліотеки 24",
                     "Error: Помилка бібліотеки 24"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Relative paths are joined to the given folder with backslashes turned into slashes and "." and
// ".." resolved. An empty value gives the folder itself.
TEST(PrroPath, RelativePathsAreTakenFromTheFolder) {
  struct TCase {
    const char* Value;
    const char* Expected;
  };
  const TCase cases[] = {
      {"keys\\key.dat", "/opt/molvan/keys/key.dat"},
      {"keys/../certs/./a.dat", "/opt/molvan/certs/a.dat"},
      {"", "/opt/molvan/"},
      {"certs/", "/opt/molvan/certs/"},
      {"/etc/keys/key.dat", "/etc/keys/key.dat"},
      {"\\keys\\key.dat", "\\keys\\key.dat"},
      {"C:\\Norvel\\Keys\\Key.dat", "C:\\Norvel\\Keys\\Key.dat"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakePrroPathAbsolute(c.Value, "/opt/molvan/"), c.Expected) << c.Value;
}

// ---- commands ----

TEST_F(Registrar, EachCommandIsSentAsItsExactSignedBody) {
  // Each case maps N1 and N2 to that command's fields. Numbers are sent as JSON strings, including
  // the largest int64 and a negative value.
  auto& worker = rig.Start(rig.Device("prro1"));
  struct TCase {
    std::string Command;
    int64_t N1, N2;
    std::string Body;
  };
  const std::vector<TCase> cases = {
      {"ServerState", 0, 0, "{ \"Command\" : \"ServerState\" }"},
      {"TransactionsRegistrarState", 4000123456, 0,
       "{ \"Command\" : \"TransactionsRegistrarState\", \"NumFiscal\" : \"4000123456\" }"},
      {"LastShiftTotals", 7, 0, "{ \"Command\" : \"LastShiftTotals\", \"NumFiscal\" : \"7\" }"},
      {"Check", 4000123456, 9223372036854775807,
       "{ \"Command\" : \"Check\", \"RegistrarNumFiscal\" : \"4000123456\", \"NumFiscal\" : "
       "\"9223372036854775807\", \"Original\" : true }"},
      {"Documents", 1, -2, "{ \"Command\" : \"Documents\", \"NumFiscal\" : \"1\", \"OpenShiftFiscalNum\" : \"-2\" }"},
      {"ZRep", 5, 6,
       "{ \"Command\" : \"ZRep\", \"RegistrarNumFiscal\" : \"5\", \"NumFiscal\" : \"6\", \"Original\" : \"true\" }"},
      {"Shifts", 3, 0,
       "{ \"Command\" : \"Shifts\", \"NumFiscal\" : \"3\", \"From\" : \"2026-03-07T12:00:00\", \"To\" : "
       "\"2026-03-10T12:00:00\" }"},
      {"serverSTATE", 0, 0, "{ \"Command\" : \"serverSTATE\" }"},
  };
  for (const auto& c : cases) {
    TPrroResponse response;
    worker.PostCommand(response, c.Command, c.N1, c.N2);
    EXPECT_EQ(response.StatusCode, 200) << c.Command << ": " << response.Body;
    // The server's default "{}" comes back with each line ended by CRLF.
    EXPECT_EQ(response.Body, "{}\r\n");
  }
  auto requests = rig.Server.Requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // SignedPayloadOf unwraps the signed, gzipped body, so the check compares the exact JSON text
    // that was signed.
    EXPECT_EQ(SignedPayloadOf(requests[i]), cases[i].Body);
    EXPECT_EQ(requests[i].Method, "POST");
    EXPECT_EQ(requests[i].Target, "/fs/cmd");
    EXPECT_EQ(requests[i].Header("Content-Encoding"), "gzip");
    EXPECT_EQ(requests[i].Header("Content-Type"), "application/octet-stream");
  }
  // Every signature text went back to the library.
  EXPECT_EQ(rig.StandIn.CallCount("EUSignDataInternal"), static_cast<int>(cases.size()));
  // Outstanding at zero means every signature buffer taken from the library was freed again.
  EXPECT_EQ(rig.StandIn.Outstanding(), 0);
  // Each of the eight successful commands counts as one event.
  EXPECT_EQ(rig.Context.GetWorkerStatus("prro1").TotalEvents, static_cast<int64_t>(cases.size()));

  TPrroResponse unknown;
  // An unknown command is refused before signing and sends no request, so the server's count stays
  // at the number of cases.
  worker.PostCommand(unknown, "Reboot", 1, 2);
  EXPECT_EQ(unknown.StatusCode, 500);
  EXPECT_EQ(unknown.Body, "{ \"result\" : \"Error\", \"message\" : \"Unknown command: Reboot\", \"status_code\" : 500 }");
  EXPECT_TRUE(rig.Log.Contains("[WARN ] Generating error response for prro1: 500 - Unknown command: Reboot"));
  EXPECT_EQ(rig.Server.Requests().size(), cases.size());
}

TEST_F(Registrar, ConcurrentExchangesOfOneWorkerEachGetTheirOwnAnswer) {
  auto& worker = rig.Start(rig.Device("prro1"));
  constexpr int kThreads = 4, kEach = 3;
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        TPrroResponse response;
        // Each call gets its own NumFiscal (t*100+i), so every request body is distinct and a
        // crossed or lost answer shows in the counts.
        worker.PostCommand(response, "LastShiftTotals", t * 100 + i, 0);
        if (response.StatusCode == 200 && response.Body == "{}\r\n") ++succeeded;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded, kThreads * kEach);
  std::set<std::string> bodies;
  for (const auto& r : rig.Server.Requests()) bodies.insert(SignedPayloadOf(r));
  // Twelve distinct, non-empty signed bodies show that concurrent signing neither mixes nor blanks
  // payloads.
  EXPECT_EQ(bodies.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(bodies.count(""), 0u);
  EXPECT_EQ(rig.StandIn.Outstanding(), 0);
}

TEST_F(Registrar, AStopCancelsAnExchangeWaitingOnASilentServer) {
  rig.Server.SetDefault(TScriptedReaction::Silent());
  // A long timeout and three retries mean only the cancel can end the exchange within the wait.
  auto& worker = rig.Start(rig.Device("prro1", {{"timeout_ms", "60000"}, {"http_retries", "3"}}));
  TPrroResponse response;
  std::atomic<bool> done{false};
  std::thread exchange([&] {
    worker.PostCommand(response, "ServerState", 0, 0);
    done = true;
  });
  // Cancels only after the request has reached the server, so the cancel hits a read in progress,
  // not a connect.
  WaitUntil([&] { return !rig.Server.Requests().empty(); }, 5000);
  worker.CancelPendingWork();
  // The silent server holds the connection for 15 s; the exchange must end long before.
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 5000));
  exchange.join();
  // A cancelled command answers 503 with "Cancelled" in the body and is not retried, so only one
  // request was made.
  EXPECT_EQ(response.StatusCode, 503);
  EXPECT_NE(response.Body.find("Cancelled"), std::string::npos) << response.Body;
  EXPECT_EQ(rig.Server.Requests().size(), 1u);
}

// ---- answers ----

std::string TicketXml(const std::string& inner) {
  // Prefixes the declaration the worker looks for, with the windows-1251 encoding fiscal tickets
  // use.
  return "<?xml version=\"1.0\" encoding=\"windows-1251\"?>" + inner;
}

struct TAnswerCase {
  const char* Name;
  std::vector<TScriptedReaction> Reactions;
  // Number of requests the server must have seen, retries included.
  int Requests;
  int Code;
  std::string Body;  // "" to skip
  std::string Remote;
  std::string LogLine;  // "" to skip
};

class Answers : public Registrar, public ::testing::WithParamInterface<TAnswerCase> {};

TEST_P(Answers, BecomeTheRoutesResponse) {
  const auto& c = GetParam();
  for (const auto& r : c.Reactions) rig.Server.Push(r);
  // Two retries and a 300 ms read limit keep the retry and timeout cases short.
  auto& worker = rig.Start(rig.Device("prro1", {{"http_retries", "2"}, {"timeout_ms", "300"}}));
  TPrroResponse response;
  worker.PostCommand(response, "Check", 1, 2);
  EXPECT_EQ(static_cast<int>(rig.Server.Requests().size()), c.Requests);
  EXPECT_EQ(response.StatusCode, c.Code) << response.Body;
  if (!c.Body.empty()) {
    EXPECT_EQ(response.Body, c.Body);
  }
  EXPECT_EQ(Remote(worker), c.Remote);
  if (!c.LogLine.empty()) {
    EXPECT_TRUE(rig.Log.Contains(c.LogLine)) << c.LogLine;
  }
}

const std::string kTicket =
    TicketXml("<TICKET><ORDERTAXNUM>123456</ORDERTAXNUM><ZREP/></TICKET>");
// Expected route body for kTicket: the tax number taken from ORDERTAXNUM, result OK, and the
// ticket XML as an escaped JSON string.
const std::string kTicketBody =
    "{ \"ordertaxnum\" : \"123456\", \"result\" : \"OK\", \"message\" : \"" + platform::JsonEscape(kTicket) + "\" }";

INSTANTIATE_TEST_SUITE_P(
    Cases, Answers,
    ::testing::Values(
        TAnswerCase{"json",
                    {TScriptedReaction::Reply(200, "OK", "{\"Status\":1}\n{\"x\":2}",
                                              {"Content-Type: application/json; charset=utf-8"})},
                    1, 200, "{\"Status\":1}\r\n{\"x\":2}\r\n", "OK", "[INFO ] Device prro1 received response code: 200"},
        TAnswerCase{"signed_ticket",
                    {TScriptedReaction::Reply(200, "OK", SignedTicket(kTicket + "\xC0\xC1"))},
                    1, 200, kTicketBody, "OK",
                    "[INFO ] Received document with tax number 123456 from device prro1"},
        TAnswerCase{"accepted_202_is_success",
                    {TScriptedReaction::Reply(202, "Accepted", SignedTicket(kTicket))},
                    1, 200, kTicketBody, "OK", ""},
        TAnswerCase{"zrep_and_ticket_cut_at_ticket",
                    {TScriptedReaction::Reply(200, "OK", SignedTicket(TicketXml("<ZREP><TICKET>a</TICKET></ZREP>")))},
                    1, 200,
                    "{ \"ordertaxnum\" : null, \"result\" : \"OK\", \"message\" : \"" +
                        platform::JsonEscape(TicketXml("<ZREP><TICKET>a</TICKET>")) + "\" }",
                    "OK", ""},
        TAnswerCase{"closing_tag_before_the_xml_is_skipped",
                    {TScriptedReaction::Reply(200, "OK", SignedTicket("</TICKET>" + kTicket))},
                    1, 200, kTicketBody, "OK", ""},
        TAnswerCase{"closing_tag_only_before_the_xml",
                    {TScriptedReaction::Reply(200, "OK", "<TICKET></TICKET>" + TicketXml("<TICKET>"))},
                    1, 200,
                    "{ \"result\" : \"Error\", \"message\" : \"Could not parse XML ticket from response\", "
                    "\"status_code\" : 200 }",
                    "OK", ""},
        TAnswerCase{"no_ticket",
                    {TScriptedReaction::Reply(200, "OK", std::string("\x01\x02no xml", 8))},
                    1, 200,
                    "{ \"result\" : \"Error\", \"message\" : \"Could not parse XML ticket from response\", "
                    "\"status_code\" : 200 }",
                    "OK",
                    "[WARN ] Could not parse XML ticket from device prro1; raw answer (8 bytes, hex): 01026E6F20786D6C"},
        TAnswerCase{"empty_answer_is_the_reason_phrase",
                    {TScriptedReaction::Reply(200, "All Fine", "")},
                    1, 200, "", "OK", "raw answer (0 bytes, hex): "},
        TAnswerCase{"gzip_damaged",
                    {TScriptedReaction::Reply(200, "OK", "\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03garbage",
                                              {"Content-Encoding:  GZIP "})},
                    1, 500, "", "Decompression Error", "Decompression error: "},
        TAnswerCase{"not_found_not_retried",
                    {TScriptedReaction::Reply(404, "Not Found", "no such thing")},
                    1, 404,
                    "{ \"result\" : \"Error\", \"message\" : \"no such thing\\r\\n\", \"status_code\" : 404 }",
                    "Client Error: 404", ""},
        TAnswerCase{"server_errors_retried_then_remote_error",
                    {TScriptedReaction::Reply(503, "Busy", "x"), TScriptedReaction::Reply(503, "Busy", "x"),
                     TScriptedReaction::Reply(503, "Busy", "x")},
                    3, 502,
                    "{ \"result\" : \"Error\", \"message\" : \"Remote server error after all retries\", "
                    "\"status_code\" : 502 }",
                    "Remote Error", "[WARN ] Request for device prro1 failed with server error 503. Retrying (2/2)..."},
        TAnswerCase{"server_error_then_ticket",
                    {TScriptedReaction::Reply(500, "Oops", "x"), TScriptedReaction::Reply(200, "OK", SignedTicket(kTicket))},
                    2, 200, kTicketBody, "OK",
                    "[WARN ] Request for device prro1 failed with server error 500. Retrying (1/2)..."},
        TAnswerCase{"dropped_connections_retried",
                    {TScriptedReaction::DropConnection(), TScriptedReaction::DropConnection(),
                     TScriptedReaction::DropConnection()},
                    3, 503, "", "Connection Error", "failed with socket error: "},
        TAnswerCase{"silent_server_times_out",
                    {TScriptedReaction::Silent(), TScriptedReaction::Silent(), TScriptedReaction::Silent()},
                    3, 504,
                    "{ \"result\" : \"Error\", \"message\" : \"Request Timeout after all retries\", \"status_code\" : 504 }",
                    "Timeout", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// A stop while a document's answer is awaited: the answer is waited for up to
// 5 s from the start of the stop; without one, the till is told the document
// may have arrived, never that the connection failed.
TEST_F(Registrar, AStopWaitsBrieflyForTheAnswerToADocumentAlreadySent) {
  // The text expected when no answer comes: 504 and a warning that the document may have arrived.
  const std::string cancelled =
      "{ \"result\" : \"Error\", \"message\" : \"Cancelled at service stop after sending; the document may "
      "have reached the server\", \"status_code\" : 504 }";
  struct TCase {
    const char* Name;
    TScriptedReaction Reaction;
    int Code;
    std::string Body;  // "" to skip
    std::string Remote;
    // The reply is delayed 1500 ms, so it lands inside the 5 s wait; without a reply the wait ends
    // near 5 s. The bounds allow for scheduling.
    int MinMs, MaxMs;  // from the start of the stop to the answer
  };
  const TCase cases[] = {
      {"answered within the wait", TScriptedReaction::Reply(200, "OK", SignedTicket(kTicket)).After(1500), 200,
       kTicketBody, "OK", 1000, 4000},
      {"no answer", TScriptedReaction::Silent(), 504, cancelled, "Timeout", 4500, 7000},
  };
  for (const auto& c : cases) {
    // A fresh rig per case keeps each case's server queue and request count apart.
    TFiscalRig local;
    local.Server.Push(c.Reaction);
    // The 60 s timeout rules out the read limit, so only the stop's own wait can end the silent
    // case.
    auto& worker = local.Start(local.Device("prro1", {{"timeout_ms", "60000"}}));
    TPrroResponse response;
    std::atomic<bool> done{false};
    std::thread exchange([&] {
      worker.PostDocument(response, platform::Base64Encode("<?xml?><CHECK/>"));
      done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return !local.Server.Requests().empty(); }, 5000)) << c.Name;
    const auto stopped = std::chrono::steady_clock::now();
    worker.CancelPendingWork();
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 10000)) << c.Name;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count();
    exchange.join();
    EXPECT_GE(ms, c.MinMs) << c.Name;
    EXPECT_LE(ms, c.MaxMs) << c.Name;
    EXPECT_EQ(response.StatusCode, c.Code) << c.Name << ": " << response.Body;
    if (!c.Body.empty()) {
      EXPECT_EQ(response.Body, c.Body) << c.Name;
    }
    EXPECT_EQ(worker.GetFiscalDetails().Find("remote_status")->AsString(), c.Remote) << c.Name;
    // Neither case may post the document a second time after the stop.
    EXPECT_EQ(local.Server.Requests().size(), 1u) << c.Name;
  }
}

// Each read waits at most timeout_ms, however long the whole attempt may take.
TEST_F(Registrar, ASilentServerEndsTheAttemptAtTheTimeLimitOfOneRead) {
  rig.Server.SetDefault(TScriptedReaction::Silent());
  // Zero retries make one attempt, so the elapsed time is that of one read.
  auto& worker = rig.Start(rig.Device("prro1", {{"timeout_ms", "2000"}, {"http_retries", "0"}}));
  TPrroResponse response;
  const auto started = std::chrono::steady_clock::now();
  worker.PostCommand(response, "ServerState", 0, 0);
  // A 2000 ms read limit must end the attempt well under 4 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(response.StatusCode, 504) << response.Body;
  EXPECT_EQ(Remote(worker), "Timeout");
}

TEST_F(Registrar, GzipAnswerWithOptionalHeaderFieldsIsDecoded) {
  // FNAME and FCOMMENT set: the fixed 10 bytes are not the whole header.
  std::string deflated = platform::GzipCompress(SignedTicket(kTicket)).substr(10);
  // The flag byte sets FNAME and FCOMMENT, so the NUL-ended name "t.xml" and comment "c" must be
  // skipped before inflating.
  std::string member = std::string("\x1F\x8B\x08\x18\x00\x00\x00\x00\x00\x03", 10) + std::string("t.xml\0c\0", 8) +
                       deflated;
  rig.Server.Push(TScriptedReaction::Reply(200, "OK", member, {"Content-Encoding: gzip"}));
  auto& worker = rig.Start(rig.Device("prro1"));
  TPrroResponse response;
  worker.PostCommand(response, "Check", 1, 2);
  EXPECT_EQ(response.StatusCode, 200);
  EXPECT_EQ(response.Body, kTicketBody);
}

TEST_F(Registrar, RetriesFollowHttpRetries) {
  struct TCase {
    const char* Retries;
    size_t Requests;
  };
  // Requests are retries plus one. A negative count acts as zero, and a non-numeric value falls
  // back to two retries (three requests).
  const TCase cases[] = {{"0", 1}, {"-3", 1}, {"abc", 3}, {"1", 2}};
  for (const auto& c : cases) {
    TFiscalRig local;
    local.Server.SetDefault(TScriptedReaction::Reply(500, "Err", "x"));
    auto& worker = local.Start(local.Device("p", {{"http_retries", c.Retries}}));
    TPrroResponse response;
    worker.PostCommand(response, "ServerState", 0, 0);
    // Every attempt gets 500, so after the last retry the route answers 502.
    EXPECT_EQ(response.StatusCode, 502) << c.Retries;
    EXPECT_EQ(local.Server.Requests().size(), c.Requests) << c.Retries;
  }
}

// ---- documents ----

TEST_F(Registrar, DocumentIsSignedInWindows1251AndNeverPostedTwiceOnceItMayHaveArrived) {
  auto& worker = rig.Start(rig.Device("prro1", {{"http_retries", "2"}, {"timeout_ms", "300"}}));
  const std::string xml = "<?xml version=\"1.0\"?><CHECK><ORDERNUM>17</ORDERNUM><NAME>Хліб житній</NAME></CHECK>";
  std::string base64 = platform::Base64Encode(xml);
  while (!base64.empty() && base64.back() == '=') base64.pop_back();  // clients drop the padding

  struct TCase {
    const char* Name;
    TScriptedReaction Reaction;
    int Code;
    std::string Remote;
  };
  const std::vector<TCase> cases = {
      {"accepted", TScriptedReaction::Reply(200, "OK", SignedTicket(kTicket)), 200, "OK"},
      {"server error", TScriptedReaction::Reply(503, "Busy", "x"), 502, "Remote Error"},
      {"dropped after the body", TScriptedReaction::DropConnection(), 503, "Connection Error"},
      {"no answer", TScriptedReaction::Silent(), 504, "Timeout"},
  };
  // Running total of requests seen before each case, so each case can be checked for exactly one
  // new post.
  size_t seen = 0;
  for (const auto& c : cases) {
    // A second reaction would answer a repeated post with success.
    rig.Server.Push(c.Reaction);
    // If the document were posted again, this success would answer it and the case's code would be
    // wrong.
    rig.Server.Push(TScriptedReaction::Reply(200, "OK", SignedTicket(kTicket)));
    TPrroResponse response;
    worker.PostDocument(response, base64);
    auto requests = rig.Server.Requests();
    // Server error, dropped connection and silence are not retried for documents, unlike commands,
    // because the document may have arrived.
    ASSERT_EQ(requests.size(), seen + 1) << c.Name;
    seen = requests.size();
    EXPECT_EQ(response.StatusCode, c.Code) << c.Name << ": " << response.Body;
    EXPECT_EQ(Remote(worker), c.Remote) << c.Name;
    EXPECT_EQ(requests.back().Target, "/fs/doc");
    // The signed payload is the Windows-1251 form of the decoded UTF-8 text.
    EXPECT_EQ(SignedPayloadOf(requests.back()), platform::Utf8ToCp1251(xml)) << c.Name;
    // A command takes the reaction a repeated post would have had.
    TPrroResponse drain;
    // The command uses up the spare success reaction so the next case starts with an empty queue.
    worker.PostCommand(drain, "ServerState", 0, 0);
    seen = rig.Server.Requests().size();
  }
  EXPECT_TRUE(rig.Log.Contains("[INFO ] Posting document 17 via device prro1"));
}

// The caller's order number and the server's answer are outside text: each
// log line that carries them stays one line.
TEST_F(Registrar, OutsideTextInLogLinesIsEscaped) {
  // The 404 text carries CR, LF and an escape byte, which the log line must show escaped.
  rig.Server.Push(TScriptedReaction::Reply(404, "Not Found", "not here\r\nline2\x1B[31m"));
  auto& worker = rig.Start(rig.Device("prro1"));
  TPrroResponse response;
  worker.PostDocument(response, platform::Base64Encode("<?xml?><CHECK><ORDERNUM>1\r\n7\x1B</ORDERNUM></CHECK>"));
  EXPECT_EQ(response.StatusCode, 404);
  // The order number from the document is escaped too, so CR, LF and ESC appear as \r, \n and
  // \x1B.
  EXPECT_TRUE(rig.Log.Contains("[INFO ] Posting document 1\\r\\n7\\x1B via device prro1"));
  EXPECT_TRUE(rig.Log.Contains(
      "[WARN ] Generating error response for prro1: 404 - not here\\r\\nline2\\x1B[31m\\r\\n"));
}

TEST_F(Registrar, DocumentThatNeverReachedTheServerIsPostedAgain) {
  // Points the worker at a closed local port, so each connect is refused and the document is known
  // not to have arrived.
  TScopedEnv refused("MOLVAN_FISCAL_BASE_URL", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/fs");
  auto& worker = rig.Start(rig.Device("prro2", {{"http_retries", "2"}}));
  TPrroResponse response;
  worker.PostDocument(response, platform::Base64Encode("<DOC/>"));
  // Refused connections are retried for documents, two retries here, and end in 503.
  EXPECT_EQ(response.StatusCode, 503);
  EXPECT_NE(response.Body.find("Connection error after all retries: "), std::string::npos) << response.Body;
  EXPECT_TRUE(rig.Log.Contains("[WARN ] Request for device prro2 failed with socket error: "));
  EXPECT_TRUE(rig.Log.Contains("Retrying (2/2)..."));
}

TEST_F(Registrar, TextWithoutAWindows1251FormIsRefusedBeforeSigning) {
  auto& worker = rig.Start(rig.Device("prro1"));
  TPrroResponse response;
  // "<A>1 " takes bytes 0 to 4, so the three-byte sign starts at byte 5.
  worker.PostDocument(response, platform::Base64Encode("<A>1 \xE2\x82\xBF</A>"));  // a bitcoin sign
  EXPECT_EQ(response.StatusCode, 500);
  EXPECT_EQ(response.Body,
            "{ \"result\" : \"Error\", \"message\" : \"Text cannot be sent in Windows-1251: character U+20BF at byte 5 "
            "has no Windows-1251 form\", \"status_code\" : 500 }");
  // A lone 0xC0 at byte 3 is not valid UTF-8 and is refused before signing as well.
  worker.PostDocument(response, platform::Base64Encode("<A>\xC0</A>"));
  EXPECT_EQ(response.StatusCode, 500);
  EXPECT_NE(response.Body.find("invalid UTF-8 at byte 3"), std::string::npos);
  EXPECT_EQ(rig.StandIn.CallCount("EUSignDataInternal"), 0);
  EXPECT_TRUE(rig.Server.Requests().empty());
  // Refusals before signing leave the remote status untouched.
  EXPECT_EQ(Remote(worker), "Unknown");
}

TEST_F(Registrar, SigningFailureIsAnInternalError) {
  auto& worker = rig.Start(rig.Device("prro1"));
  rig.StandIn.FailCall("EUSignDataInternal", 11);
  TPrroResponse response;
  worker.PostCommand(response, "ServerState", 0, 0);
  EXPECT_EQ(response.StatusCode, 500);
  EXPECT_EQ(response.Body,
            "{ \"result\" : \"Error\", \"message\" : \"Failed to sign data. Error: Помилка бібліотеки 11\", "
            "\"status_code\" : 500 }");
  EXPECT_EQ(Remote(worker), "Internal Error");
  // A good key with remote "Internal Error" gives a warning, not an error.
  EXPECT_EQ(rig.Status("prro1").Status, stWarning);
  EXPECT_TRUE(rig.Server.Requests().empty());
}

// ---- one registrar per service ----

TEST_F(Registrar, ASecondRegistrarReportsAnErrorAndSignsNothing) {
  auto& first = rig.Start(rig.Device("prro1"));
  // The second argument names the registrar already running, so this worker refuses to sign.
  auto& second = rig.Start(rig.Device("prro2"), "prro1");
  const std::string message = "Only one PRRO device per service can sign: prro1 is the fiscal registrar";
  EXPECT_EQ(rig.Status("prro2").Status, stError);
  EXPECT_EQ(rig.Status("prro2").StatusMessage, message);
  EXPECT_EQ(rig.Status("prro1").StatusMessage, "Running");
  TPrroResponse response;
  second.PostCommand(response, "ServerState", 0, 0);
  EXPECT_EQ(response.StatusCode, 500);
  EXPECT_NE(response.Body.find(message), std::string::npos);
  EXPECT_EQ(rig.StandIn.CallCount("EUSignDataInternal"), 0);
  // The key was read only once, by the first worker.
  EXPECT_EQ(rig.StandIn.CallCount("EUReadPrivateKeyFile"), 1);
  // Stopping it leaves the registrar's key in place.
  second.Stop();
  // Stopping the refused worker must not reset the key the first worker still uses.
  EXPECT_EQ(rig.StandIn.CallCount("EUResetPrivateKey"), 0);
  first.PostCommand(response, "ServerState", 0, 0);
  EXPECT_EQ(response.StatusCode, 200);
}

// Two exchanges at once: the first one's last update is computed before the
// second's and held until the second has published; it must not win.
TEST_F(Registrar, StatusUpdatesArePublishedInTheOrderTheyWereMade) {
  rig.Server.Push(TScriptedReaction::Reply(404, "Not Found", "x"));
  auto& worker = rig.Start(rig.Device("prro1", {{"http_retries", "0"}}));
  std::atomic<bool> held{false};
  // The event releases the held publish on demand; WaitFor gives up after 10 s, so a failing test
  // cannot hang.
  platform::TEvent release(true);
  // Holds only the 404 exchange's publish, after its remote status has been computed.
  worker.BeforePublish = [&](const std::string& remote) {
    if (remote == "Client Error: 404") {
      held = true;
      release.WaitFor(10000);
    }
  };
  std::thread first([&] {
    TPrroResponse response;
    worker.PostCommand(response, "ServerState", 0, 0);
  });
  // The second exchange runs only once the first is held, so its update is newer and is published
  // first.
  EXPECT_TRUE(WaitUntil([&] { return held.load(); }));
  TPrroResponse response;
  worker.PostCommand(response, "ServerState", 0, 0);
  EXPECT_EQ(response.StatusCode, 200);
  release.SetEvent();
  first.join();
  worker.BeforePublish = nullptr;
  TWorkerStatus status = rig.Status("prro1");
  EXPECT_EQ(status.Status, stOK);
  // The held "Client Error: 404" must not replace the newer "OK" once released.
  EXPECT_EQ(status.StatusMessage, "OK - Expires at 15.06.2030 12:30:00 OK");
}

TEST_F(Registrar, RemoteStatusDecidesTheStateWithTheKey) {
  auto& worker = rig.Start(rig.Device("prro1", {{"http_retries", "0"}}));
  // "Unknown" before any exchange does not lower the state.
  EXPECT_EQ(worker.RemoteStatusState(), stOK);  // "Unknown"
  rig.Server.Push(TScriptedReaction::DropConnection());
  TPrroResponse response;
  worker.PostCommand(response, "ServerState", 0, 0);
  // A connection error lowers the state to warning even with a good key.
  EXPECT_EQ(worker.RemoteStatusState(), stWarning);
  TWorkerStatus status = rig.Status("prro1");
  EXPECT_EQ(status.Status, stWarning);
  EXPECT_EQ(status.StatusMessage, "OK - Expires at 15.06.2030 12:30:00 Connection Error");
  // The script queue is now empty, so this exchange gets the server's default reply, and its
  // success brings the state back to OK.
  worker.PostCommand(response, "ServerState", 0, 0);
  EXPECT_EQ(rig.Status("prro1").Status, stOK);
  EXPECT_EQ(rig.Status("prro1").StatusMessage, "OK - Expires at 15.06.2030 12:30:00 OK");
}

}  // namespace

}  // namespace molvan
