/*
 * Keeps API tokens in a table that remembers insertion order, reads and writes the token file's
 * JSON and its regional date form, and holds the single process-wide store behind one lock. The
 * store loads lazily from the path TokenFilePath resolves. Each change is built on a copy, written
 * whole to the default folder, and only then becomes the store. The exported functions forward to
 * the store. MigrateTokenStorage first moves a file found in another candidate folder to the
 * default path.
 */
#include "framework/tokens.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "framework/baseconfig.h"
#include "framework/logger.h"
#include "platform/folders.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/randombytes.h"
#include "platform/threads.h"
#include "platform/trustedfile.h"

using platform::TDateTime;
using platform::TJsonValue;

// ---------------------------------------------------------------------------
// TTokenDictionary

const TTokenInfo* TTokenDictionary::Find(const std::string& token) const {
  // The pointer refers into items_, so it stays valid only until the next Set that appends, or the
  // next Remove or Clear.
  auto it = index_.find(token);
  return it == index_.end() ? nullptr : &items_[it->second].second;
}

void TTokenDictionary::Set(const std::string& token, const TTokenInfo& info) {
  auto it = index_.find(token);
  if (it != index_.end()) {
    items_[it->second].second = info;
    return;
  }
  // items_.size() taken before the append is exactly the position the new entry gets.
  index_.emplace(token, items_.size());
  items_.emplace_back(token, info);
}

bool TTokenDictionary::Remove(const std::string& token) {
  auto it = index_.find(token);
  if (it == index_.end()) return false;
  // Erasing shifts every later entry down by one, so each index above position drops by one: with
  // A, B, C at 0, 1, 2, removing B leaves C at 1.
  size_t position = it->second;
  index_.erase(it);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(position));
  for (auto& entry : index_)
    if (entry.second > position) --entry.second;
  return true;
}

void TTokenDictionary::Clear() {
  items_.clear();
  index_.clear();
}

// ---------------------------------------------------------------------------
// Regional dates

namespace {

// Reads 1 to maxDigits decimal digits at pos.
bool ReadNumber(const std::string& text, size_t& pos, size_t minDigits, size_t maxDigits, int& value) {
  // Stops after maxDigits and succeeds when at least minDigits were read, leaving pos after the
  // digits: with max 2, "123" reads 12 and leaves "3" for the next check to reject.
  size_t start = pos;
  value = 0;
  while (pos < text.size() && pos - start < maxDigits && text[pos] >= '0' && text[pos] <= '9')
    value = value * 10 + (text[pos++] - '0');
  return pos - start >= minDigits;
}

bool Expect(const std::string& text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

namespace {

// A missing member or one that is not a string reads as empty text.
std::string ReadString(const TJsonValue& entry, const char* name) {
  const TJsonValue* member = entry.Find(name);
  return member && member->IsString() ? member->AsString() : std::string();
}

// Empty or unreadable text gives 0, which for Expires means never expires; the integer 0 that
// SaveTokens writes is not a string and so comes back as 0 too.
TDateTime ReadDate(const TJsonValue& entry, const char* name) {
  TDateTime value = 0;
  std::string text = ReadString(entry, name);
  if (!text.empty()) TryTokenTextToDateTime(text, value);
  return value;
}

}  // namespace

bool ParseTokenFileText(std::string_view text, TTokenDictionary& tokens) {
  // Cleared first, so a false return leaves tokens empty; an entry that is not an object raises
  // with the entries before it already set.
  tokens.Clear();
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    throw platform::EJsonError("Invalid value at offset 0: the token file starts with a byte-order mark");
  TJsonValue root = platform::ParseJson(text);
  const TJsonValue* list = root.IsObject() ? root.Find("tokens") : nullptr;
  if (!list || !list->IsObject()) return false;
  for (const auto& [name, entry] : list->Members()) {
    if (tokens.Contains(name)) continue;  // the first of repeated names counts
    if (!entry.IsObject())
      throw ETokenStoreError(platform::Format("Token entry \"%s\" is not an object", {name}));
    TTokenInfo info;
    info.Role = ReadString(entry, "role");
    info.Description = ReadString(entry, "description");
    info.Created = ReadDate(entry, "created");
    info.Expires = ReadDate(entry, "expires");
    tokens.Set(name, info);
  }
  return true;
}

std::string TokenDateTimeToText(TDateTime value) {
  platform::TDateTimeParts p = platform::DecodeDateTime(value);
  char text[64];
  // A value at exactly midnight is written as the date alone, which TryTokenTextToDateTime reads
  // back as the same value.
  if (p.Hour == 0 && p.Minute == 0 && p.Second == 0)
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", p.Day, p.Month, p.Year);
  else
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", p.Day, p.Month, p.Year, p.Hour,
                  p.Minute, p.Second);
  return text;
}

bool TryTokenTextToDateTime(const std::string& source, TDateTime& value) {
  // Set to 0 first, so every false return below leaves value 0.
  value = 0;
  std::string text = source;
  for (char& c : text)
    if (c == 'T') c = ' ';
  // Text made only of blanks fails here; otherwise the outer blanks are trimmed.
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return false;
  text = text.substr(begin, text.find_last_not_of(' ') - begin + 1);

  platform::TDateTimeParts p;
  size_t pos = 0;
  // Day and month take one or two digits, the year exactly four.
  if (!ReadNumber(text, pos, 1, 2, p.Day) || !Expect(text, pos, '.') ||
      !ReadNumber(text, pos, 1, 2, p.Month) || !Expect(text, pos, '.') ||
      !ReadNumber(text, pos, 4, 4, p.Year))
    return false;
  // Anything after the date must start with a blank; any number of blanks may separate the date
  // from the time.
  if (pos < text.size()) {
    if (text[pos] != ' ') return false;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    // The hour takes one or two digits and the minute exactly two; seconds are optional, and
    // milliseconds (exactly three digits) only follow seconds.
    if (!ReadNumber(text, pos, 1, 2, p.Hour) || !Expect(text, pos, ':') ||
        !ReadNumber(text, pos, 2, 2, p.Minute))
      return false;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!ReadNumber(text, pos, 2, 2, p.Second)) return false;
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        if (!ReadNumber(text, pos, 3, 3, p.Millisecond)) return false;
      }
    }
    // Leftover text, such as a fourth time field, makes the whole text no date.
    if (pos != text.size()) return false;
  }
  if (!platform::IsValidDateTime(p)) return false;
  value = platform::EncodeDateTime(p);
  return true;
}

