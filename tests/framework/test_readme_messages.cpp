// The README's sections that quote the services' own texts ("When something
// is wrong" and the others listed below): every quote there is found among the
// string literals of the sources.
// A quote marks what varies with NAME, PATH, N and the like, or "…". It
// matches a literal where each such mark stands for one of the literal's
// printf conversions, or, at the quote's start or end, for the text the
// literal is joined to; or where the quote reads as the literal with text in
// place of its conversions. A text the program joins from up to three
// literals ("molvan" and " is already running ...") is quoted whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"

namespace {

const std::string kSourceDir = SOURCE_DIR;
const char kEllipsis[] = "\xE2\x80\xA6";  // "…"
const char kConversion[] = "%[-0-9.]*(ll|l|z)?[sduxf]";

// The text with count bytes from "from" on replaced. Appended piece by piece:
// GCC 12 warns falsely (-Wrestrict) on std::string::replace here.
std::string Spliced(const std::string& text, size_t from, size_t count, const std::string& with) {
  std::string result = text.substr(0, from);
  result.append(with);
  result.append(text, from + count);
  return result;
}

size_t Indent(const std::string& line) {
  const size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? line.size() : first;
}

// The section's text up to the next "## " heading, its lines joined by one
// blank, so that a quote wrapped over two lines reads as one. Code blocks
// (fenced, or indented four beyond the text they stand in) hold commands and
// what they print, not quotes: they are left out.
std::string Section(const std::string& markdown, const std::string& heading) {
  const size_t start = markdown.find("\n## " + heading + "\n");
  if (start == std::string::npos) return "";
  size_t end = markdown.find("\n## ", start + 1);
  if (end == std::string::npos) end = markdown.size();
  const std::regex listItem("^ *([-*]|[0-9]+\\.) +");
  std::string joined;
  size_t textIndent = 0;  // where the text of the list item the line is in starts
  bool fenced = false, indented = false, afterBlank = false;
  for (size_t at = start + 1; at < end;) {
    size_t next = markdown.find('\n', at);
    if (next == std::string::npos || next > end) next = end;
    const std::string line = markdown.substr(at, next - at);
    at = next + 1;
    if (line.find_first_not_of(' ') == std::string::npos) {
      afterBlank = true;
      continue;
    }
    const size_t indent = Indent(line);
    const bool fence = line.compare(indent, 3, "```") == 0;
    if (fence || fenced) {
      if (fence) fenced = !fenced;
      afterBlank = false;
      continue;
    }
    indented = indent >= textIndent + 4 && (indented || afterBlank);
    afterBlank = false;
    if (indented) continue;
    std::smatch item;
    if (std::regex_search(line, item, listItem))
      textIndent = static_cast<size_t>(item.length(0));
    else if (indent == 0)
      textIndent = 0;
    joined += line.substr(indent) + ' ';
  }
  return joined;
}

// What the section quotes: the string values of JSON answers in code spans
// (an answer holds "error", "status" or "message"; a request or an event
// socket line is not quoted), texts in single quotes that themselves hold a
// double quote, and texts in double quotes. Other code spans (commands,
// paths) are not quotes.
std::vector<std::string> Quotes(std::string text) {
  std::vector<std::string> quotes;
  const std::regex jsonString("\"([^\"]*)\"\\s*([:]?)");
  const std::regex answerKey("\"(error|status|message)\"\\s*:");
  for (size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open)) {
    const size_t close = text.find('`', open + 1);
    if (close == std::string::npos) break;
    const std::string span = text.substr(open + 1, close - open - 1);
    if (!span.empty() && span[0] == '{' && std::regex_search(span, answerKey)) {
      for (std::sregex_iterator it(span.begin(), span.end(), jsonString), last; it != last; ++it)
        if ((*it)[2].length() == 0) quotes.push_back((*it)[1]);
    }
    text = Spliced(text, open, close - open + 1, " ");
  }
  const std::regex singleQuoted("(^|[\\s(])'([^']*\"[^']*)'");
  std::smatch m;
  while (std::regex_search(text, m, singleQuoted)) {
    quotes.push_back(m[2]);
    text = Spliced(text, static_cast<size_t>(m.position(2) - 1), static_cast<size_t>(m.length(2) + 2), " ");
  }
  const std::regex doubleQuoted("\"([^\"]*)\"");
  for (std::sregex_iterator it(text.begin(), text.end(), doubleQuoted), last; it != last; ++it)
    quotes.push_back((*it)[1]);
  return quotes;
}

std::string EscapeRegex(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) result += '\\';
    result += c;
  }
  return result;
}

