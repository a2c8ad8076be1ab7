#pragma once
// The software fiscal registrar: a device worker without hardware. Its
// initialisation prepares the signing library (hardware/eusignbinding.h),
// points it at the certificate folder, reads the private key and works out
// how long its certificate stays valid; afterwards the thread only idles. The
// real work runs on the API's connection threads, which call PostCommand and
// PostDocument directly: the command or document is converted to
// Windows-1251, signed, compressed and posted to the tax authority's fiscal
// server, and its answer becomes the route's TPrroResponse.
//
// One registrar per service. The library holds one private key per process,
// so a second registrar would sign with the other's key. The device factory
// decides, in configuration order, which "prro" device is the registrar and
// gives every later one the registrar's name (registrarName below); such a
// worker reports status "Error" and signs nothing.
//
// Status. A registrar whose initialisation failed keeps the Error state and
// the failure text; its exchanges then change only the remote status and the
// details. Updates reach the context in the order they were made: each is
// numbered under StatusLock, and one older than the last published is dropped.
//
// Locks. KeyStatus, RemoteStatus, KeyExpiry, StartFailed and StatusSequence
// are guarded by StatusLock; they are copied under it and the context is
// called after it is released, so StatusLock is never held while another lock
// is taken and GetFiscalDetails may be called under the context's lock.
// PublishLock orders the calls to the context: PublishLock, then the
// context's lock. The initialisation reports while holding SignLibraryLock:
// SignLibraryLock, then PublishLock, the context's lock, the logger's. The
// exchange takes no worker lock: every exchange has its own HTTP connection,
// and only the signing call is serialised, by SignLibraryLock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "hardware/deviceworkers.h"
#include "hardware/eusignbinding.h"
#include "platform/datetime.h"
#include "platform/httpclient.h"
#include "platform/json.h"

namespace molvan {

// The fiscal registrar's answer to a route: sent on unchanged.
struct TPrroResponse {
  std::string Body;
  int32_t StatusCode = 0;
};

// The fiscal server's base address: "http://fs.tax.gov.ua:8609/fs", or the
// environment variable MOLVAN_FISCAL_BASE_URL when it is set (a test server).
std::string FiscalServerBaseUrl();

class TPrroWorkerThread : public TDeviceWorkerThread {
 public:
  // registrarName: empty for the service's registrar; otherwise the name of
  // the device that is the registrar, and this worker stays in the error state.
  TPrroWorkerThread(const TDeviceConfig& config, TMolvanAppContext* context, const std::string& registrarName = "");
  ~TPrroWorkerThread() override;

  // The device routes' operations; both always fill the response and never raise.
  void PostCommand(TPrroResponse& response, const std::string& command, int64_t n1, int64_t n2);
  void PostDocument(TPrroResponse& response, const std::string& document);

  // {"device", "key_status", "remote_status"[, "key_expiry_date"]} for the
  // status document and the event socket.
  platform::TJsonValue GetFiscalDetails() const;
  // stWarning when the remote status is set and is none of "Unknown", "OK"
  // and "Sending...", else stOK.
  TStatus RemoteStatusState() const;

  // The command's JSON text; raises "Unknown command: %s".
  static std::string BuildFiscalCommand(const std::string& command, int64_t n1, int64_t n2);
  // Ends running exchanges and their retries; later ones fail at once. A
  // document already sent whole is given until 5 s after the first call for
  // its answer. The stop calls it before the API server waits for them.
  void CancelPendingWork() override;

  // Test seam: called with the remote text of each status update between
  // computing it and publishing it. Set while no update runs.
  std::function<void(const std::string& remoteText)> BeforePublish;

  // Property values as read at construction.
  const std::string ProxyAddress;
  const int32_t ProxyPort;
  const std::string ProxyUser;
  const std::string ProxyPass;
  const std::string KeyPath;  // made absolute
  const std::string KeyPassword;
  const std::string LibPath;
  const std::string CertsPath;  // made absolute
  const int32_t TimeoutMs;
  const int32_t HttpRetries;
  const int32_t HttpRetryDelayMs;
  const std::string RegistrarName;  // "" when this worker is the registrar
  const std::string BaseUrl;

 protected:
  void TerminatedSet() override { CancelPendingWork(); }
  void InitDevice() override;
  void ProcessDevice() override;
  void CleanupDevice() override;

 private:
  // InitDevice's steps: checks the settings, prepares the library, reads the key.
  void LoadKey();
  std::string SignData(const std::string& data);
  void PostSignedPayload(TPrroResponse& response, const std::string& path, const std::string& payload);
  void ParseFiscalTicket(TPrroResponse& response, const std::string& answer, int32_t statusCode,
                         std::string_view rawAnswer);
  void ErrorResponse(TPrroResponse& response, const std::string& text, int32_t statusCode);
  // An empty text leaves that status unchanged.
  void UpdateFiscalStatus(const std::string& keyText, const std::string& remoteText);
  // Works out the key status from the own certificate (holding SignLibraryLock).
  std::string EvaluateKeyExpiry(const TSignLibraryEntries& library);
  platform::TJsonValue DetailsLocked() const;
  TStatus RemoteStatusStateLocked() const;
  platform::THttpClientSettings HttpSettings(bool document) const;

  // Null until the initialisation obtained the table; written by the worker
  // thread, read by connection threads.
  std::atomic<const TSignLibraryEntries*> SignLib{nullptr};

  std::atomic<bool> Cancelling{false};
  std::atomic<uint64_t> AnswerWaitUntil{0};  // TickCount() time; 0 until the stop begins
  mutable std::mutex StatusLock;  // guards KeyStatus, RemoteStatus, KeyExpiry
  std::string KeyStatus;
  std::string RemoteStatus;
  platform::TDateTime KeyExpiry = 0;
  bool StartFailed = false;
  uint64_t StatusSequence = 0;
  std::mutex PublishLock;  // guards PublishedSequence; held while the context is told
  uint64_t PublishedSequence = 0;
};

// Makes a configured key or certificate path absolute: a value that neither
// starts with "/" or "\" nor contains ":" is taken relative to the folder
// (which ends with "/"), "\" becomes "/" and "." and ".." parts are resolved;
// any other value stays as written. An empty value gives the folder.
std::string MakePrroPathAbsolute(const std::string& value, const std::string& folder);

}  // namespace molvan
