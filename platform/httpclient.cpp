/*
 * Performs one HTTP request per call with libcurl, driving its own easy handle through its own
 * multi handle so that the calling thread wakes at least every 50 ms. OnHeader and OnBody fill the
 * result through a TTransfer that libcurl passes back as user data. Each turn of the loop
 * snapshots a TProgress, and any change restarts the idle clock. The loop ends on completion, a
 * multi error, a cancel, or silence longer than TimeoutMs once connected. The outcome is then
 * mapped onto the result's flags and error text, with body and headers cleared on failure.
 */
#include "platform/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/asciitext.h"
#include "platform/datetime.h"

namespace platform {

namespace {

// How often the wait for the transfer looks at the clock and the cancel flag.
constexpr int kPollSliceMs = 50;

struct TCurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct TCurlMultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct TCurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Keeps the easy handle in the multi handle for one transfer.
class TMultiTransfer {
 public:
  // The transfer object lives in an inner scope, so the easy handle leaves the multi handle before
  // either handle is cleaned up.
  TMultiTransfer(CURLM* multi, CURL* easy) : Multi(multi), Easy(easy) { curl_multi_add_handle(Multi, Easy); }
  ~TMultiTransfer() { curl_multi_remove_handle(Multi, Easy); }
  TMultiTransfer(const TMultiTransfer&) = delete;
  TMultiTransfer& operator=(const TMultiTransfer&) = delete;

 private:
  CURLM* Multi;
  CURL* Easy;
};

struct TTransfer {
  THttpClientResult* Result;
  size_t MaxBodyBytes;
  // Lets the failure be reported as an oversized body rather than as libcurl's write error.
  bool TooLarge = false;
  // Header bytes are counted here so that headers arriving also count as progress.
  size_t HeaderBytes = 0;
};

// What the transfer has done so far; any change is progress.
struct TProgress {
  bool Connected = false;  // the request is about to go out or has
  curl_off_t Sent = 0;     // body bytes
  curl_off_t Received = 0;
  size_t HeaderBytes = 0;
  bool operator==(const TProgress&) const = default;
};

TProgress ProgressOf(CURL* h, const TTransfer& transfer) {
  TProgress progress;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // The pre-transfer time stays 0 until libcurl is about to send the request.
  progress.Connected = pretransfer > 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &progress.Sent);
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &progress.Received);
  progress.HeaderBytes = transfer.HeaderBytes;
  return progress;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<TTransfer*>(user);
  size_t bytes = size * count;
  // Checked before appending, so Body never grows past the limit: with a limit of 100, 90 held and
  // 20 arriving, the chunk is refused.
  if (transfer->Result->Body.size() + bytes > transfer->MaxBodyBytes) {
    transfer->TooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  transfer->Result->Body.append(data, bytes);
  return bytes;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<TTransfer*>(user);
  auto* result = transfer->Result;
  size_t bytes = size * count;
  transfer->HeaderBytes += bytes;
  std::string_view line(data, bytes);
  // "HTTP/1.1 404 Not Found\r\n" gives the reason "Not Found" after trimming; a status line
  // without a second space gives "".
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 100 Continue, say): the headers start over.
    result->Headers.clear();
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    result->ReasonPhrase = second == std::string_view::npos ? "" : std::string(Trim(line.substr(second + 1)));
    return bytes;
  }
  size_t colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the headers, are skipped; repeated
  // names are all kept in order.
  if (colon != std::string_view::npos)
    result->Headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  return bytes;
}

}  // namespace

