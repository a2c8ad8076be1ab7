/*
 * Tests the JSON value model, its writer and its two readers. The writer prints one spaced form
 * with members in insertion order, escapes control characters, and swaps each invalid UTF-8 byte
 * for U+FFFD. The lenient reader also takes comments, trailing commas and duplicate members,
 * keeping the first; the strict reader refuses all three. Both readers refuse invalid UTF-8,
 * nesting past a fixed depth and numbers beyond double range, raising EJsonError with the parser
 * message and offset. The small builders below make expected values inline.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using platform::EJsonError;
using platform::ParseJson;
using platform::ParseJsonStrict;
using platform::TJsonValue;
using platform::TryParseJson;
using platform::TryParseJsonStrict;

namespace {

// Adds members in list order through AddPair, so a repeated name in the list would throw, as
// DuplicateMemberMessage shows.
TJsonValue Obj(std::vector<TJsonValue::TMember> members) {
  TJsonValue v = TJsonValue::Object();
  for (auto& m : members) v.AddPair(std::move(m.first), std::move(m.second));
  return v;
}

// Appends items with Add, so positions match the list.
TJsonValue Arr(std::vector<TJsonValue> items) {
  TJsonValue v = TJsonValue::Array();
  for (auto& i : items) v.Add(std::move(i));
  return v;
}

TJsonValue Str(const char* s) {
  return TJsonValue::String(s);
}
TJsonValue Int(int64_t i) {
  return TJsonValue::Integer(i);
}
TJsonValue Flt(double d) {
  return TJsonValue::Float(d);
}

// ---------------------------------------------------------------------------
// Writer

struct TWriteCase {
  const char* name;
  TJsonValue value;
  std::string expected;
};

// Each case pairs a built value with the exact text ToString must give: a space after each comma
// and inside non-empty braces, while empty containers print as {} and [].
std::vector<TWriteCase> WriteCases() {
  return {
      {"null", TJsonValue(), "null"},
      {"booleans", Arr({TJsonValue::Boolean(true), TJsonValue::Boolean(false)}), "[true, false]"},
      {"empty object", TJsonValue::Object(), "{}"},
      {"empty array", TJsonValue::Array(), "[]"},
      {"nested",
       Obj({{"a", Int(1)},
            {"b", Arr({Int(1), Int(2)})},
            {"c", Obj({{"d", TJsonValue::Object()}})},
            {"e", Arr({TJsonValue::Array(), Obj({{"x", TJsonValue()}})})}}),
       R"({ "a" : 1, "b" : [1, 2], "c" : { "d" : {} }, "e" : [[], { "x" : null }] })"},
      {"insertion order kept", Obj({{"z", Int(1)}, {"a", Int(2)}, {"m", Int(3)}}),
       R"({ "z" : 1, "a" : 2, "m" : 3 })"},
      {"escapes", Str("q\" b\\ s/ \b\f\n\r\t"), R"("q\" b\\ s/ \b\f\n\r\t")"},
      {"control characters", Str("\x01\x1f\x7f"), "\"\\u0001\\u001f\x7f\""},
      {"nul byte", TJsonValue::String(std::string("a\0b", 3)), R"("a\u0000b")"},
      {"escaped member name", Obj({{"k\"\n", Int(0)}}), R"({ "k\"\n" : 0 })"},
      {"utf-8 as is", Str("Привіт, Ґанок €"), "\"Привіт, Ґанок €\""},
      {"int64 limits",
       Arr({Int(std::numeric_limits<int64_t>::min()), Int(std::numeric_limits<int64_t>::max()), Int(0),
            Int(-1)}),
       "[-9223372036854775808, 9223372036854775807, 0, -1]"},
      {"floats",
       Arr({Flt(0.1), Flt(-2.5), Flt(2.0), Flt(1e21), Flt(1.5e-7), Flt(0.30000000000000004), Flt(-0.0)}),
       "[0.1, -2.5, 2, 1e+21, 1.5e-07, 0.30000000000000004, -0.0]"},
      {"non-finite floats",
       Arr({Flt(std::nan("")), Flt(std::numeric_limits<double>::infinity()),
            Flt(-std::numeric_limits<double>::infinity())}),
       "[null, null, null]"},
  };
}

TEST(JsonWriter, WritesTheSpacedForm) {
  for (const TWriteCase& c : WriteCases()) {
    EXPECT_EQ(c.value.ToString(), c.expected) << c.name;
  }
}

TEST(JsonWriter, EscapeAndQuote) {
  EXPECT_EQ(platform::JsonEscape("a\"b\\c/d\x02"), "a\\\"b\\\\c/d\\u0002");
  EXPECT_EQ(platform::JsonQuote("Ї\t"), "\"Ї\\t\"");
  EXPECT_EQ(platform::JsonQuote(""), "\"\"");
}

// Whatever bytes a string holds, the text written is valid UTF-8 that a
// strict reader accepts: each byte that starts no well-formed character
// becomes one U+FFFD, in values and member names alike.
TEST(JsonWriter, EachInvalidByteBecomesOneReplacementCharacter) {
  // r holds the UTF-8 bytes of U+FFFD, the character each bad byte is replaced by.
  const std::string r = "\xEF\xBF\xBD";
  struct TCase {
    const char* name;
    std::string text, written;
  };
  // Replacement counts bytes, not characters. A cut three-byte sequence of two bytes gives two
  // replacements, and an encoded surrogate or a code point past U+10FFFF gives one per byte, since
  // no prefix of them is well-formed.
  const std::vector<TCase> cases = {
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"truncated sequence", "a\xE2\x82", "a" + r + r},
      {"truncated before ASCII", "\xD0x", r + "x"},
      {"overlong form", "\xC0\xAF", r + r},
      {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"byte 0xFF", "\xFF", r},
      {"Windows-1251 text", "Rec\xFF\xFEipts", "Rec" + r + r + "ipts"},
      {"valid Cyrillic unchanged", "Весы №1", "Весы №1"},
      {"four-byte character unchanged", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"replacement character unchanged", r, r},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(platform::JsonEscape(c.text), c.written) << c.name;
    EXPECT_EQ(platform::JsonQuote(c.text), "\"" + c.written + "\"") << c.name;
    // The same text is also used as a member name, so names go through the same replacement as
    // values, and the written document must then pass the strict reader.
    platform::TJsonValue object = platform::TJsonValue::Object();
    object.AddPair(c.text, platform::TJsonValue::String(c.text));
    const std::string document = object.ToString();
    EXPECT_EQ(document, "{ \"" + c.written + "\" : \"" + c.written + "\" }") << c.name;
    platform::TJsonValue back;
    ASSERT_TRUE(platform::TryParseJsonStrict(document, back)) << c.name;
    // Find takes the replaced text, since the original bytes no longer appear in the document.
    EXPECT_EQ(back.Find(c.written)->AsString(), c.written) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Reader: lenient and strict side by side. An empty expectation means the text
// must be refused.

struct TParseCase {
  const char* name;
  std::string text;
  std::string lenient;  // ToString of the lenient result, or "" when refused
  std::string strict;   // the same for the strict reader
};

// Expectations are the writer's form of what was read, so cases also check order and duplicates:
// in "duplicate: first wins" the lenient reader drops the later "a" together with its nested
// value.
const std::vector<TParseCase> kParseCases = {
    {"plain object", R"({"a":1,"b":[true,null,"x"]})", R"({ "a" : 1, "b" : [true, null, "x"] })",
     R"({ "a" : 1, "b" : [true, null, "x"] })"},
    {"scalar root", " 42 ", "42", "42"},
    {"file order kept", R"({"z":1,"a":2})", R"({ "z" : 1, "a" : 2 })", R"({ "z" : 1, "a" : 2 })"},
    {"line comment", "{\"a\":1 // note\n}", R"({ "a" : 1 })", ""},
    {"block comment", "/* head */ [1, /* mid */ 2]", "[1, 2]", ""},
    {"trailing comma in object", R"({"a":1,})", R"({ "a" : 1 })", ""},
    {"trailing comma in array", "[1,2,]", "[1, 2]", ""},
    {"duplicate: first wins", R"({"a":1,"b":2,"a":{"c":[3]}})", R"({ "a" : 1, "b" : 2 })", ""},
    {"duplicate nested", R"({"o":{"k":"first","k":"second"}})", R"({ "o" : { "k" : "first" } })", ""},
    {"same name in sibling objects", R"([{"k":1},{"k":2}])", R"([{ "k" : 1 }, { "k" : 2 }])",
     R"([{ "k" : 1 }, { "k" : 2 }])"},
    {"int64 limits", "[-9223372036854775808, 9223372036854775807]",
     "[-9223372036854775808, 9223372036854775807]", "[-9223372036854775808, 9223372036854775807]"},
    {"unicode escapes", R"("\u0041\u0416\ud83d\ude00\/")", "\"AЖ😀/\"", "\"AЖ😀/\""},
    {"byte-order mark", "\xEF\xBB\xBF{}", "", ""},
    {"empty text", "", "", ""},
    {"only a comment", "// nothing", "", ""},
    {"unterminated string", R"({"a":"x)", "", ""},
    {"missing colon", R"({"a" 1})", "", ""},
    {"missing value", R"({"a":})", "", ""},
    {"two roots", "{} {}", "", ""},
    {"text after value", "[1] x", "", ""},
    {"zero byte after value", std::string("[1]\0", 4), "", ""},
    {"single quotes", "{'a':1}", "", ""},
    {"NaN", "NaN", "", ""},
    {"leading zero", "01", "", ""},
    {"raw control character", "\"a\tb\"", "", ""},
    {"double comma", "[1,,2]", "", ""},
    {"lone comma", "[,]", "", ""},
    {"number out of double range", "1e400", "", ""},
};

