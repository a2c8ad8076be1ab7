// The device routes over real HTTP against the real main worker and real
// device workers: every route's status and body, the redirect answer first,
// not-found before wrong-kind, the role refusals, names percent-decoded.

#include "hardware/threadapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "hardware/testutil_fiscal.h"
#include "hardware/testutil_molvanservice.h"
#include "hardware/testutil_serialdevice.h"
#include "platform/base64.h"
#include "platform/folders.h"
#include "platform/json.h"

namespace molvan {

namespace {

// Which of the service's three keys a case's request carries; the test body picks the matching
// key.
enum class TKey { Worker, Probationer, Admin };

// One request with the status and body expected; both are compared exactly, spacing included.
struct TRouteCase {
  const char* Name;
  const char* Method;
  std::string Target;
  TKey Key;
  std::string Body;
  int Status;
  std::string Answer;  // "{EVENTPORT}" stands for the event socket's port
};

// GoogleTest finds this PrintTo beside the type, so a failing case is printed by its Name alone.
void PrintTo(const TRouteCase& c, std::ostream* os) {
  *os << c.Name;
}

// The stand-in signing library and the fake fiscal server; outlives the service.
std::unique_ptr<TFiscalRig> Rig;
// Where the text printer writes its receipts.
std::unique_ptr<TTempDir> Receipts;
// A serial scanner and two scales played on pseudo-terminals: one answers, one is silent.
std::unique_ptr<TTempDir> Ports;
// Each pseudo-terminal takes a path under Ports; Gun, Scale, Mute and Minus open these paths as
// their serial devices.
std::unique_ptr<TPtyDevice> ScannerPort, ScalePort, MutePort, MinusPort;
// Each fake answers on its own pseudo-terminal with a fixed list of replies: Scale a positive
// reading, MinusScale a negative one and MuteScale an empty reply.
std::unique_ptr<TFakeScale> Scale, MuteScale, MinusScale;

// Reads Rig, Receipts and the ports, so it may be called only after SetUpTestSuite has made them.
// Till 2 Scale and the non-ASCII printer name are reached only through percent-encoded targets;
// Idle's devfile scanner cannot run here, which a later test checks.
std::vector<TDeviceConfig> Devices() {
  return {
      Device("Far", "printer", "redirect",
             {{"redirect_url", "http://10.0.0.5:4601"}, {"redirect_name", "Till \"5\" \\ back"}}),
      Device("Far away", "scales", "REDIRECT", {{"redirect_url", "u"}, {"redirect_name", "n"}}),
      // Names a client must percent-encode in the path.
      Device("Till 2 Scale", "scales", "redirect",
             {{"redirect_url", "http://10.0.0.7:4601"}, {"redirect_name", "2"}}),
      Device("\xD0\x9A\xD0\xB0\xD1\x81\xD0\xB0", "printer", "Dummy"),
      Rig->Device("Fiscal"),
      Device("Till", "printer", "Dummy", {{"target_dir", Receipts->Path()}}),
      Device("Gun", "scaner", "serial", {{"device", ScannerPort->Path()}}),
      Device("Idle", "scaner", "devfile", {{"device", "/dev/hidraw0"}}),
      Device("Scale", "scales", "serial", {{"model", "DigiDS"}, {"device", ScalePort->Path()}}),
      Device("Mute", "scales", "serial", {{"model", "DigiDS"}, {"device", MutePort->Path()}, {"timeout", "700"}}),
      Device("Minus", "scales", "serial", {{"model", "DigiDS"}, {"device", MinusPort->Path()}}),
  };
}

class DeviceRoutes : public ::testing::TestWithParam<TRouteCase> {
 protected:
  // Order matters: the folders and pseudo-terminals must exist before the fake scales attach to
  // them and before Devices() reads their paths, and the service comes last so that each device
  // worker finds its port or folder ready.
  static void SetUpTestSuite() {
    Rig = std::make_unique<TFiscalRig>();
    Receipts = std::make_unique<TTempDir>();
    Ports = std::make_unique<TTempDir>();
    ScannerPort = std::make_unique<TPtyDevice>(Ports->File("gun"));
    ScalePort = std::make_unique<TPtyDevice>(Ports->File("scale"));
    MutePort = std::make_unique<TPtyDevice>(Ports->File("mute"));
    MinusPort = std::make_unique<TPtyDevice>(Ports->File("minus"));
    // The Weight case expects this reading back as "01250"; MinusScale's "-01.250" gives the
    // negative weight error instead.
    Scale = std::make_unique<TFakeScale>(*ScalePort, 1, std::vector<TFakeScale::TReply>{{"@B\r  01.250"}});
    // Its one reply has empty text; with Mute's timeout of 700 the WeightTimeout case expects a
    // timeout error rather than a reading.
    MuteScale = std::make_unique<TFakeScale>(*MutePort, 1, std::vector<TFakeScale::TReply>{{"", 0, true}});
    MinusScale = std::make_unique<TFakeScale>(*MinusPort, 1, std::vector<TFakeScale::TReply>{{"@B\r -01.250"}});
    Service = std::make_unique<TMolvanService>(Devices());
    // The registrar's initialisation has ended, either way.
    Rig->Log.WaitFor("Fiscal initialized successfully.", 10000);
  }
  // Teardown runs in reverse: the service first, so no worker still talks to the fiscal server or
  // a port; the fake scales before their pseudo-terminals; the folders last.
  static void TearDownTestSuite() {
    Service.reset();
    Rig.reset();
    Scale.reset();
    MuteScale.reset();
    MinusScale.reset();
    ScannerPort.reset();
    ScalePort.reset();
    MutePort.reset();
    MinusPort.reset();
    Ports.reset();
    Receipts.reset();
  }
  static std::unique_ptr<TMolvanService> Service;
};
// Definition of the static member; it stays null outside the suite's set-up and tear-down.
std::unique_ptr<TMolvanService> DeviceRoutes::Service;

// Sends one case's request through the running service and compares status and body as they stand.
TEST_P(DeviceRoutes, AnswersWithTheExactBody) {
  const TRouteCase& c = GetParam();
  // Worker, Probationer and Admin pick among the service's keys. The cases show the probationer's
  // limits: ZRep answers 403 even for an unknown name or a redirect, so that refusal comes before
  // any lookup, and a type-100 document is refused, yet the same document sent to a redirect still
  // gets the redirect answer.
  const std::string& key = c.Key == TKey::Worker        ? Service->WorkerKey
                           : c.Key == TKey::Probationer ? Service->ProbationerKey
                                                        : Service->AdminKey;
  std::string answer = c.Answer;
  // 11 is the length of {EVENTPORT}; only its first occurrence is replaced, with the port known
  // only once the service runs.
  if (const size_t at = answer.find("{EVENTPORT}"); at != std::string::npos)
    answer.replace(at, 11, std::to_string(Service->EventPort()));
  const TRawResponse response = Service->Call(c.Method, c.Target, key, c.Body);
  EXPECT_EQ(response.Status, c.Status);
  EXPECT_EQ(response.Body, answer);
}

// The compact answer a redirect device gives on a printer, scanner, scales or PRRO route in place
// of doing the work; the quotes and backslash of its name come back escaped. The device's own
// redirect route answers a spaced form without the redirect flag.
const std::string kFarRedirect =
    "{\"redirect\":true,\"redirect_url\":\"http://10.0.0.5:4601\",\"redirect_name\":\"Till \\\"5\\\" \\\\ back\"}";

// Routing order the cases pin down: the route must exist (scanner, or a letter in a document id,
// gives Unknown endpoint), then the name must match exactly after percent-decoding (far, till and
// Nobody give 404, and %2F stays part of the name), then a redirect answers before the body is
// read (not json still gets it), then the kind is checked (400 even for a valid body), then the
// body. Content that is not a non-empty string is Missing; !!! is still queued.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceRoutes,
    ::testing::Values(
        TRouteCase{"RedirectEntry", "GET", "/api/device/Far/redirect", TKey::Worker, "", 200,
                   "{ \"redirect_url\" : \"http://10.0.0.5:4601\", \"redirect_name\" : \"Till \\\"5\\\" \\\\ back\" }"},
        TRouteCase{"RedirectUnknown", "GET", "/api/device/far/redirect", TKey::Worker, "", 404,
                   "{\"error\":\"Device not found\"}"},
        TRouteCase{"NameDecoded", "GET", "/api/device/Far%20away/redirect", TKey::Worker, "", 200,
                   "{ \"redirect_url\" : \"u\", \"redirect_name\" : \"n\" }"},
        TRouteCase{"NameWithBlanks", "GET", "/api/scales/Till%202%20Scale/weight", TKey::Worker, "", 200,
                   "{\"redirect\":true,\"redirect_url\":\"http://10.0.0.7:4601\",\"redirect_name\":\"2\"}"},
        TRouteCase{"CyrillicName", "POST", "/api/printer/%D0%9A%D0%B0%D1%81%D0%B0/print", TKey::Worker,
                   "{\"content\":\"" + platform::Base64Encode("{}") + "\"}", 200,
                   "{\"status\":\"ok\", \"message\":\"Job queued\"}"},
        TRouteCase{"EncodedSlashStaysInTheName", "GET", "/api/scales/Till%202%2FScale/weight", TKey::Worker,
                   "", 404, "{\"error\":\"Scales device not found\"}"},
        TRouteCase{"EventsAddress", "GET", "/api/events", TKey::Probationer, "", 200,
                   "{\"host\":\"10.20.30.40\",\"port\":{EVENTPORT}}"},
        TRouteCase{"RedirectRouteOnARegistrar", "GET", "/api/device/Fiscal/redirect", TKey::Worker, "", 400,
                   "{\"error\":\"Device is not a redirect\"}"},
        TRouteCase{"PrroCommand", "GET", "/api/prro/Fiscal/cmd/ServerState", TKey::Probationer, "", 200, "{}\r\n"},
        TRouteCase{"PrroOnRedirect", "GET", "/api/prro/Far/cmd/Check/1/2", TKey::Worker, "", 200, kFarRedirect},
        TRouteCase{"PrroUnknown", "GET", "/api/prro/fiscal/cmd/Documents/1/2", TKey::Worker, "", 404,
                   "{\"error\":\"PRRO device not found\"}"},
        TRouteCase{"ZRepWorker", "GET", "/api/prro/Fiscal/cmd/ZRep/1/2", TKey::Worker, "", 200, "{}\r\n"},
        TRouteCase{"ZRepProbationerUnknownName", "GET", "/api/prro/nobody/cmd/ZRep/1/2", TKey::Probationer, "", 403,
                   "{\"error\":\"Unauthorized\"}"},
        TRouteCase{"ZRepProbationerRedirect", "GET", "/api/prro/Far/cmd/ZRep/1/2", TKey::Probationer, "", 403,
                   "{\"error\":\"Unauthorized\"}"},
        TRouteCase{"DocIdWithALetter", "GET", "/api/prro/Fiscal/cmd/Check/1/2a", TKey::Worker, "", 404,
                   "{\"error\":\"Unknown endpoint\"}"},
        TRouteCase{"DocumentNotAnObject", "POST", "/api/prro/Fiscal/doc", TKey::Worker, "[1]", 400,
                   "{\"error\":\"Invalid JSON payload, expected an object.\"}"},
        TRouteCase{"DocumentWithoutContent", "POST", "/api/prro/Fiscal/doc", TKey::Worker, "{\"xmlcontent\":\"\"}",
                   400, "{\"error\":\"Missing 'xmlcontent' field in JSON payload.\"}"},
        TRouteCase{"DocumentType100FromAProbationer", "POST", "/api/prro/Fiscal/doc", TKey::Probationer,
                   "{\"xmlcontent\":\"" + platform::Base64Encode("<C><DOCTYPE>100</DOCTYPE></C>") + "\"}", 403,
                   "{\"error\":\"Unauthorized to post this type of document\"}"},
        TRouteCase{"DocumentFromAProbationerToARedirect", "POST", "/api/prro/Far/doc", TKey::Probationer,
                   "{\"xmlcontent\":\"" + platform::Base64Encode("<DOCTYPE>100</DOCTYPE>") + "\"}", 200,
                   kFarRedirect},
        TRouteCase{"PrintToARedirectReadsNoBody", "POST", "/api/printer/Far/print", TKey::Worker, "not json", 200,
                   kFarRedirect},
        TRouteCase{"PrintUnknown", "POST", "/api/printer/till/print", TKey::Worker, "{}", 404,
                   "{\"error\":\"Printer device not found\"}"},
        TRouteCase{"PrintToARegistrar", "POST", "/api/printer/Fiscal/print", TKey::Worker, "{}", 400,
                   "{\"error\":\"Device is not a printer\"}"},
        TRouteCase{"PrroCommandToAPrinter", "GET", "/api/prro/Till/cmd/ServerState", TKey::Worker, "", 400,
                   "{\"error\":\"Device is not a PRRO worker\"}"},
        TRouteCase{"PrintArray", "POST", "/api/printer/Till/print", TKey::Worker, "[]", 400,
                   "{\"error\":\"Invalid JSON payload, expected an object.\"}"},
        TRouteCase{"PrintContentNumber", "POST", "/api/printer/Till/print", TKey::Worker, "{\"content\":5}", 400,
                   "{\"error\":\"Missing 'content' field in JSON payload.\"}"},
        TRouteCase{"PrintContentEmpty", "POST", "/api/printer/Till/print", TKey::Worker, "{\"content\":\"\"}", 400,
                   "{\"error\":\"Missing 'content' field in JSON payload.\"}"},
        TRouteCase{"PrintNoBase64Characters", "POST", "/api/printer/Till/print", TKey::Probationer,
                   "{\"content\":\"!!!\"}", 200, "{\"status\":\"ok\", \"message\":\"Job queued\"}"},
        TRouteCase{"ScannerOnRedirect", "GET", "/api/scaner/Far/status", TKey::Worker, "", 200, kFarRedirect},
        TRouteCase{"ScannerUnknown", "GET", "/api/scanner/Gun/status", TKey::Worker, "", 404,
                   "{\"error\":\"Unknown endpoint\"}"},
        TRouteCase{"ScannerNotFound", "GET", "/api/scaner/gun/status", TKey::Worker, "", 404,
                   "{\"error\":\"Scanner device not found\"}"},
        TRouteCase{"ScannerStatusOfAScale", "GET", "/api/scaner/Scale/status", TKey::Worker, "", 400,
                   "{\"error\":\"Device is not a scanner\"}"},
        TRouteCase{"Weight", "GET", "/api/scales/Scale/weight", TKey::Probationer, "", 200,
                   "{ \"status\" : \"ok\", \"weight\" : \"01250\" }"},
        TRouteCase{"WeightTimeout", "GET", "/api/scales/Mute/weight", TKey::Worker, "", 200,
                   "{ \"status\" : \"error\", \"message\" : \"timeout\" }"},
        TRouteCase{"NegativeWeight", "GET", "/api/scales/Minus/weight", TKey::Worker, "", 200,
                   "{ \"status\" : \"error\", \"message\" : \"negative weight\" }"},
        TRouteCase{"WeightOnRedirect", "GET", "/api/scales/Far/weight", TKey::Worker, "", 200, kFarRedirect},
        TRouteCase{"WeightOfAScanner", "GET", "/api/scales/Gun/weight", TKey::Worker, "", 400,
                   "{\"error\":\"Device is not a scale\"}"},
        TRouteCase{"WeightNotFound", "GET", "/api/scales/Nobody/weight", TKey::Worker, "", 404,
                   "{\"error\":\"Scales device not found\"}"},
        TRouteCase{"RedirectRouteOnAPrinter", "GET", "/api/device/Till/redirect", TKey::Worker, "", 400,
                   "{\"error\":\"Device is not a redirect\"}"}),
    [](const auto& info) { return std::string(info.param.Name); });

// What the fake fiscal server received last, opened.
std::string LastFiscalPayload(std::string* target = nullptr) {
  // Returns "" when the server has had no request; otherwise the last request's signed payload,
  // opened, and through target its path.
  const auto requests = Rig->Server.Requests();
  if (requests.empty()) return "";
  if (target) *target = requests.back().Target;
  return SignedPayloadOf(requests.back());
}

// Uses the suite's shared service and fake server; each check reads the server's last request, so
// it must follow its own call.
TEST_F(DeviceRoutes, FiscalNumbersAndDocumentsReachTheRegistrar) {
  // Twenty digits do not fit: sent as 0.
  EXPECT_EQ(Service->Call("GET", "/api/prro/Fiscal/cmd/LastShiftTotals/12345678901234567890", Service->WorkerKey)
                .Status,
            200);
  // The registrar's payload is compared as written, spacing included.
  EXPECT_EQ(LastFiscalPayload(), "{ \"Command\" : \"LastShiftTotals\", \"NumFiscal\" : \"0\" }");

  // The tag in lower case, or any other role: forwarded as received.
  struct TDoc {
    std::string Key;
    std::string Xml;
  };
  for (const TDoc& doc : {TDoc{Service->ProbationerKey, "<doctype>100</doctype>"},
                          TDoc{Service->WorkerKey, "<DOCTYPE>100</DOCTYPE>"}}) {
    const std::string body = "{\"xmlcontent\":\"" + platform::Base64Encode(doc.Xml) + "\"}";
    const TRawResponse response = Service->Call("POST", "/api/prro/Fiscal/doc", doc.Key, body);
    // Only a refusal is ruled out; the fake server's answer is not what this test checks.
    EXPECT_NE(response.Status, 403) << response.Body;
    std::string target;
    // The XML arrives unchanged once the base64 wrapper is removed, lower-case tag included, at
    // the /fs/doc path.
    EXPECT_EQ(LastFiscalPayload(&target), doc.Xml);
    EXPECT_EQ(target, "/fs/doc");
  }

  // A body that does not parse is the dispatcher's 500.
  const TRawResponse broken = Service->Call("POST", "/api/prro/Fiscal/doc", Service->WorkerKey, "{");
  EXPECT_EQ(broken.Status, 500);
  // rfind at offset 0 tests that the body starts with this text; the message that follows varies.
  EXPECT_EQ(broken.Body.rfind("{\"error\":\"Internal server error\", \"message\":", 0), 0u) << broken.Body;
}

TEST_F(DeviceRoutes, APrintJobIsQueuedAndPrintedByThePrinter) {
  // A job with one item; its name, Bread, is what the printer's files are searched for.
  const std::string job = "{\"content\":[{\"name\":\"Bread\",\"value\":\"1.50\"}]}";
  const TRawResponse queued = Service->Call("POST", "/api/printer/Till/print", Service->WorkerKey,
                                            "{\"content\":\"" + platform::Base64Encode(job) + "\"}");
  EXPECT_EQ(queued.Status, 200);
  EXPECT_EQ(queued.Body, "{\"status\":\"ok\", \"message\":\"Job queued\"}");
  // The printer's thread writes the rendered job into a new file.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& entry : std::filesystem::directory_iterator(Receipts->Path())) {
      std::string text;
      platform::ReadFileText(entry.path().string(), text);
      if (text.find("Bread") != std::string::npos) return true;
    }
    return false;
  }));

  // Malformed JSON: 400 with the parser's message.
  const TRawResponse broken = Service->Call("POST", "/api/printer/Till/print", Service->WorkerKey, "{\"content\":");
  EXPECT_EQ(broken.Status, 400);
  EXPECT_EQ(broken.Body.rfind("{\"error\":\"Invalid JSON\", \"message\":\"", 0), 0u) << broken.Body;
  // The parser's message is embedded escaped, so the whole body still parses as strict JSON.
  EXPECT_NO_THROW(platform::ParseJsonStrict(broken.Body)) << broken.Body;
}

