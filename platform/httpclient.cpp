#include "platform/httpclient.h"

#include <curl/curl.h>

#include <memory>

#include "platform/asciitext.h"

namespace platform {

namespace {

struct TCurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct TCurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct TTransfer {
  THttpClientResult* Result;
  size_t MaxBodyBytes;
  const std::atomic<bool>* Cancel;
  bool TooLarge = false;
};

// libcurl calls this often while it works and at least once a second while it
// waits, which bounds how long a cancel takes to be noticed.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<TTransfer*>(user);
  return transfer->Cancel && transfer->Cancel->load() ? 1 : 0;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<TTransfer*>(user);
  size_t bytes = size * count;
  if (transfer->Result->Body.size() + bytes > transfer->MaxBodyBytes) {
    transfer->TooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  transfer->Result->Body.append(data, bytes);
  return bytes;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<TTransfer*>(user)->Result;
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 100 Continue, say): the headers start over.
    result->Headers.clear();
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    result->ReasonPhrase = second == std::string_view::npos ? "" : std::string(Trim(line.substr(second + 1)));
    return bytes;
  }
  size_t colon = line.find(':');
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
  TTransfer transfer{&result, settings.MaxBodyBytes, settings.Cancel};

  curl_slist* list = nullptr;
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
  if (!contentType.empty()) list = curl_slist_append(list, ("Content-Type: " + contentType).c_str());
  // libcurl would otherwise wait for "100 Continue" before sending a larger body.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, TCurlListDeleter> headerList(list);

  long timeoutMs = settings.TimeoutMs > 0 ? settings.TimeoutMs : 1;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 3 * timeoutMs);
  // No byte for the time limit while sending or reading ends the exchange.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, (timeoutMs + 999) / 1000);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (settings.Cancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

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

  if (method == "GET" && body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    result.Answered = true;
    result.StatusCode = static_cast<int>(code);
    return result;
  }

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
  result.NotDelivered = beforeConnect && pretransfer == 0;
  return result;
}

}  // namespace platform