TEST(JsonReader, LenientAndStrict) {
  for (const TParseCase& c : kParseCases) {
    TJsonValue lenient, strict;
    bool lenientOk = TryParseJson(c.text, lenient);
    bool strictOk = TryParseJsonStrict(c.text, strict);
    // Acceptance is judged by whether an expected text is given, so a refused case never compares
    // output.
    EXPECT_EQ(lenientOk, !c.lenient.empty()) << c.name;
    EXPECT_EQ(strictOk, !c.strict.empty()) << c.name;
    if (lenientOk) {
      EXPECT_EQ(lenient.ToString(), c.lenient) << c.name;
    }
    if (strictOk) {
      EXPECT_EQ(strict.ToString(), c.strict) << c.name;
    }
    // The raising forms agree with the Try forms.
    if (c.lenient.empty()) {
      EXPECT_THROW(ParseJson(c.text), EJsonError) << c.name;
    }
    if (c.strict.empty()) {
      EXPECT_THROW(ParseJsonStrict(c.text), EJsonError) << c.name;
    }
  }
}

TEST(JsonReader, IntegersAndFloatsAreKeptApart) {
  struct TCase {
    const char* text;
    TJsonValue::TType type;
    int64_t integer;
    double real;
  };
  // Text with a fraction or an exponent always reads as a float, and so does an integer outside
  // int64, while "-0" stays an integer zero.
  const std::vector<TCase> cases = {
      {"0", TJsonValue::TType::Integer, 0, 0},
      {"-0", TJsonValue::TType::Integer, 0, 0},
      {"2147483648", TJsonValue::TType::Integer, 2147483648LL, 2147483648.0},
      {"-9223372036854775808", TJsonValue::TType::Integer, std::numeric_limits<int64_t>::min(),
       -9223372036854775808.0},
      {"9223372036854775807", TJsonValue::TType::Integer, std::numeric_limits<int64_t>::max(),
       9223372036854775807.0},
      // Beyond int64: uint64 range and beyond become floats.
      {"9223372036854775808", TJsonValue::TType::Float, std::numeric_limits<int64_t>::max(),
       9223372036854775808.0},
      {"18446744073709551615", TJsonValue::TType::Float, std::numeric_limits<int64_t>::max(),
       18446744073709551615.0},
      {"-9223372036854775809", TJsonValue::TType::Float, std::numeric_limits<int64_t>::min(),
       -9223372036854775809.0},
      {"123456789012345678901234567890", TJsonValue::TType::Float, std::numeric_limits<int64_t>::max(),
       1.2345678901234568e29},
      {"2.0", TJsonValue::TType::Float, 2, 2.0},
      {"1e2", TJsonValue::TType::Float, 100, 100.0},
      {"-7.9", TJsonValue::TType::Float, -7, -7.9},
      {"0.30000000000000004", TJsonValue::TType::Float, 0, 0.30000000000000004},
      {"2.2250738585072011e-308", TJsonValue::TType::Float, 0, 2.2250738585072011e-308},
      {"5e-324", TJsonValue::TType::Float, 0, 5e-324},
      {"1.7976931348623157e308", TJsonValue::TType::Float, std::numeric_limits<int64_t>::max(),
       1.7976931348623157e308},
      // Zero with a large exponent, and values too close to zero, read as zero.
      {"0.0e-60", TJsonValue::TType::Float, 0, 0.0},
      {"-0e-400", TJsonValue::TType::Float, 0, -0.0},
      {"1e-400", TJsonValue::TType::Float, 0, 0.0},
      {"1000e-3000000000000", TJsonValue::TType::Float, 0, 0.0},
      {"0.00000000000000000000000000000000001e-300", TJsonValue::TType::Float, 0, 0.0},
  };
  for (const TCase& c : cases) {
    TJsonValue v = ParseJsonStrict(c.text);
    EXPECT_EQ(v.Type(), c.type) << c.text;
    // AsInteger truncates floats toward zero and clamps them to the int64 limits: -7.9 gives -7,
    // and 1.23e29 gives the maximum.
    EXPECT_EQ(v.AsInteger(), c.integer) << c.text;
    EXPECT_EQ(v.AsFloat(), c.real) << c.text;
  }
}

