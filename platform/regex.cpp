/*
 * Wraps an 8-bit PCRE2 compiled pattern behind an opaque pointer. The constructor compiles the
 * pattern and records its capture count. Match and FullMatch both go through Run, differing only
 * in anchoring options. Run allocates its own match data on each call, so the compiled code is
 * only read. Compile and match failures become ERegexError carrying the pattern and PCRE2's
 * message.
 */
#include "platform/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <utility>

namespace platform {

namespace {

pcre2_code* Code(void* code) {
  return static_cast<pcre2_code*>(code);
}

// A negative result means PCRE2 has no text for the code or the buffer is too small; the bare code
// number is shown instead.
std::string ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof(buffer));
  return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buffer));
}

struct TMatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

TRegex::TRegex(const std::string& pattern, bool caseInsensitive) : pattern_(pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = caseInsensitive ? PCRE2_CASELESS : 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                        &offset, nullptr);
  if (!code_)
    throw ERegexError("Invalid regular expression '" + pattern + "' at offset " + std::to_string(offset) +
                      ": " + ErrorText(error));
  uint32_t count = 0;
  // Taken from the compiled pattern, so Run always reports every group even when fewer were set:
  // for "(a)(b)?" the count is 2.
  pcre2_pattern_info(Code(code_), PCRE2_INFO_CAPTURECOUNT, &count);
  captureCount_ = static_cast<int>(count);
}

TRegex::~TRegex() {
  if (code_) pcre2_code_free(Code(code_));
}

TRegex::TRegex(TRegex&& other) noexcept
    : pattern_(std::move(other.pattern_)),
      code_(std::exchange(other.code_, nullptr)),
      captureCount_(other.captureCount_) {}

TRegex& TRegex::operator=(TRegex&& other) noexcept {
  if (this != &other) {
    if (code_) pcre2_code_free(Code(code_));
    pattern_ = std::move(other.pattern_);
    code_ = std::exchange(other.code_, nullptr);
    captureCount_ = other.captureCount_;
  }
  return *this;
}

bool TRegex::Match(std::string_view subject, std::vector<std::string>* groups) const {
  return Run(subject, 0, groups);
}

bool TRegex::FullMatch(std::string_view subject, std::vector<std::string>* groups) const {
  // PCRE2_ANCHORED fixes the start at offset 0 and PCRE2_ENDANCHORED makes the match end at the
  // subject's end, so the pattern needs no ^ or $.
  return Run(subject, PCRE2_ANCHORED | PCRE2_ENDANCHORED, groups);
}

bool TRegex::Run(std::string_view subject, unsigned options, std::vector<std::string>* groups) const {
  // Cleared first, so a failed match leaves an empty vector rather than the previous call's
  // groups.
  if (groups) groups->clear();
  if (!code_) return false;
  // Match data per call: the compiled pattern stays read-only.
  std::unique_ptr<pcre2_match_data, TMatchDataFree> data(
      pcre2_match_data_create_from_pattern(Code(code_), nullptr));
  if (!data) throw ERegexError("Out of memory matching '" + pattern_ + "'");
  int rc = pcre2_match(Code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                       data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) throw ERegexError("Matching '" + pattern_ + "' failed: " + ErrorText(rc));
  if (groups) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    for (int i = 1; i <= captureCount_; ++i) {
      PCRE2_SIZE start = ovector[2 * i];
      PCRE2_SIZE end = ovector[2 * i + 1];
      // rc is one more than the highest group that was set, so groups at or above rc are unset,
      // and an unset group below it holds PCRE2_UNSET. Either case gives "", keeping the vector at
      // captureCount_ entries.
      if (i >= rc || start == PCRE2_UNSET)
        groups->emplace_back();
      else
        groups->emplace_back(subject.substr(start, end - start));
    }
  }
  return true;
}

}  // namespace platform
