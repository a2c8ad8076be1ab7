/*
 * Runs the software fiscal registrar's device worker. Its constructor reads the proxy, key,
 * library, certificate, timeout and retry properties once and fixes the server address. InitDevice
 * then loads the key through the shared signing library while holding SignLibraryLock: it points
 * the library's file store at CertsPath, reads the private key, derives a key status from the own
 * certificate's expiry and reports it, and on any failure marks StartFailed so that later updates
 * leave the Error state alone. Status changes go through UpdateFiscalStatus, which copies the
 * texts under StatusLock, numbers each update and publishes it under PublishLock, dropping any
 * update older than one already published. Cancellation works through two atomics that
 * HttpSettings hands to each HTTP exchange: Cancelling, and an answer deadline that the first stop
 * request fixes.
 */
#include "hardware/deviceprro.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/logger.h"
#include "framework/tokens.h"
#include "platform/folders.h"
#include "platform/format.h"

namespace molvan {

using platform::Format;
using platform::TJsonValue;

namespace {

constexpr const char* kFiscalServerBaseUrl = "http://fs.tax.gov.ua:8609/fs";
constexpr const char* kBaseUrlVariable = "MOLVAN_FISCAL_BASE_URL";
// How long a stop waits for the answer to a document already sent.
constexpr uint64_t kAnswerWaitAtStopMs = 5000;

// The expiry as the regional date-and-time text.
std::string ExpiryText(platform::TDateTime expiry) {
  return TokenDateTimeToText(expiry);
}

}  // namespace

// Trailing slashes are removed so that paths can be appended: a value ending in "/fs/" ends in
// "/fs". An empty result gives the default.
std::string FiscalServerBaseUrl() {
  std::string url = platform::GetEnvVar(kBaseUrlVariable);
  if (url.empty()) return kFiscalServerBaseUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string MakePrroPathAbsolute(const std::string& value, const std::string& folder) {
  // A leading slash or backslash, or a ':' anywhere, keeps the value untouched, without
  // normalising its separators.
  if (!value.empty() && (value[0] == '/' || value[0] == '\\' || value.find(':') != std::string::npos)) return value;
  std::string path = folder + value;
  for (char& c : path)
    if (c == '\\') c = '/';
  // Resolve "." and ".." by the text alone; a ".." never climbs above the root.
  std::vector<std::string> parts;
  size_t pos = 0;
  // The <= bound reads the text after the last slash too, even when it is empty; pos then passes
  // the end and the loop stops.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    // Parts are kept in order: folder "/opt/app/" and value "keys/../certs/./a.dat" give
    // "/opt/app/certs/a.dat".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string result;
  for (const auto& part : parts) result += "/" + part;
  // A folder keeps its trailing separator.
  if (result.empty() || path.back() == '/') result += "/";
  return result;
}

// Properties are read once into const members. An empty "lib_path" means the lib/ folder beside
// the executable, and the key and certificate paths are resolved against that same folder.
TPrroWorkerThread::TPrroWorkerThread(const TDeviceConfig& config, TMolvanAppContext* context,
                                     const std::string& registrarName)
    : TDeviceWorkerThread(config, context),
      ProxyAddress(GetProperty("proxy_address", "")),
      ProxyPort(IntegerProperty("proxy_port", 0)),
      ProxyUser(GetProperty("proxy_user", "")),
      ProxyPass(GetProperty("proxy_pass", "")),
      KeyPath(MakePrroPathAbsolute(GetProperty("key_path", ""), platform::ExeFolder())),
      KeyPassword(GetProperty("key_password", "")),
      LibPath(GetProperty("lib_path", "").empty() ? platform::ExeFolder() + "lib/" : GetProperty("lib_path", "")),
      CertsPath(MakePrroPathAbsolute(GetProperty("certs_path", ""), platform::ExeFolder())),
      TimeoutMs(IntegerProperty("timeout_ms", 30000)),
      HttpRetries(IntegerProperty("http_retries", 2)),
      HttpRetryDelayMs(IntegerProperty("http_retry_delay_ms", 1000)),
      RegistrarName(registrarName),
      BaseUrl(FiscalServerBaseUrl()) {}

TPrroWorkerThread::~TPrroWorkerThread() {
  // Stopped in this destructor while this class's members and overrides still exist; the base
  // destructor runs only after they are gone.
  Stop();
}

void TPrroWorkerThread::CancelPendingWork() {
  // Counted once, from the start of the stop, however many exchanges wait.
  uint64_t unset = 0;
  // Only the first call finds 0 and sets the deadline: a stop at tick 100000 sets 105000, and a
  // second call at 103000 leaves it.
  AnswerWaitUntil.compare_exchange_strong(unset, platform::TickCount() + kAnswerWaitAtStopMs);
  // Set after the deadline, so an exchange that reads the flag as true also reads the deadline.
  Cancelling = true;
}

platform::THttpClientSettings TPrroWorkerThread::HttpSettings(bool document) const {
  platform::THttpClientSettings settings;
  settings.TimeoutMs = TimeoutMs;
  // The settings point into this worker, so an exchange must end before the worker is destroyed.
  settings.Cancel = &Cancelling;
  // A document the server may be registering is worth its answer: cancelled
  // blindly, the till would send it again.
  if (document) settings.AnswerWaitUntil = &AnswerWaitUntil;
  // The default port 0 leaves the proxy off even when an address is configured.
  if (!ProxyAddress.empty() && ProxyPort > 0) {
    settings.ProxyAddress = ProxyAddress;
    settings.ProxyPort = ProxyPort;
    settings.ProxyUser = ProxyUser;
    settings.ProxyPass = ProxyPass;
  }
  return settings;
}

void TPrroWorkerThread::InitDevice() {
  try {
    LoadKey();
  } catch (...) {
    // The base reports the failure as the worker's Error state and message;
    // exchanges must not replace them with their remote status.
    {
      std::lock_guard<std::mutex> guard(StatusLock);
      // Set under StatusLock, where UpdateFiscalStatus reads it into withState.
      StartFailed = true;
    }
    throw;
  }
}

void TPrroWorkerThread::LoadKey() {
  AppLogger->LogFmt(llDebug, "Initializing PRRO worker for %s.", {Name});
  // A worker that is not the registrar fails before touching the signing library, so it never
  // replaces the registrar's key.
  if (!RegistrarName.empty())
    throw platform::Exception(
        Format("Only one PRRO device per service can sign: %s is the fiscal registrar", {RegistrarName}));
  if (BaseUrl != kFiscalServerBaseUrl)
    AppLogger->LogFmt(llWarn, "Fiscal server address for device %s replaced by %s: %s",
                      {Name, kBaseUrlVariable, BaseUrl});
  UpdateFiscalStatus("Checking...", "Unknown");
  // Both checks run before the library lock is taken.
  if (!platform::FileExists(KeyPath)) throw platform::Exception(Format("Key file not found: %s", {KeyPath}));
  if (KeyPassword.empty()) throw platform::Exception("Required property \"key_password\" not found in config");

  {
    // Held across the whole key load, including status reports and logging, so no signing runs
    // between setting the store and reading the key.
    std::lock_guard<platform::TCriticalSection> libraryGuard(SignLibraryLock());
    const TSignLibraryEntries* library = PrepareSignLibrary(LibPath);
    // Published before the key is read, so CleanupDevice finds the table from here on.
    SignLib = library;

    char storePath[kFileStorePathSize] = {};
    uint32_t values[7] = {};
    // The seven settings are read only to be written back below with the store path replaced by
    // CertsPath; the path read here is discarded.
    uint32_t code = library->GetFileStoreSettings()(storePath, &values[0], &values[1], &values[2], &values[3],
                                                    &values[4], &values[5], &values[6]);
    if (code != 0)
      throw platform::Exception(Format("Failed to read file storage config: %d - %s",
                                       {static_cast<int64_t>(code), library->ErrorText(code)}));
    code = library->SetFileStoreSettings()(CertsPath.c_str(), values[0], values[1], values[2], values[3], values[4],
                                           values[5], values[6]);
    if (code != 0)
      throw platform::Exception(Format("Failed to write file storage config: %d - %s",
                                       {static_cast<int64_t>(code), library->ErrorText(code)}));
    AppLogger->LogFmt(llInfo, "Cert path set to %s", {CertsPath});

    std::vector<unsigned char> owner(kCertOwnerInfoSize, 0);
    code = library->ReadPrivateKeyFile()(KeyPath.c_str(), KeyPassword.c_str(), owner.data());
    AppLogger->LogFmt(llDebug, "ReadPrivateKeyFile returned %d for %s", {static_cast<int64_t>(code), Name});
    if (code != 0) {
      std::string error = library->ErrorText(code);
      UpdateFiscalStatus("Error: " + error, "");
      throw platform::Exception(
          Format("Failed to read private key from %s. Error %d: %s", {KeyPath, static_cast<int64_t>(code), error}));
    }
    // The library's texts in the record go back to it however the rest ends.
    auto freeOwner = [library](unsigned char* record) { library->FreeCertOwnerInfo()(record); };
    // The guard frees only the library's texts and the vector keeps its memory. Because the vector
    // was declared first, it is destroyed after the guard, so the record is still valid when
    // freed.
    std::unique_ptr<unsigned char, decltype(freeOwner)> ownerGuard(owner.data(), freeOwner);

    std::string keyStatus;
    try {
      // An expiry that cannot be evaluated still lets the key be used; only its status text says
      // so.
      keyStatus = EvaluateKeyExpiry(*library);
    } catch (const std::exception&) {
      keyStatus = "OK - Invalid expiry date";
    }
    UpdateFiscalStatus(keyStatus, "");

    const char* ownerText = nullptr;
    // The record holds a pointer at that offset, and memcpy reads it without assuming the address
    // is aligned for a pointer.
    std::memcpy(&ownerText, owner.data() + kCertOwnerSubjectOffset, sizeof ownerText);
    AppLogger->LogFmt(llInfo, "Private key loaded successfully for %s: %s", {Name, SignLibraryText(ownerText)});
    platform::TDateTime expiry;
    {
      std::lock_guard<std::mutex> guard(StatusLock);
      expiry = KeyExpiry;
    }
    // KeyExpiry stays 0 when the certificate gave no valid date, which logs "unknown".
    AppLogger->Log(llInfo, "Loaded key expires at " + (expiry > 0 ? ExpiryText(expiry) : std::string("unknown")));
  }
  AppLogger->LogFmt(llInfo, "PRRO worker %s initialized successfully.", {Name});
}

std::string TPrroWorkerThread::EvaluateKeyExpiry(const TSignLibraryEntries& library) {
  void* certificate = nullptr;
  // No own certificate, or a failed lookup, leaves KeyExpiry unchanged and the key usable.
  if (library.EnumOwnCertificates()(0, &certificate) != 0 || !certificate) return "OK - Expiry date unknown";
  // A Windows SYSTEMTIME: year, month, day of the week, day, hour, minute, ...
  uint16_t time[6];
  std::memcpy(time, static_cast<const unsigned char*>(certificate) + kCertificateExpiryOffset, sizeof time);
  platform::TDateTimeParts parts;
  parts.Year = time[0];
  parts.Month = time[1];
  // Seconds and finer fields are not read, so the expiry falls on a whole minute.
  parts.Day = time[3];
  parts.Hour = time[4];
  parts.Minute = time[5];
  if (!platform::IsValidDateTime(parts)) return "OK - Invalid expiry date";
  platform::TDateTime expiry = platform::EncodeDateTime(parts);
  {
    std::lock_guard<std::mutex> guard(StatusLock);
    KeyExpiry = expiry;
  }
  // Whole units only: a difference of 0.6 truncates to 0 and reads as expired, 1000.9 truncates to
  // 1000 and still warns, and 1001 reports OK.
  double daysLeft = std::trunc(expiry - platform::Now());
  if (daysLeft <= 0) return "Error: Expired";
  if (daysLeft <= 1000) return Format("Warning: Expires in %d days", {static_cast<int64_t>(daysLeft)});
  return "OK - Expires at " + ExpiryText(expiry);
}

void TPrroWorkerThread::ProcessDevice() {
  SleepFor(500);
}

void TPrroWorkerThread::CleanupDevice() {
  // Null when the initialisation stopped before obtaining the table, and then there is no key to
  // reset.
  const TSignLibraryEntries* library = SignLib;
  if (!library) return;
  std::lock_guard<platform::TCriticalSection> guard(SignLibraryLock());
  library->ResetPrivateKey()();
}

// Callers hold StatusLock. The expiry date appears only when known, as year, month and day padded
// to 4, 2 and 2 digits.
TJsonValue TPrroWorkerThread::DetailsLocked() const {
  TJsonValue details = TJsonValue::Object();
  details.AddPair("device", TJsonValue::String(GetConnectionInfo()));
  details.AddPair("key_status", TJsonValue::String(KeyStatus));
  details.AddPair("remote_status", TJsonValue::String(RemoteStatus));
  if (KeyExpiry > 0) {
    platform::TDateTimeParts p = platform::DecodeDateTime(KeyExpiry);
    details.AddPair("key_expiry_date", TJsonValue::String(Format("%.4d-%.2d-%.2d", {p.Year, p.Month, p.Day})));
  }
  return details;
}

TJsonValue TPrroWorkerThread::GetFiscalDetails() const {
  std::lock_guard<std::mutex> guard(StatusLock);
  return DetailsLocked();
}

TStatus TPrroWorkerThread::RemoteStatusStateLocked() const {
  // An empty remote status, before any exchange has reported, counts as OK.
  if (RemoteStatus.empty() || RemoteStatus == "Unknown" || RemoteStatus == "OK" || RemoteStatus == "Sending...")
    return stOK;
  return stWarning;
}

TStatus TPrroWorkerThread::RemoteStatusState() const {
  std::lock_guard<std::mutex> guard(StatusLock);
  return RemoteStatusStateLocked();
}

void TPrroWorkerThread::UpdateFiscalStatus(const std::string& keyText, const std::string& remoteText) {
  TStatus state;
  std::string message;
  std::string details;
  bool withState;
  uint64_t sequence;
  {
    std::lock_guard<std::mutex> guard(StatusLock);
    if (!keyText.empty()) KeyStatus = keyText;
    if (!remoteText.empty()) RemoteStatus = remoteText;
    // Both texts feed WorseStatus, so either the key or the remote side can raise the shown state.
    state = WorseStatus(StatusFromText(KeyStatus), RemoteStatusStateLocked());
    message = KeyStatus + " " + RemoteStatus;
    details = DetailsLocked().ToString();
    // After a failed start only the details are published, so the base's Error state and message
    // stay.
    withState = !StartFailed;
    // The number is taken in the same locked step that formed the texts, so the numbering follows
    // the order in which states were computed.
    sequence = ++StatusSequence;
  }
  // Called outside both locks, so the seam may block to let another update publish first.
  if (BeforePublish) BeforePublish(remoteText);
  // Concurrent exchanges compute their updates in one order but could reach
  // the context in another; an update older than the one already published
  // would show a stale status until the next exchange.
  std::lock_guard<std::mutex> guard(PublishLock);
  // Updates 5 and 6 computed in that order but arriving as 6 then 5: 6 publishes, and 5 is dropped
  // since 5 < 6.
  if (sequence < PublishedSequence) return;
  PublishedSequence = sequence;
  if (withState) Context->SetWorkerStatus(Name, state, message);
  Context->SetWorkerDetails(Name, details);
}

}  // namespace molvan
