#pragma once
// The line settings of a serial device (scales, serial scanners), read from
// the device's properties the same way for both, applied to the port and
// shown in the device's status object.

#include <string>

#include "platform/json.h"
#include "platform/serialport.h"

namespace molvan {

class TDeviceWorkerThread;

// True only for "true" in any letter case.
bool PropertyToBool(const std::string& text);

struct TSerialSettings {
  int BaudRate = 9600;   // "baudrate"
  int DataBits = 8;      // "bits"
  char Parity = 'N';     // first character of "parity", upper case; empty: none
  int StopBits = 1;      // "stopbits": the count, 1 or 2
  bool SoftFlow = false;  // "softflow": XON/XOFF
  bool HardFlow = false;  // "hardflow": RTS/CTS

  // Reads the properties of the worker's device. A stop-bit count other than
  // 1 or 2 is logged at WARN and 1 is used.
  static TSerialSettings Read(const TDeviceWorkerThread& worker);
  // The port's refusal is the caller's to ignore: it keeps its earlier settings.
  bool ApplyTo(platform::TSerialPort& port) const;
  // Adds "baudrate", "bits", "parity", "stopbits", "softflow", "hardflow".
  void AddTo(platform::TJsonValue& json) const;
};

}  // namespace molvan
