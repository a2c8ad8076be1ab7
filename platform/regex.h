#pragma once
// Regular expressions on PCRE2 (8-bit, byte strings). std::regex is not used:
// its recursion overflows a 4 MiB thread stack on a long subject.

#include <string>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"

namespace platform {

DECLARE_EXCEPTION(ERegexError, Exception);  // a pattern that does not compile

// A compiled pattern. Matching keeps no state in the object, so one pattern
// may be matched by several threads at once.
class TRegex {
 public:
  // Raises ERegexError "Invalid regular expression '<pattern>' at offset N: <reason>".
  explicit TRegex(const std::string& pattern, bool caseInsensitive = false);
  ~TRegex();
  TRegex(const TRegex&) = delete;
  TRegex& operator=(const TRegex&) = delete;
  TRegex(TRegex&& other) noexcept;
  TRegex& operator=(TRegex&& other) noexcept;

  // Searches the subject as the pattern says (anchors only where the pattern
  // has them). On a match, groups receives the captured groups 1..n in order;
  // a group that took no part gives "".
  bool Match(std::string_view subject, std::vector<std::string>* groups = nullptr) const;
  // Like Match, but the whole subject must match.
  bool FullMatch(std::string_view subject, std::vector<std::string>* groups = nullptr) const;

  const std::string& Pattern() const { return pattern_; }
  int CaptureCount() const { return captureCount_; }

 private:
  bool Run(std::string_view subject, unsigned options, std::vector<std::string>* groups) const;

  std::string pattern_;
  void* code_ = nullptr;  // pcre2_code_8, kept out of this header
  int captureCount_ = 0;
};

}  // namespace platform