bool HttpClientGlobalInit() {
  return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

std::string THttpClientResult::Header(const std::string& name) const {
  for (const auto& [key, value] : Headers)
    if (AsciiSameText(key, name)) return value;
  return "";
}

THttpClientResult HttpRequest(const std::string& method, const std::string& url,
                              const std::vector<std::string>& headers, const std::string& contentType,
                              const std::string& body, const THttpClientSettings& settings) {
  THttpClientResult result;
  std::unique_ptr<CURL, TCurlEasyDeleter> curl(curl_easy_init());
  if (!curl) {
    result.ErrorText = "cannot create an HTTP client handle";
    result.NotDelivered = true;
    return result;
  }
  CURL* h = curl.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The callbacks run only inside curl_multi_perform below, while this stack frame is alive.
  TTransfer transfer{&result, settings.MaxBodyBytes};

  curl_slist* list = nullptr;
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
  if (!contentType.empty()) list = curl_slist_append(list, ("Content-Type: " + contentType).c_str());
  // libcurl would otherwise wait for "100 Continue" before sending a larger body.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, TCurlListDeleter> headerList(list);

  // libcurl reads 0 as no limit, or as its default limit, so a setting of 0 or less becomes 1 ms.
  long timeoutMs = settings.TimeoutMs > 0 ? settings.TimeoutMs : 1;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  // The ceiling for an answer that drips forever; each single wait is
  // limited by the clock below.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 3 * timeoutMs);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  if (!settings.ProxyAddress.empty() && settings.ProxyPort > 0) {
    curl_easy_setopt(h, CURLOPT_PROXY, settings.ProxyAddress.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(settings.ProxyPort));
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5_HOSTNAME));
    if (!settings.ProxyUser.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, settings.ProxyUser.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, settings.ProxyPass.c_str());
    }
  } else {
    // An empty proxy turns off the proxies the environment would name.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }

  // A GET that carries a body takes the custom-request path so that its body is sent.
  if (method == "GET" && body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // The body must stay alive during the transfer; it is a parameter, so it outlives this call's
    // transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  std::unique_ptr<CURLM, TCurlMultiDeleter> multi(curl_multi_init());
  if (!multi) {
    result.ErrorText = "cannot create an HTTP client handle";
    result.NotDelivered = true;
    return result;
  }
  // The multi interface lets this thread wake at its own limits: libcurl's
  // low-speed rule averages over seconds and its progress calls come only
  // about once a second while the peer is silent.
  CURLcode rc = CURLE_OK;
  bool silent = false;  // no byte moved for the time limit
  bool cancelled = false;
  TProgress last;
  {
    TMultiTransfer attached(multi.get(), h);
    uint64_t lastProgressAt = TickCount();
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        rc = CURLE_RECV_ERROR;
        std::snprintf(errorBuffer, sizeof errorBuffer, "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
          if (message->msg == CURLMSG_DONE && message->easy_handle == h) rc = message->data.result;
        break;
      }
      const uint64_t now = TickCount();
      TProgress progress = ProgressOf(h, transfer);
      if (!(progress == last)) {
        last = progress;
        lastProgressAt = now;
      }
      // With an empty body, Sent >= 0 holds, so the request counts as sent as soon as it has
      // connected.
      result.RequestSent = progress.Connected && progress.Sent >= static_cast<curl_off_t>(body.size());
      // A cancel ends the exchange at once unless the whole request has gone out and
      // AnswerWaitUntil is still ahead: with now at 1000 and AnswerWaitUntil at 1500, the loop
      // keeps waiting until 1500.
      if (settings.Cancel && settings.Cancel->load() &&
          !(result.RequestSent && settings.AnswerWaitUntil && now < settings.AnswerWaitUntil->load())) {
        cancelled = true;
        break;
      }
      // Connecting has its own limit (CURLOPT_CONNECTTIMEOUT_MS).
      const uint64_t idle = now - lastProgressAt;
      // Silence is counted only after connecting.
      if (progress.Connected && idle >= static_cast<uint64_t>(timeoutMs)) {
        silent = true;
        break;
      }
      // Sleeps for the slice or for the idle time left, whichever is shorter: with timeoutMs 120
      // and idle 100, it waits 20 ms; the max keeps the wait at least 1 ms.
      const int wait =
          static_cast<int>(std::min<uint64_t>(kPollSliceMs, static_cast<uint64_t>(timeoutMs) - idle));
      curl_multi_poll(multi.get(), nullptr, 0, std::max(wait, 1), nullptr);
    }
  }
  // Read again after the loop so that RequestSent reflects the last bytes moved.
  last = ProgressOf(h, transfer);
  result.RequestSent = last.Connected && last.Sent >= static_cast<curl_off_t>(body.size());
  if (silent) {
    rc = CURLE_OPERATION_TIMEDOUT;
    std::snprintf(errorBuffer, sizeof errorBuffer, "No data from the server for %ld ms", timeoutMs);
  }
  if (cancelled) rc = CURLE_ABORTED_BY_CALLBACK;

  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    result.Answered = true;
    result.StatusCode = static_cast<int>(code);
    return result;
  }

  // A failed exchange keeps no partial answer.
  result.Body.clear();
  result.Headers.clear();
  result.ReasonPhrase.clear();
  result.TimedOut = rc == CURLE_OPERATION_TIMEDOUT;
  result.Cancelled = rc == CURLE_ABORTED_BY_CALLBACK;
  result.ErrorText = transfer.TooLarge    ? "answer body larger than the limit"
                     : result.Cancelled ? "Cancelled"
                                        : (errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc));
  // Nothing of the request went out unless libcurl got as far as sending it.
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  bool beforeConnect = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                       rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_OPERATION_TIMEDOUT;
  // A time-out counts as not delivered only when libcurl never reached the sending stage; after
  // connecting, the server may have the request.
  result.NotDelivered = beforeConnect && pretransfer == 0;
  return result;
}

}  // namespace platform
