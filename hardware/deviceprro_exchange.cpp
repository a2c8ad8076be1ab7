// The fiscal server exchange of the registrar: commands and documents are
// signed, compressed and posted; the answer becomes the route's response.

#include <climits>
#include <memory>

#include "framework/logger.h"
#include "hardware/deviceprro.h"
#include "platform/asciitext.h"
#include "platform/base64.h"
#include "platform/compression.h"
#include "platform/cp1251.h"
#include "platform/format.h"

namespace molvan {

using platform::Format;
using platform::TJsonValue;

namespace {

// Passed as the limit to GzipDecode, so a compressed answer cannot expand beyond 16 MiB of text.
constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;  // decoded answers, too
// Only this many leading raw bytes of an unparsable answer are logged, which is at most 8192 hex
// characters.
constexpr size_t kRawAnswerLogBytes = 4096;

// Raised by the helpers and methods here; PostCommand, PostDocument and PostSignedPayload turn
// what they catch into a 500 error response.
DECLARE_EXCEPTION(EFiscalExchangeError, platform::Exception);

std::string Decimal(int64_t value) {
  return std::to_string(value);
}

// Local time as "yyyy-mm-ddThh:nn:ss".
std::string IsoLocalTime(platform::TDateTime value) {
  platform::TDateTimeParts p = platform::DecodeDateTime(value);
  // %.4d and %.2d zero-pad each part, so month 3 is written "03" and the text always keeps the
  // same width.
  return Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", {p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second});
}

// The text between the first open tag and the first close tag after it
// ("" when the close tag is missing or comes before the open tag).
std::string TagText(const std::string& text, const std::string& open, const std::string& close) {
  size_t start = text.find(open);
  if (start == std::string::npos) return "";
  // The close tag is searched from the start of the whole text, so only its first occurrence
  // counts: one that lies before the end of the open tag gives "", even when another follows.
  size_t end = text.find(close);
  start += open.size();
  if (end == std::string::npos || end < start) return "";
  return text.substr(start, end - start);
}

// Answer bytes as our UTF-8 text: kept when they are UTF-8 already, else
// read as Windows-1251, the fiscal server's own encoding.
std::string AnswerText(const std::string& bytes) {
  return platform::IsValidUtf8(bytes) ? bytes : platform::Cp1251ToUtf8(bytes);
}

// Each byte becomes two uppercase digits, high half first; a byte 0x3C gives "3C".
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The Windows-1251 form of a text that must be signed exactly as given.
std::string ExactCp1251(const std::string& utf8) {
  std::string cp1251, problem;
  // problem receives the converter's reason; a text with any character that has no exact
  // Windows-1251 form is refused rather than changed, so the signed bytes match the text.
  if (!platform::Utf8ToCp1251Exact(utf8, cp1251, problem))
    throw EFiscalExchangeError("Text cannot be sent in Windows-1251: " + problem);
  return cp1251;
}

}  // namespace

// The command is matched case-insensitively but sent in the caller's spelling; n1 and n2 mean
// different fiscal numbers per command and are ignored where unused. ServerState carries Command
// only.
std::string TPrroWorkerThread::BuildFiscalCommand(const std::string& command, int64_t n1, int64_t n2) {
  TJsonValue json = TJsonValue::Object();
  json.AddPair("Command", TJsonValue::String(command));
  auto is = [&](const char* name) { return platform::AsciiSameText(command, name); };
  if (is("ServerState")) {
  } else if (is("TransactionsRegistrarState") || is("LastShiftTotals")) {
    json.AddPair("NumFiscal", TJsonValue::String(Decimal(n1)));
  } else if (is("Check")) {
    json.AddPair("RegistrarNumFiscal", TJsonValue::String(Decimal(n1)));
    json.AddPair("NumFiscal", TJsonValue::String(Decimal(n2)));
    json.AddPair("Original", TJsonValue::Boolean(true));
  } else if (is("Documents")) {
    json.AddPair("NumFiscal", TJsonValue::String(Decimal(n1)));
    json.AddPair("OpenShiftFiscalNum", TJsonValue::String(Decimal(n2)));
  } else if (is("Shifts")) {
    platform::TDateTime now = platform::Now();
    json.AddPair("NumFiscal", TJsonValue::String(Decimal(n1)));
    // The Shifts window runs from now - 3 in TDateTime's units up to now, both as local time.
    json.AddPair("From", TJsonValue::String(IsoLocalTime(now - 3)));
    json.AddPair("To", TJsonValue::String(IsoLocalTime(now)));
  } else if (is("ZRep")) {
    json.AddPair("RegistrarNumFiscal", TJsonValue::String(Decimal(n1)));
    json.AddPair("NumFiscal", TJsonValue::String(Decimal(n2)));
    json.AddPair("Original", TJsonValue::String("true"));
  } else {
    // Caught in PostCommand, so an unknown command becomes a 500 error response without any
    // request.
    throw EFiscalExchangeError(Format("Unknown command: %s", {command}));
  }
  return json.ToString();
}

void TPrroWorkerThread::PostCommand(TPrroResponse& response, const std::string& command, int64_t n1, int64_t n2) {
  try {
    // Counted before anything can fail, so failed commands are counted too.
    CountEvent(1);
    std::string payload = ExactCp1251(BuildFiscalCommand(command, n1, n2));
    PostSignedPayload(response, "/cmd", payload);
  } catch (const std::exception& e) {
    ErrorResponse(response, e.what(), 500);
  }
}

void TPrroWorkerThread::PostDocument(TPrroResponse& response, const std::string& document) {
  try {
    CountEvent(1);
    // The document arrives as Base64; the decoded XML is logged by its ORDERNUM only when that tag
    // is present, converted for the log by AnswerText, and signed in its exact Windows-1251 form.
    std::string xml = platform::Base64DecodeLenient(document);
    if (xml.find("<ORDERNUM>") != std::string::npos)
      AppLogger->LogFmt(llInfo, "Posting document %s via device %s",
                        {LogText(AnswerText(TagText(xml, "<ORDERNUM>", "</ORDERNUM>"))), Name});
    PostSignedPayload(response, "/doc", ExactCp1251(xml));
  } catch (const std::exception& e) {
    ErrorResponse(response, e.what(), 500);
  }
}

// Refuses to sign when RegistrarName is set; otherwise the signed envelope comes back from the
// library as Base64 text and is returned decoded into bytes.
std::string TPrroWorkerThread::SignData(const std::string& data) {
  if (!RegistrarName.empty())
    throw EFiscalExchangeError(
        Format("Only one PRRO device per service can sign: %s is the fiscal registrar", {RegistrarName}));
  const TSignLibraryEntries* library = SignLib;
  if (!library) throw EFiscalExchangeError(Format("EUSign library is not initialized for device %s", {Name}));
  // The library takes the length as uint32_t, so larger data would be cut by the cast below.
  if (data.size() > UINT32_MAX) throw EFiscalExchangeError("Data too large to sign");

  std::string signedText;
  {
    // Calls into the sign library happen one at a time under this lock; the Base64 decoding after
    // it runs outside.
    std::lock_guard<platform::TCriticalSection> guard(SignLibraryLock());
    char* text = nullptr;
    uint32_t code = library->SignDataInternal()(-1, reinterpret_cast<const unsigned char*>(data.data()),
                                                static_cast<uint32_t>(data.size()), &text, nullptr, nullptr);
    // Every text the library hands out goes back to it.
    auto freeText = [library](char* p) { library->FreeMemory()(p); };
    // Declared after the lock guard, so the library's text is freed on every exit, including the
    // throws below, while the lock is still held.
    std::unique_ptr<char, decltype(freeText)> textGuard(text, freeText);
    if (code != 0) throw EFiscalExchangeError(Format("Failed to sign data. Error: %s", {library->ErrorText(code)}));
    if (!text) throw EFiscalExchangeError("EUSign library returned success but provided no signature data.");
    // Copied before the guard frees the library's buffer.
    signedText = text;
  }
  return platform::Base64DecodeLenient(signedText);
}

void TPrroWorkerThread::PostSignedPayload(TPrroResponse& response, const std::string& path,
                                          const std::string& payload) {
  try {
    // The payload is signed first and the signed bytes compressed; signing errors land in the
    // outer catch as "Internal Error".
    std::string body = platform::ZlibCompress(SignData(payload));
    std::string url = BaseUrl + path;
    // A document goes again only when it certainly never reached the server:
    // a second one that did arrive would be registered twice.
    bool document = path == "/doc";
    // Attempts are the retries plus one, with negative retries taken as none: HttpRetries 2 gives
    // 3 attempts.
    int32_t attempts = (HttpRetries > 0 ? HttpRetries : 0) + 1;
    platform::THttpClientSettings settings = HttpSettings(document);

    platform::THttpClientResult answer;
    bool answered = false;
    bool lastServerError = false;
    for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
      UpdateFiscalStatus("", "Sending...");
      answer = platform::HttpRequest("POST", url, {"Content-Encoding: gzip"}, "application/octet-stream", body,
                                     settings);
      bool again;
      // Any status outside 500..599, including 3xx and 4xx, counts as the server's answer and ends
      // the loop without a retry.
      if (answer.Answered && (answer.StatusCode < 500 || answer.StatusCode > 599)) {
        answered = true;
        bool success = answer.StatusCode >= 200 && answer.StatusCode <= 299;
        UpdateFiscalStatus("", success ? std::string("OK") : "Client Error: " + std::to_string(answer.StatusCode));
        break;
      }
      if (answer.Answered) {
        lastServerError = true;
        UpdateFiscalStatus("", "Server Error: " + std::to_string(answer.StatusCode));
        // A document is never sent again after a 5xx: the server received it.
        again = attempt < attempts && !document;
        if (again)
          AppLogger->LogFmt(llWarn, "Request for device %s failed with server error %d. Retrying (%d/%d)...",
                            {Name, answer.StatusCode, attempt, HttpRetries});
      } else {
        lastServerError = false;
        UpdateFiscalStatus("", "Connection Error");
        // After a connection failure a document goes again only when NotDelivered says it never
        // left; the log shows attempt over HttpRetries, as "(1/2)".
        again = attempt < attempts && (!document || answer.NotDelivered);
        if (again)
          AppLogger->LogFmt(llWarn, "Request for device %s failed with socket error: %s. Retrying (%d/%d)...",
                            {Name, answer.ErrorText, attempt, HttpRetries});
      }
      // A stopping worker ends the retries with the failure it has.
      if (!again || Cancelling || SleepFor(static_cast<uint32_t>(HttpRetryDelayMs > 0 ? HttpRetryDelayMs : 0)))
        break;
    }

    // Checked in this order: a document cancelled after sending gives 504, a last 5xx gives 502, a
    // time-out 504, any other failure 503.
    if (!answered) {
      if (document && answer.Cancelled && answer.RequestSent) {
        // Not a connection error: that would invite the till to send it again.
        UpdateFiscalStatus("", "Timeout");
        ErrorResponse(response,
                      "Cancelled at service stop after sending; the document may have reached the server",
                      504);
      } else if (lastServerError) {
        UpdateFiscalStatus("", "Remote Error");
        ErrorResponse(response, "Remote server error after all retries", 502);
      } else if (answer.TimedOut) {
        UpdateFiscalStatus("", "Timeout");
        ErrorResponse(response, "Request Timeout after all retries", 504);
      } else {
        UpdateFiscalStatus("", "Connection Error");
        ErrorResponse(response, "Connection error after all retries: " + answer.ErrorText, 503);
      }
      return;
    }

    AppLogger->LogFmt(llInfo, "Device %s received response code: %d", {Name, answer.StatusCode});
    std::string raw = answer.Body;
    if (platform::AsciiSameText(answer.Header("Content-Encoding"), "gzip")) {
      try {
        // Decoding stops at kMaxAnswerBytes; a damaged or oversized answer becomes a 500
        // "Decompression Error".
        raw = platform::GzipDecode(answer.Body, kMaxAnswerBytes);
      } catch (const platform::EDecompressError& e) {
        UpdateFiscalStatus("", "Decompression Error");
        ErrorResponse(response, "Decompression error: " + e.Message(), 500);
        return;
      }
    }
    std::string text = platform::WithCrLf(AnswerText(raw));
    // An empty answer is replaced by the status's reason phrase, so the response never carries an
    // empty message.
    if (text.empty()) text = answer.ReasonPhrase + "\r\n";

    if (answer.StatusCode >= 200 && answer.StatusCode <= 299) {
      // Every success is passed on as one: a document accepted with 202 is
      // registered, and reporting it failed would make the till send it again.
      if (answer.Header("Content-Type").find("application/json") != std::string::npos) {
        // A JSON answer is passed on unchanged; any other 2xx body must hold an XML ticket.
        response.Body = text;
        response.StatusCode = 200;
      } else {
        // raw, before text conversion, goes along only for the hex log when no ticket is found.
        ParseFiscalTicket(response, text, 200, raw);
      }
    } else {
      // A 4xx, or a 3xx, is passed on with the server's own status code and its text.
      ErrorResponse(response, text, answer.StatusCode);
    }
  } catch (const std::exception& e) {
    UpdateFiscalStatus("", "Internal Error");
    ErrorResponse(response, e.what(), 500);
  }
}