// ---------------------------------------------------------------------------
// The store

namespace {

// The default name, and the name MigrateTokenStorage looks for when a service uses its own.
const char* const kLegacyTokenFileName = "tokens.json";

class TTokenStore {
 public:
  std::string FileName() {
    std::lock_guard<platform::TCriticalSection> guard(TokenLock);
    return TokenFileName;
  }

  // Forgetting the loaded tokens makes the next EnsureTokensLoaded read the newly named file.
  void SetFileName(const std::string& name) {
    std::lock_guard<platform::TCriticalSection> guard(TokenLock);
    TokenFileName = name;
    Tokens.Clear();
    TokensLoaded = false;
  }

  bool InitialiseAdminToken(std::string& token) {
    std::lock_guard<platform::TCriticalSection> guard(TokenLock);
    // Tested under the lock, so that a second concurrent call sees the file
    // the first one wrote and is refused.
    if (TokenStoreExists()) {
      token.clear();
      return false;
    }
    std::string created = NewTokenString();
    TTokenInfo info;
    info.Role = "administrator";
    info.Created = platform::Now();
    info.Description = "Initial administrator token";
    info.Expires = 0;
    // A fresh table holding only the new token: no file exists, so there is nothing to keep. The
    // token has Expires 0 and never expires.
    TTokenDictionary next;
    next.Set(created, info);
    SaveTokens(std::move(next));
    token = created;
    return true;
  }

  void CreateToken(std::string& token, const std::string& role, const std::string& description,
                   TDateTime expires) {
    // EnsureTokensLoaded takes TokenLock itself, so it runs before the guard here.
    EnsureTokensLoaded();
    std::lock_guard<platform::TCriticalSection> guard(TokenLock);
    std::string created = NewTokenString();
    TTokenInfo info;
    info.Role = role;
    info.Expires = expires;
    info.Created = platform::Now();
    info.Description = description;
    // Works on a copy, so a failed save leaves Tokens as it was.
    TTokenDictionary next = Tokens;
    next.Set(created, info);
    SaveTokens(std::move(next));
    token = created;
  }

  bool RevokeToken(const std::string& token) {
    EnsureTokensLoaded();
    std::lock_guard<platform::TCriticalSection> guard(TokenLock);
    TTokenDictionary next = Tokens;
    if (!next.Remove(token)) return false;
    SaveTokens(std::move(next));
    return true;
  }

