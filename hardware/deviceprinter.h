#pragma once
// Receipt printers: the print job document and its two renderings, plain text
// for the text printer and an ESC/POS byte stream for receipt printers.
//
// Both renderers read the job document the same way: a key read as a string
// gives "" unless its value is a JSON string, a key read as a number gives 0
// unless it is a JSON number, a presence test accepts any value, and a value
// taken as its text (job type, barcode, QR) accepts a string, an integer, a
// boolean or a fraction but fails the job when it is null, an object or an
// array. Widths count bytes.

#include <string>

#include "platform/exceptions.h"

DECLARE_EXCEPTION(EPrintJobError, platform::Exception);

// The plain-text rendering, every line ended by CR LF; a job that cannot be
// read gives "Error formatting job: " and the reason. Never raises.
std::string RenderText(const std::string& job, int width);

struct TEscposSettings {
  int Width = 40;
  std::string CodePage;  // "" sends no character table command
  bool SoftRender = false;  // QR codes as a raster image instead of the printer's own command
  int FeedLines = 3;
};

// The ESC/POS byte stream of a job. A job that fails part-way is logged with
// the worker's name and gives the bytes rendered up to the failure, without
// feed and cut. Never raises.
std::string RenderEscPos(const std::string& job, const TEscposSettings& settings, const std::string& workerName);

// A device property read as a signed 32-bit decimal number (an optional sign,
// then digits only); anything else gives def.
int ParseDecimalProperty(const std::string& text, int def);
