// A stand-in for the closed signing library, built for the tests: every
// entry point the service calls does something checkable (a deterministic
// signed message, a key whose expiry the test chooses, error codes on demand);
// the rest of the 296 names are generated stubs.

#include "standin.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "signedmessage.h"

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 of arbitrary bytes: full 3-byte groups give 4 characters each, and a 1- or
// 2-byte tail gives 2 or 3 characters padded with "==" or "=". Example: 23 bytes give 7 groups (28
// characters) plus a 2-byte tail (3 characters and "="), 32 in all.
std::string Base64(const std::string& data) {
  std::string out;
  size_t i = 0;
  // Bytes are read as unsigned before shifting, so values above 127 do not sign-extend into the
  // high bits.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kBase64[(v >> s) & 63];
  }
  if (data.size() - i == 1) {
    uint32_t v = b(i) << 16;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (data.size() - i == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

// Process-wide state shared by the test controls and the signing entry points; every access takes
// Lock.
struct TState {
  std::mutex Lock;  // the service serialises its calls; this only guards against test misuse
  std::map<std::string, uint32_t> Failures;
  std::map<std::string, int> Calls;
  // One string per code, so a pointer returned for one code is not moved by calls for other codes.
  std::map<uint32_t, std::string> ErrorTexts;  // stable storage for EUGetErrorDesc
  int Outstanding = 0;
  // Laid out in SYSTEMTIME order: year, month, day of week, day, hour, minute, second,
  // milliseconds.
  uint16_t Expiry[8] = {2030, 6, 6, 15, 12, 30, 0, 0};  // SYSTEMTIME
  unsigned char Certificate[512] = {};
  bool KeyRead = false;  // the library signs only with a key read
  std::string FileStorePath;
  uint32_t FileStoreValues[7] = {};
};

// A function-local static, so it is built on first use by whichever caller reaches it first.
TState& S() {
  static TState state;
  return state;
}

// Counts the call; the code the test asked this entry point to fail with, or 0.
uint32_t Enter(const char* name) {
  // The call is counted even when a failure is set, so call counts include failed attempts.
  std::lock_guard<std::mutex> guard(S().Lock);
  S().Calls[name]++;
  auto it = S().Failures.find(name);
  return it == S().Failures.end() ? 0 : it->second;
}

// "Помилка бібліотеки" in Windows-1251.
const char kErrorWord[] = "\xCF\xEE\xEC\xE8\xEB\xEA\xE0 \xE1\xB3\xE1\xEB\xB3\xEE\xF2\xE5\xEA\xE8";
// "ТОВ «Тест» Ключ" in Windows-1251.
const char kOwner[] = "\xD2\xCE\xC2 \xAB\xD2\xE5\xF1\xF2\xBB \xCA\xEB\xFE\xF7";

}  // namespace

extern "C" {

// ErrorTexts and Certificate are left as they are; everything else returns to its start value.
__attribute__((visibility("default"))) void StandInReset() {
  std::lock_guard<std::mutex> guard(S().Lock);
  S().Failures.clear();
  S().Calls.clear();
  S().Outstanding = 0;
  const uint16_t expiry[8] = {2030, 6, 6, 15, 12, 30, 0, 0};
  std::memcpy(S().Expiry, expiry, sizeof expiry);
  S().FileStorePath.clear();
  S().KeyRead = false;
  std::memset(S().FileStoreValues, 0, sizeof S().FileStoreValues);
}

__attribute__((visibility("default"))) void StandInSetKeyExpiry(int year, int month, int day, int hour,
                                                                int minute) {
  std::lock_guard<std::mutex> guard(S().Lock);
  // The day of week slot is written as 0; only the date and time fields come from the arguments.
  const uint16_t expiry[8] = {static_cast<uint16_t>(year), static_cast<uint16_t>(month), 0,
                              static_cast<uint16_t>(day),  static_cast<uint16_t>(hour),  static_cast<uint16_t>(minute),
                              0,                           0};
  std::memcpy(S().Expiry, expiry, sizeof expiry);
}

__attribute__((visibility("default"))) void StandInFailCall(const char* entryName, uint32_t code) {
  std::lock_guard<std::mutex> guard(S().Lock);
  // Code 0 removes the entry, so the entry point succeeds again.
  if (code == 0) {
    S().Failures.erase(entryName);
  } else {
    S().Failures[entryName] = code;
  }
}

__attribute__((visibility("default"))) int StandInCallCount(const char* entryName) {
  std::lock_guard<std::mutex> guard(S().Lock);
  auto it = S().Calls.find(entryName);
  return it == S().Calls.end() ? 0 : it->second;
}

__attribute__((visibility("default"))) int StandInOutstanding() {
  std::lock_guard<std::mutex> guard(S().Lock);
  return S().Outstanding;
}

__attribute__((visibility("default"))) const char* StandInFileStore(uint32_t* values) {
  std::lock_guard<std::mutex> guard(S().Lock);
  // values must have room for seven entries. The returned pointer refers to the stored path and
  // stays valid until the path is next set or cleared.
  std::memcpy(values, S().FileStoreValues, sizeof S().FileStoreValues);
  return S().FileStorePath.c_str();
}

// The entry points the service calls.

uint32_t EUInitialize() { return Enter("EUInitialize"); }

void EUFinalize() { Enter("EUFinalize"); }

void EUResetPrivateKey() {
  Enter("EUResetPrivateKey");
  std::lock_guard<std::mutex> guard(S().Lock);
  S().KeyRead = false;
}

const char* EUGetErrorDesc(uint32_t code) {
  Enter("EUGetErrorDesc");
  std::lock_guard<std::mutex> guard(S().Lock);
  std::string& text = S().ErrorTexts[code];
  text = std::string(kErrorWord) + " " + std::to_string(code);
  return text.c_str();
}

uint32_t EUGetFileStoreSettings(char* path, uint32_t* v1, uint32_t* v2, uint32_t* v3, uint32_t* v4, uint32_t* v5,
                                uint32_t* v6, uint32_t* v7) {
  // A set failure returns before any output is written, so the caller's buffers stay untouched.
  if (uint32_t code = Enter("EUGetFileStoreSettings")) return code;
  // The caller's buffer is 1041 bytes.
  std::strncpy(path, "/var/lib/standin/certificates", 1040);
  uint32_t* values[] = {v1, v2, v3, v4, v5, v6, v7};
  // Reports the fixed values 101 to 107, in order, through v1 to v7.
  for (uint32_t i = 0; i < 7; ++i) *values[i] = 101 + i;
  return 0;
}

uint32_t EUSetFileStoreSettings(const char* path, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4, uint32_t v5,
                                uint32_t v6, uint32_t v7) {
  if (uint32_t code = Enter("EUSetFileStoreSettings")) return code;
  std::lock_guard<std::mutex> guard(S().Lock);
  S().FileStorePath = path;
  uint32_t values[] = {v1, v2, v3, v4, v5, v6, v7};
  std::memcpy(S().FileStoreValues, values, sizeof values);
  return 0;
}

// The key file holds its password; a wrong password is code 24. Signing
// without a key read is code 51.
uint32_t EUReadPrivateKeyFile(const char* keyPath, const char* password, void* ownerInfo) {
  // The password must equal the whole file content exactly, with no trimming; a missing file or
  // any other content gives 24 and leaves KeyRead unchanged.
  if (uint32_t code = Enter("EUReadPrivateKeyFile")) return code;
  std::ifstream file(keyPath);
  std::stringstream content;
  content << file.rdbuf();
  if (!file || content.str() != password) return 24;
  {
    std::lock_guard<std::mutex> guard(S().Lock);
    S().KeyRead = true;
  }
  // The record gets a 4-byte filled flag, then 17 pointer slots at an 8-byte stride starting at
  // offset 4; slot 4 gets kOwner and the others "-". Each string is duplicated, so
  // EUFreeCertOwnerInfo must free them.
  auto* record = static_cast<unsigned char*>(ownerInfo);
  uint32_t filled = 1;
  std::memcpy(record, &filled, 4);
  for (int i = 0; i < 17; ++i) {
    char* text = strdup(i == 4 ? kOwner : "-");
    std::memcpy(record + 4 + 8 * i, &text, sizeof text);
  }
  return 0;
}

void EUFreeCertOwnerInfo(void* ownerInfo) {
  Enter("EUFreeCertOwnerInfo");
  auto* record = static_cast<unsigned char*>(ownerInfo);
  for (int i = 0; i < 17; ++i) {
    char* text = nullptr;
    // Each slot is freed and then zeroed.
    std::memcpy(&text, record + 4 + 8 * i, sizeof text);
    std::free(text);
    std::memset(record + 4 + 8 * i, 0, sizeof text);
  }
}

uint32_t EUEnumOwnCertificates(uint32_t index, void** certificateInfo) {
  if (uint32_t code = Enter("EUEnumOwnCertificates")) return code;
  // Only index 0 exists; any other index returns 5.
  if (index != 0) return 5;
  std::lock_guard<std::mutex> guard(S().Lock);
  // The expiry is copied into the certificate buffer at each enumeration, so a later
  // StandInSetKeyExpiry shows in the next call.
  std::memcpy(S().Certificate + 236, S().Expiry, sizeof S().Expiry);
  *certificateInfo = S().Certificate;
  return 0;
}

uint32_t EUSignDataInternal(int32_t appendCert, const unsigned char* data, uint32_t dataLength,
                            char** signedDataBase64, unsigned char** signedData, uint32_t* signedDataLength) {
  if (uint32_t code = Enter("EUSignDataInternal")) return code;
  // Only one call shape is accepted, with appendCert -1, no binary outputs and a text output;
  // anything else returns 3.
  if (appendCert != -1 || signedData || signedDataLength || !signedDataBase64) return 3;
  {
    std::lock_guard<std::mutex> guard(S().Lock);
    if (!S().KeyRead) return 51;
  }
  // The result wraps the data with standin::WrapSigned, adding 21 bytes, then encodes it: 2 bytes
  // of data become 23 bytes, then 32 Base64 characters. It is duplicated for the caller, who hands
  // it back with EUFreeMemory.
  std::string text = Base64(standin::WrapSigned(std::string(reinterpret_cast<const char*>(data), dataLength)));
  *signedDataBase64 = strdup(text.c_str());
  std::lock_guard<std::mutex> guard(S().Lock);
  // Outstanding counts the texts handed out; EUFreeMemory lowers it.
  S().Outstanding++;
  return 0;
}

void EUFreeMemory(void* memory) {
  Enter("EUFreeMemory");
  std::free(memory);
  std::lock_guard<std::mutex> guard(S().Lock);
  // Only a non-null pointer lowers the count.
  if (memory) S().Outstanding--;
}

}  // extern "C"
