// The event socket's status text: member order, version, and the worst state
// of the workers, independent of their order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/versioninfo.h"
#include "hardware/molvancontext.h"
#include "platform/json.h"

namespace molvan {

namespace {

// The worker states set in order, and the overall status the status text must carry.
struct TStateCase {
  const char* Name;
  std::vector<TStatus> States;
  std::string Overall;
};

class EventStatus : public ::testing::TestWithParam<TStateCase> {};

// GCC 12 reports a false -Wrestrict inside std::string's operator+ on a
// temporary string when it optimises; the strings never overlap.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST_P(EventStatus, CarriesTheWorstStateOfTheWorkers) {
  TMolvanAppContext context;
  int n = 0;
  // Workers W1, W2 and so on each get a state with the same message, so cases differ only in their
  // states and their order.
  for (TStatus state : GetParam().States) context.SetWorkerStatus("W" + std::to_string(++n), state, "m");
  const platform::TJsonValue status = platform::ParseJsonStrict(context.BuildEventStatus());
  std::vector<std::string> names;
  for (const auto& member : status.Members()) names.push_back(member.first);
  // The members are compared in the order they appear in the text, not just checked for presence.
  EXPECT_EQ(names, (std::vector<std::string>{"startupTimestamp", "currentTimestamp", "workers", "type", "version",
                                             "status"}));
  EXPECT_EQ(status.Find("type")->AsString(), "status");
  EXPECT_EQ(status.Find("version")->AsString(), AppVersion);
  EXPECT_EQ(status.Find("status")->AsString(), GetParam().Overall);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Error outranks Warning and Warning outranks OK, in either order. Unknown counts only when no
// other state is present, so Unknown with OK gives OK, and no workers give Unknown.
INSTANTIATE_TEST_SUITE_P(Cases, EventStatus,
                         ::testing::Values(TStateCase{"NoWorkers", {}, "Unknown"},
                                           TStateCase{"OkThenWarning", {stOK, stWarning}, "Warning"},
                                           TStateCase{"WarningThenOk", {stWarning, stOK}, "Warning"},
                                           TStateCase{"ErrorThenWarning", {stError, stWarning}, "Error"},
                                           TStateCase{"WarningThenError", {stWarning, stError}, "Error"},
                                           TStateCase{"UnknownThenOk", {stUnknown, stOK}, "OK"},
                                           TStateCase{"OnlyUnknown", {stUnknown}, "Unknown"}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

}  // namespace molvan