TEST(JsonReader, ErrorsCarryTheParserMessageAndOffset) {
  struct TCase {
    std::string text;
    bool strict;
    std::string message;
  };
  // Offsets are byte positions of the offending token. In {"a":1 x} offset 7 is the x, in "[1]\0"
  // offset 3 is the zero byte, and for the duplicate offset 10 is the colon after the repeated
  // name.
  const std::vector<TCase> cases = {
      {R"({"a":1 x})", false, "Missing a comma or '}' after an object member. (at offset 7)"},
      {"[1] x", false, "The document root must not be followed by other values. (at offset 4)"},
      {"", false, "The document is empty. (at offset 0)"},
      {std::string("[1]\0", 4), false,
       "The document root must not be followed by other values. (at offset 3)"},
      {"[1,]", true, "Invalid value. (at offset 3)"},
      {"[1e309]", false, "Number too big to be stored in double. (at offset 1)"},
      {"[10e308]", false, "Number too big to be stored in double. (at offset 1)"},
      {R"({"a":1,"a":2})", true, "Duplicate object member: \"a\" (at offset 10)"},
  };
  for (const TCase& c : cases) {
    try {
      // Both branches return a value that is discarded; only whether they throw matters.
      c.strict ? ParseJsonStrict(c.text) : ParseJson(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const EJsonError& e) {
      EXPECT_EQ(e.Message(), c.message) << c.text;
      EXPECT_STREQ(e.ClassName(), "EJsonError");
    }
  }
}

TEST(JsonReader, NegativeZeroReadsBackAsTheSameFloat) {
  // Round trip through the writer's "-0.0" text, which the reader must keep as a float with its
  // sign while it still compares equal to 0.0.
  TJsonValue v = ParseJsonStrict(Flt(-0.0).ToString());
  ASSERT_TRUE(v.IsFloat());
  EXPECT_TRUE(std::signbit(v.AsFloat()));
  EXPECT_EQ(v.AsFloat(), 0.0);
}

TEST(JsonReader, InvalidUtf8IsRefusedByBothReaders) {
  const std::vector<std::string> bad = {
      "[\"\xFF\xFE\xC0\xAF\"]",           // bytes that are no UTF-8 at all
      "{\"\xC0\xAF\":1}",                   // an overlong "/" as a member name
      "[\"\xE0\x80\xAF\"]",                // overlong three-byte form
      "[\"\xED\xA0\x80\"]",                // an encoded surrogate
      "[\"\xF4\x90\x80\x80\"]",           // beyond U+10FFFF
      "[\"abc\xE2\x82\"]",                  // cut inside a character
      R"(["\uDC00"])",                      // a lone low surrogate escape
      "{\"d\":\"ok\", \"e\":\"\x80\"}",
  };
  for (const std::string& text : bad) {
    for (bool strict : {false, true}) {
      try {
        strict ? ParseJsonStrict(text) : ParseJson(text);
        ADD_FAILURE() << "accepted: " << text;
      } catch (const EJsonError& e) {
        // rfind at position 0 checks that the message begins with the encoding message, leaving
        // the offset suffix free.
        EXPECT_EQ(e.Message().rfind("Invalid encoding in string.", 0), 0u) << e.Message();
      }
    }
  }
  TJsonValue v;
  // The accepted string holds é from a C++ escape, é as raw bytes, a four-byte character and a
  // surrogate-pair escape; the reader must give all of them back as plain UTF-8.
  ASSERT_TRUE(TryParseJsonStrict("[\"\u00e9 \xC3\xA9 \xF0\x9F\x98\x80 \\uD83D\\uDE00\"]", v));
  EXPECT_EQ(v.Item(0).AsString(), "\xC3\xA9 \xC3\xA9 \xF0\x9F\x98\x80 \xF0\x9F\x98\x80");
}

TEST(JsonReader, DeepNestingIsRefusedNotOverflowing) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  TJsonValue v;
  // 512 levels is the deepest accepted and 513 is refused, so the limit is exact; the outer array
  // of the accepted case holds one item.
  ASSERT_TRUE(TryParseJson(nested(512), v));
  EXPECT_EQ(v.Count(), 1u);
  EXPECT_FALSE(TryParseJson(nested(513), v));
  // Far deeper than any stack would allow a recursive reader.
  EXPECT_THROW(ParseJson(nested(1000000)), EJsonError);
  EXPECT_THROW(ParseJsonStrict(std::string(1000000, '{')), EJsonError);
}

