/*
 * Checks RenderText, which lays out a JSON print job as plain text lines, each ended by CRLF and
 * cut to a given width. A parameterised table pairs each job and width with its exact expected
 * text, built with Lines and Dashes. It covers receipt items, headers, payments, barcode and QR
 * text, lenient JSON input and error messages. Two further tests check the prefix of parser errors
 * and that money follows the global decimal separator.
 */
#include <gtest/gtest.h>

#include <string>

#include "hardware/deviceprinter_job.h"
#include "platform/format.h"

namespace molvan {

using namespace std::literals;

namespace {

std::string Dashes(int n) { return std::string(size_t(n), '-'); }

// ------------------------------------------------------------------ text

struct TTextCase {
  const char* name;
  std::string job;
  int width;
  std::string expected;
};

std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  // The last line gets a CRLF too, as RenderText ends every line that way.
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

class RenderTextTable : public ::testing::TestWithParam<TTextCase> {};

TEST_P(RenderTextTable, GivesTheExpectedLines) {
  const TTextCase& c = GetParam();
  EXPECT_EQ(RenderText(c.job, c.width), c.expected);
}

// Amount is a string while price and total are numbers, giving "2 x 12.50 = 25.00" on receipts.
const std::string kMilk = R"({"name":"Milk","amount":"2","price":12.5,"total":25})";

// Amount is read only from a string and price only from a number, so the wrong kinds give an empty
// amount and 0.00. Payment change comes from each payment, not from the footer; 3.004 rounds to
// 3.00. An empty payments array hides cash and card, but an object in its place does not. A header
// barcode shows only when a footer exists. At width 1, "a: v" is cut into "a", ":", " " and "v"; a
// 95-character line splits into 40, 40 and 15.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderTextTable,
    ::testing::Values(
        TTextCase{"ReceiptItemWithTotal", R"({"meta":{"type":"receipt"},"content":[)" + kMilk + "]}", 40,
                  Lines({Dashes(40), "Milk", "2 x 12.50 = 25.00", Dashes(40)})},
        TTextCase{"AmountAsNumberIsEmptyPriceAsStringIsZero",
                  R"({"meta":{"type":"receipt"},"content":[{"name":"A","amount":2,"price":"12.50"}]})", 10,
                  Lines({Dashes(10), "A", " x 0.00", Dashes(10)})},
        TTextCase{"TypeTestIsCaseSensitive", R"({"meta":{"type":"Receipt"},"content":[)" + kMilk + "]}", 20,
                  Lines({Dashes(20), "Milk: ", Dashes(20)})},
        TTextCase{"HeaderLinesAndTimeAlone",
                  R"({"header":{"rro_orgname":"Org","rro_pointaddr":"Addr","title":"T","time":"12:00",
                      "barcode":{"value":"123"}},"content":[{"name":"n","value":"v"}]})",
                  10, Lines({"Org", "Addr", "T", " 12:00", Dashes(10), "n: v", Dashes(10)})},
        TTextCase{"EmptyPaymentsHideCashAndCard",
                  R"({"meta":{"type":"receipt"},"footer":{"total":"10.00","payments":[],"cash":"5","card":"5"}})",
                  20, Lines({Dashes(20), Dashes(20), "TOTAL: 10.00"})},
        TTextCase{"PaymentsWithChangeReadFromEachPayment",
                  R"({"meta":{"type":"receipt"},"footer":{"total":"7","provided":1,"remains":1,"payments":[
                      {"name":"Cash","value":7,"provided":10,"remains":3.004},{"name":"Card","value":0}]}})",
                  30, Lines({Dashes(30), Dashes(30), "TOTAL: 7", "Cash: 7.00", "  ВНЕСЕНО: 10.00",
                             "  РЕШТА: 3.00", "Card: 0.00"})},
        TTextCase{"CashAndCardWhenNoPaymentsArray",
                  R"({"meta":{"type":"receipt"},"footer":{"total":"9","payments":{},"cash":7,"card":"2"}})", 10,
                  Lines({Dashes(10), Dashes(10), "TOTAL: 9", "CASH: ", "CARD: 2"})},
        TTextCase{"PlainFooterWithBarcodeAndQrOfEveryScalarKind",
                  R"({"header":{"barcode":{"value":1234567890123456789}},
                      "footer":{"name":"Sum","value":"5","qr":{"value":true}}})",
                  40, Lines({Dashes(40), Dashes(40), "Sum: 5", "Barcode: 1234567890123456789", "QR: True"})},
        TTextCase{"FractionalQrValue", R"({"footer":{"qr":{"value":1.5}}})", 10,
                  Lines({Dashes(10), Dashes(10), ": ", "QR: 1.5"})},
        TTextCase{"NoFooterNoBarcode", R"({"header":{"barcode":{"value":"123"}}})", 2,
                  Lines({"--", "--"})},
        TTextCase{"LongLineCutIntoPiecesOfTheWidth",
                  R"({"content":[{"name":")" + std::string(93, 'x') + R"(","value":""}]})", 40,
                  Lines({Dashes(40), std::string(40, 'x'), std::string(40, 'x'), std::string(13, 'x') + ": ",
                         Dashes(40)})},
        TTextCase{"WidthBelowOneKeepsLinesWhole", R"({"content":[{"name":"abc","value":"d"}]})", 0,
                  Lines({"", "abc: d", ""})},
        TTextCase{"CommentsTrailingCommasAndFirstDuplicateWins",
                  "{/* c */ \"content\":[{\"name\":\"a\",\"name\":\"b\",\"value\":\"v\",},], // x\n}", 1,
                  Lines({"-", "a", ":", " ", "v", "-"})},
        TTextCase{"TopLevelArrayIsEmpty", "[1,2]", 40, ""},
        TTextCase{"ContentElementNotAnObject", R"({"content":[{"name":"a"},5]})", 40,
                  "Error formatting job: Element 1 of \"content\" is not an object"},
        TTextCase{"NullBarcodeValue", R"({"header":{"barcode":{"value":null}},"footer":{}})", 40,
                  "Error formatting job: \"header\".\"barcode\".\"value\" is null"},
        TTextCase{"ObjectTypeValue", R"({"meta":{"type":{}}})", 40,
                  "Error formatting job: \"meta\".\"type\" is not a single value"}),
    [](const ::testing::TestParamInfo<TTextCase>& info) { return std::string(info.param.name); });

TEST(RenderText, JobThatIsNotJsonGivesTheParserMessage) {
  // Truncated JSON gives the error prefix followed by a non-empty parser message.
  std::string text = RenderText("{\"content\": [", 40);
  EXPECT_EQ(text.rfind("Error formatting job: ", 0), 0u) << text;
  EXPECT_GT(text.size(), "Error formatting job: "s.size());
}

TEST(RenderText, MoneyUsesTheDecimalSeparatorSetAtStart) {
  platform::SetFormatDecimalSeparator(',');
  std::string text = RenderText(R"({"meta":{"type":"receipt"},"content":[)" + kMilk + "]}", 40);
  // The separator is restored before the check, so a failed expectation still leaves '.' for later
  // tests.
  platform::SetFormatDecimalSeparator('.');
  EXPECT_NE(text.find("2 x 12,50 = 25,00\r\n"), std::string::npos) << text;
}

}  // namespace

}  // namespace molvan