TEST_F(DeviceRoutes, AScannersStatusIsItsWorkersStatusObject) {
  // Gun is a serial scanner, so its status object carries serial settings such as baudrate beside
  // its name and subtype.
  const TRawResponse response = Service->Call("GET", "/api/scaner/Gun/status", Service->WorkerKey);
  ASSERT_EQ(response.Status, 200) << response.Body;
  const platform::TJsonValue status = platform::ParseJsonStrict(response.Body);
  EXPECT_EQ(status.Find("name")->AsString(), "Gun");
  EXPECT_EQ(status.Find("subtype")->AsString(), "serial");
  EXPECT_NE(status.Find("baudrate"), nullptr) << response.Body;
}

// A scanner of a kind this service cannot read shows one state, Error, in
// the status document and on its own status route.
TEST_F(DeviceRoutes, AScannerThatCannotRunShowsTheSameStateEverywhere) {
  std::string listed, message;
  // The worker's state is polled through the status document until its message is neither empty
  // nor Initialising; the last Idle entry seen wins.
  ASSERT_TRUE(WaitUntil([&] {
    const platform::TJsonValue document =
        platform::ParseJsonStrict(Service->Call("GET", "/api/status", Service->WorkerKey).Body);
    for (const auto& worker : document.Find("workers")->Items()) {
      if (worker.Find("workerName")->AsString() != "Idle") continue;
      listed = worker.Find("status")->AsString();
      message = worker.Find("statusMessage")->AsString();
    }
    return message != "" && message != "Initialising";
  }));
  // Read only after the worker has settled, so both routes are compared in the same state.
  const TRawResponse own = Service->Call("GET", "/api/scaner/Idle/status", Service->WorkerKey);
  ASSERT_EQ(own.Status, 200) << own.Body;
  EXPECT_EQ(platform::ParseJsonStrict(own.Body).Find("status")->AsString(), listed);
  EXPECT_EQ(listed, "Error");
  EXPECT_EQ(message, "Not available on Linux");
}

