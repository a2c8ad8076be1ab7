/*
 * Builds the event socket's status line from the shared status document. The workers' states are
 * folded into one worst state, each fiscal registrar's stored details are swapped for the live
 * ones from its worker, and the result is serialised. AddLiveDetails is also called on its own by
 * the API thread's BuildStatus, so both status views show the same live details.
 */
#include <string>

#include "framework/versioninfo.h"
#include "hardware/deviceprro.h"
#include "hardware/molvancontext.h"

namespace molvan {

namespace {

// The worst state present, ranked "Error", "Warning", "OK", "Unknown"; the
// words are compared exactly. Not the overall state of "/api/status".
std::string WorseEventState(const std::string& overall, const std::string& state) {
  // Example: the states OK, Warning, Unknown fold as Unknown, then OK, then Warning, and stay
  // Warning, because an "Unknown" state never lowers a result already found.
  if (state == "Error") return "Error";
  if (overall != "Error" && state == "Warning") return "Warning";
  if (overall == "Unknown" && state == "OK") return "OK";
  return overall;
}

}  // namespace

std::string TMolvanAppContext::BuildEventStatus() {
  platform::TJsonValue status = GetStatusJson();
  status.SetPair("type", platform::TJsonValue::String("status"));
  status.SetPair("version", platform::TJsonValue::String(AppVersion));
  // Stays "Unknown" when there is no workers list or no object entry in it; an entry without a
  // string "status" counts as "Unknown".
  std::string overall = "Unknown";
  if (platform::TJsonValue* workers = status.Find("workers"); workers && workers->IsArray()) {
    for (size_t i = 0; i < workers->Count(); ++i) {
      platform::TJsonValue& worker = workers->Item(i);
      if (!worker.IsObject()) continue;
      const platform::TJsonValue* state = worker.Find("status");
      overall = WorseEventState(overall, state && state->IsString() ? state->AsString() : "Unknown");
    }
  }
  AddLiveDetails(status);
  // Set after the live details are added, from the states stored before they were replaced.
  status.SetPair("status", platform::TJsonValue::String(overall));
  return status.ToString();
}

void TMolvanAppContext::AddLiveDetails(platform::TJsonValue& statusDocument) {
  platform::TJsonValue* workers = statusDocument.Find("workers");
  if (!workers || !workers->IsArray()) return;
  for (size_t i = 0; i < workers->Count(); ++i) {
    platform::TJsonValue& worker = workers->Item(i);
    if (!worker.IsObject()) continue;
    const platform::TJsonValue* name = worker.Find("workerName");
    // The stored details may be older than the registrar's key and remote state.
    if (auto* registrar = FindDeviceAs<TPrroWorkerThread>(name && name->IsString() ? name->AsString() : "")) {
      worker.RemovePair("details");
      worker.AddPair("details", registrar->GetFiscalDetails());
    }
  }
}

}  // namespace molvan