TEST(JsonReader, RoundTripThroughTheWriter) {
  const std::string text =
      R"({ "s" : "Привіт \"q\" \\ / \n\u0001", "i" : -9223372036854775808, "f" : 0.1, "e" : 1e+300, )"
      R"("a" : [[], {}, [null, true, false]], "o" : { "k" : { "k" : 2.5 } } })";
  TJsonValue v = ParseJsonStrict(text);
  EXPECT_EQ(v.ToString(), text);
  EXPECT_EQ(ParseJsonStrict(v.ToString()).ToString(), text);
  EXPECT_EQ(v.Find("f")->AsFloat(), 0.1);
}

TEST(JsonReader, LargeObjectsParseQuickly) {
  // A per-member name search would make this quadratic (seconds); it must stay linear.
  std::string text = "{";
  // Builds "k0" to "k99999" and then repeats "k7", so the reader must check every name for a
  // duplicate while staying linear.
  for (int i = 0; i < 100000; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += ",\"k7\":\"dup\"}";
  TJsonValue v = ParseJson(text);
  // The repeated "k7" is dropped: the count stays at 100000, k7 keeps its first value, and the
  // last member is still k99999.
  ASSERT_EQ(v.Count(), 100000u);
  EXPECT_EQ(v.Find("k7")->AsInteger(), 7);
  EXPECT_EQ(v.Members().back().first, "k99999");
}

// ---------------------------------------------------------------------------
// Model

TEST(JsonModel, DuplicateMemberMessage) {
  TJsonValue o = TJsonValue::Object();
  o.AddPair("dev 1", Int(1));
  try {
    o.AddPair("dev 1", Int(2));
    FAIL() << "duplicate accepted";
  } catch (const EJsonError& e) {
    EXPECT_EQ(e.Message(), "Duplicate object member: \"dev 1\"");
  }
  // A refused AddPair leaves the object as it was.
  EXPECT_EQ(o.ToString(), R"({ "dev 1" : 1 })");
}

TEST(JsonModel, SetPairRemovePairAndFind) {
  TJsonValue o = ParseJson(R"({"a":1,"b":2})");
  // SetPair replaces an existing value in place and appends a new name at the end, as the written
  // order shows.
  o.SetPair("a", Str("x"));
  o.SetPair("c", Int(3));
  EXPECT_EQ(o.ToString(), R"({ "a" : "x", "b" : 2, "c" : 3 })");
  // RemovePair reports whether the member was there, so a second removal returns false.
  EXPECT_TRUE(o.RemovePair("b"));
  EXPECT_FALSE(o.RemovePair("b"));
  EXPECT_EQ(o.ToString(), R"({ "a" : "x", "c" : 3 })");
  EXPECT_EQ(o.Find("a")->AsString(), "x");
  EXPECT_EQ(o.Find("zz"), nullptr);
  // Find on an array gives null rather than throwing, unlike Item and AddPair on the wrong type
  // below.
  EXPECT_EQ(TJsonValue::Array().Find("a"), nullptr);
}

TEST(JsonModel, WrongTypeAndRangeRaise) {
  TJsonValue a = ParseJson("[10, 20]");
  EXPECT_EQ(a.Item(1).AsInteger(), 20);
  // Item past the end throws instead of giving a default.
  EXPECT_THROW(a.Item(2), EJsonError);
  EXPECT_THROW(a.AddPair("k", Int(1)), EJsonError);
  EXPECT_THROW(a.SetPair("k", Int(1)), EJsonError);
  TJsonValue o = TJsonValue::Object();
  EXPECT_THROW(o.Add(Int(1)), EJsonError);
  EXPECT_THROW(o.Item(0), EJsonError);
  // A default-constructed value is null: Add and AddPair throw on it, and its Count is zero.
  TJsonValue n;
  EXPECT_THROW(n.Add(Int(1)), EJsonError);
  EXPECT_THROW(n.AddPair("k", Int(1)), EJsonError);
  EXPECT_EQ(n.Count(), 0u);
}

TEST(JsonModel, TypedReadsGiveTheDefaultForOtherTypes) {
  TJsonValue s = Str("5");
  // The default argument is returned for any type mismatch, while numbers convert between integer
  // and float, with NaN giving the default.
  EXPECT_EQ(s.AsInteger(7), 7);
  EXPECT_EQ(s.AsFloat(1.5), 1.5);
  EXPECT_EQ(s.AsBoolean(true), true);
  EXPECT_EQ(Int(5).AsString("d"), "d");
  EXPECT_EQ(Int(5).AsFloat(), 5.0);
  EXPECT_EQ(Flt(-3.9).AsInteger(), -3);
  EXPECT_EQ(Flt(1e300).AsInteger(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Flt(std::nan("")).AsInteger(9), 9);
  EXPECT_EQ(TJsonValue::Boolean(true).AsInteger(4), 4);
}

}  // namespace
