/*
 * Checks TRegex, a compiled pattern with optional case-insensitivity, in four ways: a table of
 * search and whole-subject matches; a malformed pattern that raises ERegexError with the pattern
 * and an offset in its message; and a 200000-byte subject matched at once on eight threads. Match
 * and FullMatch fill a vector with one text per capture group, not counting the whole match, and
 * leave it empty when nothing matches.
 */
#include "platform/regex.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/threads.h"

using namespace platform;

namespace {

// One row holds the pattern, the case flag, whether the whole subject must match, the subject, the
// expected outcome and the expected group texts in order.
struct TRegexCase {
  const char* pattern;
  bool caseInsensitive;
  bool full;
  std::string subject;
  bool matches;
  std::vector<std::string> groups;
};

TEST(Regex, MatchTable) {
  const std::vector<TRegexCase> cases = {
      {"^/api/list$", false, false, "/api/list", true, {}},
      {"^/api/list$", false, false, "/API/LIST", false, {}},
      {"^/api/list$", true, false, "/API/LIST", true, {}},
      {"^/api/admin/token/([a-fA-F0-9\\-]+)$", false, false, "/api/admin/token/ab-12", true, {"ab-12"}},
      {"^/api/admin/token/([a-fA-F0-9\\-]+)$", false, false, "/api/admin/token/xyz", false, {}},
      {"^/api/scales/([^/]+)/weight$", false, false, "/api/scales/scale%201/weight", true, {"scale%201"}},
      {"^/api/repl/receiver/(\\d+)$", false, false, "/api/repl/receiver/17", true, {"17"}},
      // A group that takes no part in the match gives an empty text.
      {"^/a(/(x))?(/y)?$", false, false, "/a/y", true, {"", "", "/y"}},
      // Search finds a match inside; the full match needs the whole subject.
      {"b(c)", false, false, "abcd", true, {"c"}},
      {"b(c)", false, true, "abcd", false, {}},
      {"a.*(d)", false, true, "abcd", true, {"d"}},
      // "$" alone lets a final newline through; the full match does not.
      {"^/api/list$", false, false, "/api/list\n", true, {}},
      {"^/api/list$", false, true, "/api/list\n", false, {}},
      // Bytes beyond ASCII are plain bytes.
      {"^/x/([^/]+)$", false, true, "/x/\xD0\x9F\xFF", true, {"\xD0\x9F\xFF"}},
  };
  for (const auto& c : cases) {
    TRegex regex(c.pattern, c.caseInsensitive);
    // Seeding a stale entry proves that each call replaces the vector rather than appending to it,
    // and empties it on a failed match.
    std::vector<std::string> groups = {"stale"};
    bool matched = c.full ? regex.FullMatch(c.subject, &groups) : regex.Match(c.subject, &groups);
    EXPECT_EQ(matched, c.matches) << c.pattern << " on " << c.subject;
    if (c.matches)
      EXPECT_EQ(groups, c.groups) << c.pattern << " on " << c.subject;
    else
      EXPECT_TRUE(groups.empty()) << c.pattern;
  }
}

TEST(Regex, BadPatternRaises) {
  try {
    TRegex regex("^/api/(unclosed$");
    FAIL() << "no exception";
  } catch (const ERegexError& e) {
    EXPECT_STREQ(e.ClassName(), "ERegexError");
    EXPECT_NE(e.Message().find("Invalid regular expression '^/api/(unclosed$' at offset"), std::string::npos)
        << e.Message();
  }
}

TEST(Regex, LongSubjectOnSmallStackAndManyThreads) {
  TRegex regex("^/api/([^/]+)/(.*)$");
  const std::string subject = "/api/x/" + std::string(200000, 'p');
  std::vector<pthread_t> threads;
  std::atomic<int> good{0};
  // Our threads have 4 MiB stacks; the match must not need more.
  for (int i = 0; i < 8; ++i) {
    threads.push_back(StartJoinableThread(
        [&] {
          std::vector<std::string> groups;
          // groups[1] must hold all 200000 bytes after "/api/x/", so the (.*) group spans the
          // whole tail.
          if (regex.FullMatch(subject, &groups) && groups.size() == 2 && groups[0] == "x" &&
              groups[1].size() == 200000)
            ++good;
        }));
  }
  for (auto t : threads) pthread_join(t, nullptr);
  EXPECT_EQ(good.load(), 8);
}

}  // namespace