TEST_F(DeviceRoutes, TheStatusDocumentCarriesTheRegistrarsLiveDetails) {
  const TRawResponse status = Service->Call("GET", "/api/status", Service->WorkerKey);
  ASSERT_EQ(status.Status, 200);
  // Parsed leniently, unlike the other status checks; only the Fiscal entry's details are looked
  // at, and that entry must appear.
  const platform::TJsonValue document = platform::ParseJson(status.Body);
  bool found = false;
  for (const auto& worker : document.Find("workers")->Items()) {
    if (worker.Find("workerName")->AsString() != "Fiscal") continue;
    found = true;
    const platform::TJsonValue* details = worker.Find("details");
    ASSERT_TRUE(details && details->IsObject()) << status.Body;
    EXPECT_NE(details->Find("key_status"), nullptr) << status.Body;
  }
  EXPECT_TRUE(found) << status.Body;
}

// Names only a hand-made configuration can hold: a part that decodes to a
// NUL or to invalid UTF-8 reaches neither.
TEST(DeviceRoutesUndecodableNames, FindNoDevice) {
  // The length 4 keeps the NUL as part of the name; built from the literal alone the string would
  // end before it.
  TMolvanService service({Device(std::string("Nul\0", 4), "scales", "redirect", {{"redirect_url", "u"}}),
                          Device("\xFF", "scales", "redirect", {{"redirect_url", "u"}})});
  // Each target decodes to exactly the bytes of one configured name, yet both answer 404.
  for (const char* target : {"/api/device/Nul%00/redirect", "/api/device/%FF/redirect"}) {
    const TRawResponse response = service.Call("GET", target, service.WorkerKey);
    EXPECT_EQ(response.Status, 404) << target;
    EXPECT_EQ(response.Body, "{\"error\":\"Device not found\"}") << target;
  }
}

TEST(DeviceRoutesDisabledEvents, EventsAnswerNotEnabled) {
  // Built with no devices and false as second argument; the events route then answers 404 with its
  // own message.
  TMolvanService service({}, false);
  const TRawResponse response = service.Call("GET", "/api/events", service.WorkerKey);
  EXPECT_EQ(response.Status, 404);
  EXPECT_EQ(response.Body, "{\"error\":\"Event socket not enabled\"}");
}

}  // namespace

}  // namespace molvan