// Keeps only tab, LF, CR and printable ASCII, dropping the binary signature wrapping around the
// XML and any non-ASCII bytes within it.
void TPrroWorkerThread::ParseFiscalTicket(TPrroResponse& response, const std::string& answer, int32_t statusCode,
                                          std::string_view rawAnswer) {
  std::string filtered;
  filtered.reserve(answer.size());
  for (unsigned char c : answer)
    if (c == 9 || c == 10 || c == 13 || (c >= 32 && c <= 126)) filtered += static_cast<char>(c);

  std::string endTag;
  const std::pair<const char*, const char*> kTickets[] = {
      {"<TICKET", "</TICKET>"}, {"<ZREP", "</ZREP>"}, {"<RECEIPT", "</RECEIPT>"}, {"<CHECK", "</CHECK>"}};
  // The first kind found in this order chooses the end tag: an answer holding "<ZREP" and no
  // "<TICKET" ends at "</ZREP>".
  for (const auto& [open, close] : kTickets) {
    if (filtered.find(open) != std::string::npos) {
      endTag = close;
      break;
    }
  }
  // A closing tag before the XML (in the binary wrapping) ends nothing.
  size_t start = filtered.find("<?xml");
  size_t end =
      endTag.empty() || start == std::string::npos ? std::string::npos : filtered.find(endTag, start);
  if (end == std::string::npos) {
    AppLogger->LogFmt(llWarn, "Could not parse XML ticket from device %s; raw answer (%d bytes, hex): %s",
                      {Name, static_cast<int64_t>(rawAnswer.size()), Hex(rawAnswer.substr(0, kRawAnswerLogBytes))});
    ErrorResponse(response, "Could not parse XML ticket from response", statusCode);
    return;
  }
  // The ticket runs from "<?xml" through the end tag inclusive: start 40, end 300 and "</ZREP>"
  // give substr(40, 267).
  std::string xml = filtered.substr(start, end + endTag.size() - start);

  TJsonValue body = TJsonValue::Object();
  if (xml.find("<ORDERTAXNUM>") != std::string::npos) {
    std::string taxNumber = TagText(xml, "<ORDERTAXNUM>", "</ORDERTAXNUM>");
    AppLogger->LogFmt(llInfo, "Received document with tax number %s from device %s",
                      {LogText(taxNumber), Name});
    body.AddPair("ordertaxnum", TJsonValue::String(taxNumber));
  } else {
    // A ticket without a tax number is still reported as "OK", with ordertaxnum null.
    body.AddPair("ordertaxnum", TJsonValue::Null());
  }
  body.AddPair("result", TJsonValue::String("OK"));
  body.AddPair("message", TJsonValue::String(xml));
  response.Body = body.ToString();
  response.StatusCode = statusCode;
}

void TPrroWorkerThread::ErrorResponse(TPrroResponse& response, const std::string& text, int32_t statusCode) {
  // The text may be the fiscal server's answer.
  AppLogger->LogFmt(llWarn, "Generating error response for %s: %d - %s", {Name, statusCode, LogText(text)});
  // The body always has result "Error", the message and the status code, which is also set as the
  // response's own status.
  TJsonValue body = TJsonValue::Object();
  body.AddPair("result", TJsonValue::String("Error"));
  body.AddPair("message", TJsonValue::String(text));
  body.AddPair("status_code", TJsonValue::Integer(statusCode));
  response.Body = body.ToString();
  response.StatusCode = statusCode;
}

}  // namespace molvan