  bool LookupToken(const std::string& token, TTokenInfo& info) {
    EnsureTokensLoaded();
    std::lock_guard<platform::TCriticalSection> guard(TokenLock);
    const TTokenInfo* held = Tokens.Find(token);
    if (!held) return false;
    // Copied before any removal, because Remove on the copy below leaves Tokens untouched until
    // the save succeeds.
    info = *held;
    if (info.Expires > 0 && platform::Now() > info.Expires) {
      // Refused either way. Its removal waits for a save that succeeds: the
      // check itself answers the caller and raises nothing.
      TTokenDictionary next = Tokens;
      next.Remove(token);
      try {
        SaveTokens(std::move(next));
      } catch (const std::exception& e) {
        AppLogger->LogFmt(llWarn, "Expired token not removed from the token DB: %s", {e.what()});
      }
      return false;
    }
    return true;
  }

  TTokenDictionary ListTokens() {
    EnsureTokensLoaded();
    TTokenDictionary result;
    std::lock_guard<platform::TCriticalSection> guard(TokenLock);
    TDateTime now = platform::Now();
    for (const auto& [token, info] : Tokens.Items())
      if (info.Expires == 0 || !(info.Expires < now)) result.Set(token, info);
    return result;
  }

 private:
  // Version 4 GUID layout from the kernel's random generator, written as
  // 8-4-4-4-12 upper-case hex digits without braces.
  static std::string NewTokenString() {
    unsigned char bytes[16];
    if (!platform::RandomBytes(bytes, sizeof bytes))
      throw platform::EOSError(std::string("Cannot generate a token: ") + std::strerror(errno));
    // Forces the high nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10; the other
    // 122 bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < sizeof bytes; ++i) {
      // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits, 36
      // characters in all.
      if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
      text += kHex[bytes[i] >> 4];
      text += kHex[bytes[i] & 0x0F];
    }
    return text;
  }

  void EnsureTokensLoaded() {
    // A fast path without the lock; the second test under the lock keeps two threads from both
    // loading.
    if (TokensLoaded.load()) return;
    std::lock_guard<platform::TCriticalSection> guard(TokenLock);
    if (!TokensLoaded.load()) LoadTokens();
  }

  // Runs with TokenLock held. A file that cannot be read or parsed raises and
  // leaves TokensLoaded unset, so that the next operation tries again.
  void LoadTokens() {
    std::string path = TokenFilePath();
    // No file counts as loaded with no tokens, so every lookup fails until a save writes one.
    if (!platform::FileExists(path)) {
      TokensLoaded = true;
      return;
    }
    // Emptied before the read, so a read that raises leaves no stale tokens behind.
    Tokens.Clear();
    std::string text;
    try {
      text = platform::ReadTrustedFile(path);
    } catch (const platform::EUntrustedFile& e) {
      throw ETokenStoreError(e.Text(kTokenFileKind));
    } catch (const platform::EOSError& e) {
      throw ETokenStoreError(e.Message());
    }
    TTokenDictionary loaded;
    // Of the wrong shape: no tokens, and the file is read again next time.
    if (!ParseTokenFileText(text, loaded)) return;
    Tokens = std::move(loaded);
    TokensLoaded = true;
  }

  // Runs with TokenLock held. Writes next as the whole store and, only once
  // the file is written, makes it the store: a change that could not be
  // saved did not happen (it would come back at the next start). Always
  // writes the default path; the file is replaced atomically so that a crash
  // while saving leaves the old one whole.
  void SaveTokens(TTokenDictionary next) {
    std::string path = TokenDefaultDir() + TokenFileName;
    // Creates the default folder, which may not exist before the first save.
    platform::ForceDirectories(platform::ExtractFilePath(path));

    TJsonValue list = TJsonValue::Object();
    for (const auto& [token, info] : next.Items()) {
      TJsonValue entry = TJsonValue::Object();
      entry.AddPair("role", TJsonValue::String(info.Role));
      entry.AddPair("description", TJsonValue::String(info.Description));
      entry.AddPair("created", TJsonValue::String(TokenDateTimeToText(info.Created)));
      // A never-expiring token is written as the integer 0 rather than as a date.
      entry.AddPair("expires", info.Expires <= 0 ? TJsonValue::Integer(0)
                                                 : TJsonValue::String(TokenDateTimeToText(info.Expires)));
      list.AddPair(token, std::move(entry));
    }
    TJsonValue root = TJsonValue::Object();
    root.AddPair("tokens", std::move(list));

    // The file is readable by its owner only and ends with a CRLF line break.
    if (!platform::WriteFileAtomic(path, root.ToString() + "\r\n", 0600))
      throw ETokenStoreError(platform::Format("Cannot create file \"%s\". %s", {path, std::strerror(errno)}));
    Tokens = std::move(next);
    AppLogger->LogFmt(llInfo, "Saved token DB to \"%s\"", {path});
  }

