#pragma once
// The print job document and its plain-text rendering, for the text printer.
// The ESC/POS rendering (deviceprinter_escpos.h) reads the document with the
// same reader, so both print the same lines.
//
// Both renderers read the job document the same way: a key read as a string
// gives "" unless its value is a JSON string, a key read as a number gives 0
// unless it is a JSON number, a presence test accepts any value, and a value
// taken as its text (job type, barcode, QR) accepts a string, an integer, a
// boolean or a fraction but fails the job when it is null, an object or an
// array. Widths count bytes.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/exceptions.h"
#include "platform/json.h"

namespace molvan {

DECLARE_EXCEPTION(EPrintJobError, platform::Exception);

// The plain-text rendering, every line ended by CR LF; a job that cannot be
// read gives "Error formatting job: " and the reason. Never raises.
std::string RenderText(const std::string& job, int width);

// The job document reader shared by the renderers.
namespace printjob {

struct TJobDocument {
  platform::TJsonValue Root;
  bool Receipt = false;
  const platform::TJsonValue* Header = nullptr;
  const platform::TJsonValue* Content = nullptr;
  const platform::TJsonValue* Footer = nullptr;
};

// Receives one line of a job; bold marks the title and the receipt total.
using TLineSink = std::function<void(const std::string& line, bool bold)>;

// False when the job is JSON but not an object. Raises when it is not JSON or
// its type cannot be taken as text.
bool ReadJob(const std::string& job, TJobDocument& doc);
// The heading lines in order; the title is the one marked bold.
void ForEachHeaderLine(const TJobDocument& doc, const TLineSink& emit);
// The closing lines in order; the receipt total is the one marked bold.
void ForEachFooterLine(const TJobDocument& doc, const TLineSink& emit);

// The member's text when it is a JSON string, else "".
std::string ReadString(const platform::TJsonValue* object, std::string_view key);
// The text of object.key.value ("header"."barcode"."value"), when present;
// raises when that value cannot be taken as text (what names it).
bool NestedValueText(const platform::TJsonValue* object, std::string_view key, std::string_view what,
                     std::string& text);
// Element index of a list, which must be an object.
const platform::TJsonValue& ItemObject(const platform::TJsonValue& list, size_t index, std::string_view listName);
// "amount x price = total", or "amount x price" without a total.
std::string AmountLine(const platform::TJsonValue* item, const std::string& amount);

}  // namespace printjob

}  // namespace molvan
