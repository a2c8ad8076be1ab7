#pragma once
// The API token store: an in-memory table from token text to TTokenInfo, read
// from the service's token file on first use and written back whole after
// every change. One store per process, guarded by one lock.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "platform/trustedfile.h"

DECLARE_EXCEPTION(ETokenStoreError, platform::Exception);

struct TTokenInfo {
  std::string Role;
  platform::TDateTime Expires = 0;  // 0 (or less): never expires
  platform::TDateTime Created = 0;
  std::string Description;
};

// Token text -> record, exact and case-sensitive, enumerated in insertion order
// so that the file and the token list come out the same every time.
class TTokenDictionary {
 public:
  using TEntry = std::pair<std::string, TTokenInfo>;

  const TTokenInfo* Find(const std::string& token) const;
  bool Contains(const std::string& token) const { return Find(token) != nullptr; }
  // Replaces the record in place, or appends it.
  void Set(const std::string& token, const TTokenInfo& info);
  bool Remove(const std::string& token);
  void Clear();
  size_t Count() const { return items_.size(); }
  const std::vector<TEntry>& Items() const { return items_; }

 private:
  std::vector<TEntry> items_;
  std::unordered_map<std::string, size_t> index_;  // token -> position in items_
};

// Reads the text of a token file into tokens. False when it is JSON of the
// wrong shape (no "tokens" object); raises EJsonError for text that is no
// JSON (or starts with a byte-order mark) and ETokenStoreError for an entry
// that is not an object.
bool ParseTokenFileText(std::string_view text, TTokenDictionary& tokens);

// The bare name of the token file; "tokens.json" until a service names its own.
std::string TokenFileName();
// Names the token file. Called once by each main body before anything else of
// the module; naming a file also forgets whatever was loaded from the previous
// one, so the next operation reads the new file.
void SetTokenFileName(const std::string& name);

// The folder where the token file is written (with a trailing "/"):
// ProgramData's Norvel/Conf/ when ProgramData is set and not empty, else the
// executable's folder.
std::string TokenDefaultDir();
// The candidate paths of a token file, in search order: ProgramData's
// Norvel/Conf/ and Norvel/, LOCALAPPDATA's Norvel/, APPDATA's Norvel/ and the
// executable's folder. Candidates from unset or empty variables are left out.
std::vector<std::string> TokenSearchPaths(const std::string& name);
// The first candidate that exists as a file, or "".
std::string FindTokenFile(const std::string& name);
// The file that is read: the default file when it exists (it is the one every
// save writes), else the first candidate found, else the default path.
std::string TokenFilePath();
// True when a token file exists; the API treats that as an initialised store.
bool TokenStoreExists();

// Moves a token file found in another candidate folder, or a legacy
// "tokens.json", to the default path. Runs before any thread exists. Raises
// platform::EUntrustedFile, moving nothing, when the file to move is not one
// to trust (see platform/trustedfile.h).
void MigrateTokenStorage();
// Raises platform::EUntrustedFile when a token file exists at TokenFilePath
// and is not one to trust; the service does not start then. Nor does the
// store read such a file: its operations raise ETokenStoreError with the
// exception's Text(kTokenFileKind).
void CheckTokenFile();
// What a token file is called when it is refused.
inline const char* const kTokenFileKind = "Token file";

// A change takes effect only once the token file is written: when the save
// fails, the operation raises ETokenStoreError and the store stays as it was.

// Creates the first administrator token and the token file. False (and an
// empty token) when a token file exists already; the test and the creation are
// one step, so of two concurrent calls only one succeeds.
bool InitialiseAdminToken(std::string& token);
// Adds a token created now and saves. The caller validates the values.
void CreateToken(std::string& token, const std::string& role, const std::string& description,
                 platform::TDateTime expires);
// Removes the token and saves; false (nothing saved) when it is not held.
bool RevokeToken(const std::string& token);
// True for a held token that has not expired. An expired token is refused and
// removed with a save; when that save fails it stays in the store (refused
// all the same) and nothing is raised.
bool LookupToken(const std::string& token, TTokenInfo& info);
// Copies of the entries that have not expired (expired ones stay in the store).
TTokenDictionary ListTokens();

// The regional date-and-time form of token dates: "dd.MM.yyyy", followed by a
// blank and "HH:mm:ss" unless the time of day is exactly midnight.
std::string TokenDateTimeToText(platform::TDateTime value);
// Reads a token date: every upper-case "T" becomes a blank, then the regional
// form is read (date, optionally a blank and "H:mm", "H:mm:ss" or
// "H:mm:ss.zzz"). False, with value 0, when the text is not a date.
bool TryTokenTextToDateTime(const std::string& text, platform::TDateTime& value);