  // All members below are reached only with this lock held, apart from the lock-free read of
  // TokensLoaded.
  platform::TCriticalSection TokenLock;  // guards everything below and the token file
  std::string TokenFileName = kLegacyTokenFileName;
  TTokenDictionary Tokens;
  std::atomic<bool> TokensLoaded{false};  // read once without the lock by EnsureTokensLoaded
};

// The one store of the process; every exported token function forwards to it.
TTokenStore tokenStore;

void MoveIntoPlace(const std::string& from, const std::string& to) {
  // Taken into the service's own folder only when no one else can have
  // put it where it was found.
  platform::CheckTrustedFile(from);
  platform::ForceDirectories(platform::ExtractFilePath(to));
  // A failed move is neither logged nor raised; the file simply stays where it was found.
  if (platform::MoveFile(from, to, 0600))
    AppLogger->LogFmt(llInfo, "Migrated token storage: \"%s\" -> \"%s\"", {from, to});
}

}  // namespace

// ---------------------------------------------------------------------------
// Module interface

std::string TokenFileName() {
  return tokenStore.FileName();
}

void SetTokenFileName(const std::string& name) {
  tokenStore.SetFileName(name);
}

// The token file lives beside the configuration file and is looked for in the
// same places.
std::string TokenDefaultDir() {
  return TBaseConfig::DefaultConfigDir();
}

std::vector<std::string> TokenSearchPaths(const std::string& name) {
  return TBaseConfig::ConfigSearchPaths(name);
}

// Candidates are tried in TokenSearchPaths order, and the first existing file wins.
std::string FindTokenFile(const std::string& name) {
  for (const std::string& path : TokenSearchPaths(name))
    if (platform::FileExists(path)) return path;
  return "";
}

std::string TokenFilePath() {
  std::string name = TokenFileName();
  // The default file comes first, because every save writes there and a copy found elsewhere may
  // be older.
  std::string defaultPath = TokenDefaultDir() + name;
  if (platform::FileExists(defaultPath)) return defaultPath;
  std::string found = FindTokenFile(name);
  // With no file anywhere, the default path is returned; it does not exist yet, and the first save
  // creates it there.
  return found.empty() ? defaultPath : found;
}

bool TokenStoreExists() {
  return platform::FileExists(TokenFilePath());
}

void CheckTokenFile() {
  const std::string path = TokenFilePath();
  // A missing file passes: an uninitialised store is no error.
  if (platform::FileExists(path)) platform::CheckTrustedFile(path);
}

void MigrateTokenStorage() {
  std::string name = TokenFileName();
  std::string target = TokenDefaultDir() + name;
  std::string found = FindTokenFile(name);
  // A file of the current name in another folder comes first; nothing is moved when it already is
  // the target or when a file exists at the target.
  if (!found.empty() && found != target && !platform::FileExists(target)) {
    MoveIntoPlace(found, target);
    return;
  }
  // The legacy "tokens.json" is taken only when the service uses another name and the target is
  // still free.
  if (name != kLegacyTokenFileName) {
    std::string legacy = FindTokenFile(kLegacyTokenFileName);
    if (!legacy.empty() && !platform::FileExists(target)) MoveIntoPlace(legacy, target);
  }
}

bool InitialiseAdminToken(std::string& token) {
  return tokenStore.InitialiseAdminToken(token);
}

void CreateToken(std::string& token, const std::string& role, const std::string& description,
                 TDateTime expires) {
  tokenStore.CreateToken(token, role, description, expires);
}

bool RevokeToken(const std::string& token) {
  return tokenStore.RevokeToken(token);
}

bool LookupToken(const std::string& token, TTokenInfo& info) {
  return tokenStore.LookupToken(token, info);
}

TTokenDictionary ListTokens() {
  return tokenStore.ListTokens();
}
