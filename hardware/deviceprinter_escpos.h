#pragma once
// The ESC/POS rendering of a print job, for receipt printers.

#include <string>

#include "hardware/deviceprinter_job.h"

namespace molvan {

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

}  // namespace molvan