// A quote as a pattern: each mark stands for a conversion, or for nothing at
// either end. Empty when the quote has no letters of its own.
std::string QuotePattern(std::string quote) {
  for (size_t at = quote.find(kEllipsis); at != std::string::npos; at = quote.find(kEllipsis))
    quote = Spliced(quote, at, sizeof kEllipsis - 1, "\x01");
  quote =
      std::regex_replace(quote, std::regex("\\b(NAME|PATH|ADDRESS|TYPE|SUBTYPE|REASON|N|M|S)\\b"), "\x01");
  if (std::none_of(quote.begin(), quote.end(),
                   [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
    return "";
  std::string pattern;
  size_t start = 0;
  for (size_t at = quote.find('\x01');; at = quote.find('\x01', start)) {
    pattern += EscapeRegex(quote.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    const bool atEnd = at == 0 || at + 1 == quote.size();
    pattern += std::string("(") + kConversion + ")" + (atEnd ? "?" : "");
    start = at + 1;
  }
  return pattern;
}

// A format string as a pattern: each conversion stands for any text. Empty
// when its own words are too few to tell it from another ("%s: %s").
std::string FormatPattern(const std::string& format) {
  const std::regex conversion(kConversion);
  std::string pattern, words;
  std::sregex_iterator it(format.begin(), format.end(), conversion), last;
  size_t start = 0;
  for (; it != last; ++it) {
    words += format.substr(start, static_cast<size_t>(it->position()) - start);
    pattern += EscapeRegex(format.substr(start, static_cast<size_t>(it->position()) - start)) + ".+";
    start = static_cast<size_t>(it->position() + it->length());
  }
  words += format.substr(start);
  if (std::count_if(words.begin(), words.end(),
                    [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }) < 6)
    return "";
  return pattern + EscapeRegex(format.substr(start));
}

// Texts to find quotes among, with the patterns of the format strings.
class TTexts {
 public:
  explicit TTexts(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (const std::string& text : texts_) {
      if (text.find('%') == std::string::npos) continue;
      const std::string pattern = FormatPattern(text);
      if (!pattern.empty()) formats_.emplace_back(pattern);
    }
  }

  bool Found(const std::string& quote, int pieces = 3) const {
    if (Matches(quote)) return true;
    if (pieces <= 1) return false;
    for (size_t split = 1; split < quote.size(); ++split)
      if (quote[split] == ' ' && Matches(quote.substr(0, split)) && Found(quote.substr(split), pieces - 1))
        return true;
    return false;
  }

 private:
  // One literal matches the quote.
  bool Matches(const std::string& quote) const {
    const std::string quotePattern = QuotePattern(quote);
    if (quotePattern.empty()) return false;
    const std::regex pattern(quotePattern);
    for (const std::string& text : texts_)
      if (std::regex_match(text, pattern)) return true;
    for (const std::regex& format : formats_)
      if (std::regex_match(quote, format)) return true;
    return false;
  }

  std::vector<std::string> texts_;
  std::vector<std::regex> formats_;
};

char Unescaped(const std::string& source, size_t& i) {
  const char c = source[++i];
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'x': {
      size_t used = 0;
      const int value = std::stoi(source.substr(i + 1, 2), &used, 16);
      i += used;
      return static_cast<char>(value);
    }
    default:
      return c;
  }
}

// The string literals of one C++ source, adjacent ones joined as the compiler
// joins them.
void AddLiterals(const std::string& source, std::vector<std::string>& texts) {
  std::string current;
  bool open = false;  // a literal that the next one may continue
  for (size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
      i = source.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '*') {
      i = source.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
    } else if (c == '\'') {
      while (++i < source.size() && source[i] != '\'')
        if (source[i] == '\\') ++i;
    } else if (c == '"') {
      std::string literal;
      if (i > 0 && source[i - 1] == 'R') {
        const size_t paren = source.find('(', i);
        std::string end(1, ')');
        end.append(source, i + 1, paren - i - 1).push_back('"');
        const size_t close = source.find(end, paren);
        literal = source.substr(paren + 1, close - paren - 1);
        i = close + end.size() - 1;
      } else {
        while (++i < source.size() && source[i] != '"')
          literal += source[i] == '\\' ? Unescaped(source, i) : source[i];
      }
      current = open ? current + literal : literal;
      // A line printed whole ends in its line break; the README quotes the line.
      while (!current.empty() && (current.back() == '\n' || current.back() == '\r')) current.pop_back();
      open = true;
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      if (open) texts.push_back(current);
      open = false;
    }
  }
  if (open) texts.push_back(current);
}

// Every string literal of the services' sources, and each double-quoted text
// inside one (a JSON answer written whole as a literal).
std::vector<std::string> ProgramTexts() {
  std::vector<std::string> texts;
  for (const char* layer : {"platform", "framework", "hardware", "replication"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kSourceDir + "/" + layer)) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".cpp" || ext == ".h") AddLiterals(FileText(entry.path().string()), texts);
    }
  }
  const size_t literals = texts.size();
  const std::regex inner("\"([^\"]*)\"");
  for (size_t i = 0; i < literals; ++i)
    for (std::sregex_iterator it(texts[i].begin(), texts[i].end(), inner), last; it != last; ++it)
      texts.push_back((*it)[1]);
  return texts;
}

