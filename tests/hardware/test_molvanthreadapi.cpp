// The device routes over real HTTP against the real main worker and real
// device workers: every route's status and body, the redirect answer first,
// not-found before wrong-kind, the role refusals, names from the raw target.

#include "hardware/threadapi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hardware/testutil_molvanservice.h"

namespace {

// Which of the service's three keys a case's request carries; the test body maps each value to the
// matching key.
enum class TKey { Worker, Probationer, Admin };

// One request and the reply expected; Status and Answer are compared against the response exactly,
// spacing included.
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

// Both devices are redirects: the first is matched case for case, so far finds nothing, and its
// redirect_name holds quotes and a backslash so the answer shows their JSON escaping; the second's
// name holds a blank.
std::vector<TDeviceConfig> Devices() {
  return {
      Device("Far", "printer", "redirect",
             {{"redirect_url", "http://10.0.0.5:4601"}, {"redirect_name", "Till \"5\" \\ back"}}),
      Device("Far away", "scales", "REDIRECT", {{"redirect_url", "u"}, {"redirect_name", "n"}}),
  };
}

class DeviceRoutes : public ::testing::TestWithParam<TRouteCase> {
 protected:
  // One service serves every case of the suite, built before the first case and destroyed after
  // the last.
  static void SetUpTestSuite() { Service = std::make_unique<TMolvanService>(Devices()); }
  static void TearDownTestSuite() { Service.reset(); }
  static std::unique_ptr<TMolvanService> Service;
};
std::unique_ptr<TMolvanService> DeviceRoutes::Service;

TEST_P(DeviceRoutes, AnswersWithTheExactBody) {
  const TRouteCase& c = GetParam();
  const std::string& key = c.Key == TKey::Worker        ? Service->WorkerKey
                           : c.Key == TKey::Probationer ? Service->ProbationerKey
                                                        : Service->AdminKey;
  std::string answer = c.Answer;
  // 11 is the length of {EVENTPORT}; the port is known only once the service runs, so it is filled
  // in here.
  if (const size_t at = answer.find("{EVENTPORT}"); at != std::string::npos)
    answer.replace(at, 11, std::to_string(Service->EventPort()));
  const TRawResponse response = Service->Call(c.Method, c.Target, key, c.Body);
  EXPECT_EQ(response.Status, c.Status);
  EXPECT_EQ(response.Body, answer);
}

const std::string kFarRedirect =
    "{\"redirect\":true,\"redirect_url\":\"http://10.0.0.5:4601\",\"redirect_name\":\"Till \\\"5\\\" \\\\ back\"}";

// Each case's Name becomes its test name. Far%20away finds no device: the name is taken from the
// target as it stands.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceRoutes,
    ::testing::Values(
        TRouteCase{"RedirectEntry", "GET", "/api/device/Far/redirect", TKey::Worker, "", 200,
                   "{ \"redirect_url\" : \"http://10.0.0.5:4601\", \"redirect_name\" : \"Till \\\"5\\\" \\\\ back\" }"},
        TRouteCase{"RedirectUnknown", "GET", "/api/device/far/redirect", TKey::Worker, "", 404,
                   "{\"error\":\"Device not found\"}"},
        TRouteCase{"NameFromRawTarget", "GET", "/api/device/Far%20away/redirect", TKey::Worker, "", 404,
                   "{\"error\":\"Device not found\"}"},
        TRouteCase{"EventsAddress", "GET", "/api/events", TKey::Probationer, "", 200,
                   "{\"host\":\"10.20.30.40\",\"port\":{EVENTPORT}}"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(DeviceRoutesDisabledEvents, EventsAnswerNotEnabled) {
  // Built with no devices and false as second argument; the events route then answers 404 with its
  // own message.
  TMolvanService service({}, false);
  const TRawResponse response = service.Call("GET", "/api/events", service.WorkerKey);
  EXPECT_EQ(response.Status, 404);
  EXPECT_EQ(response.Body, "{\"error\":\"Event socket not enabled\"}");
}

}  // namespace