struct TMatchCase {
  const char* Quote;
  bool Found;
};

// The matcher against texts written the ways the sources write them: a
// format string, a prefix joined to a reason, a whole JSON answer.
TEST(ReadmeMessages, AQuoteMatchesOnlyTheTextItStandsFor) {
  const TTexts texts({"Failed to initialize device %s: %s", "Print failed: ", "Waiting for ID=%d (%d s)",
                      "Connection to the %s database lost at ID=%d", "Printer device not found",
                      "IP %s is not allowed", "%s: %s", "molvan",
                      " is already running with this configuration", " (PID %d)"});
  const TMatchCase cases[] = {
      {"Failed to initialize device NAME: \xE2\x80\xA6", true},
      {"Failed to initialise device NAME: \xE2\x80\xA6", false},
      {"Print failed: \xE2\x80\xA6", true},
      {"Print failed", false},
      {"Waiting for ID=N (S s)", true},
      {"Waiting for ID=N", false},
      {"Connection to the receiver database lost at ID=N", true},
      {"Connection to the receiver database lost", false},
      {"Printer device not found", true},
      {"Printer not found", false},
      {"IP ADDRESS is not allowed", true},
      {"NAME", false},
      {"Failed to initialize device NAME", false},
      {"molvan is already running with this configuration (PID N)", true},
      {"molvan is running with this configuration (PID N)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(texts.Found(c.Quote), c.Found) << c.Quote;
}

// A code block's text and a request's values are no quotes; an answer's are.
TEST(ReadmeMessages, CodeBlocksAndRequestsAreNotQuotes) {
  const std::string markdown =
      "\n## Example\n"
      "A line \"one\" and `{\"type\":\"act\",\"devices\":[\"Front Scanner\"]}`:\n\n"
      "    curl -d '{\"role\":\"worker\"}' \"url\"\n\n"
      "1. a step with `{\"error\":\"two\"}`:\n\n"
      "       printf \"in code\"\n\n"
      "   prints \"three\"\n\n"
      "```yaml\n"
      "name: \"fenced\"\n"
      "```\n"
      "- \"four\"\n"
      "## Next\n"
      "\"five\"\n";
  EXPECT_EQ(Quotes(Section(markdown, "Example")), (std::vector<std::string>{"two", "one", "three", "four"}));
}

// The sections that quote the services' texts; every double-quoted text there
// is one. A section that quotes a message belongs here.
TEST(ReadmeMessages, EveryTextTheSectionsQuoteIsOneTheServicesWrite) {
  const std::string readme = FileText(kSourceDir + "/README.md");
  const TTexts texts(ProgramTexts());
  for (const char* heading :
       {"When something is wrong", "Installing a till step by step", "Settings", "Running as a service",
        "Calling the API", "Connecting a real sender database", "Keeping it safe", "The log", "Upgrades",
        "Files and folders"}) {
    SCOPED_TRACE(heading);
    const std::string section = Section(readme, heading);
    ASSERT_FALSE(section.empty()) << "no such section";
    const std::vector<std::string> quotes = Quotes(section);
    EXPECT_FALSE(quotes.empty());
    std::set<std::string> checked;
    for (const std::string& quote : quotes) {
      if (!checked.insert(quote).second) continue;
      EXPECT_TRUE(texts.Found(quote)) << "not a text of the services: \"" << quote << "\"";
    }
  }

  const std::vector<std::string> quotes = Quotes(Section(readme, "When something is wrong"));
  // Each form of quote is read: a JSON answer, a text holding double quotes,
  // a plain one.
  for (const char* known :
       {"Printer device not found", "Required property \"device\" not found in config for NAME.",
        "Unknown device type/subtype combination for NAME: TYPE/SUBTYPE. Skipping."})
    EXPECT_NE(std::find(quotes.begin(), quotes.end(), known), quotes.end()) << known;
  EXPECT_GE(quotes.size(), 50u);
}

}  // namespace
