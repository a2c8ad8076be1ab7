/*
 * Turns a device worker's text properties into serial line settings, using a default for each
 * missing one. The settings are handed to the port in one Configure call and written back into a
 * JSON object under the same property names they were read from.
 */
#include "hardware/serialsettings.h"

#include "framework/logger.h"
#include "hardware/deviceworkers.h"
#include "platform/asciitext.h"

namespace molvan {

using platform::TJsonValue;

// Anything else, such as "yes" or "1", reads as false.
bool PropertyToBool(const std::string& text) { return platform::AsciiSameText(text, "true"); }

TSerialSettings TSerialSettings::Read(const TDeviceWorkerThread& worker) {
  TSerialSettings s;
  s.BaudRate = worker.IntegerProperty("baudrate", 9600);
  s.DataBits = worker.IntegerProperty("bits", 8);
  std::string parity = worker.GetProperty("parity", "N");
  // An empty parity property gives 'N'; otherwise only the first character counts, so "odd"
  // becomes 'O' after upper-casing.
  s.Parity = parity.empty() ? 'N' : parity[0];
  // Shown as the port's letter ("even" reads back as "E"); the port takes either case.
  if (s.Parity >= 'a' && s.Parity <= 'z') s.Parity = static_cast<char>(s.Parity - 'a' + 'A');
  // The raw text is kept only to quote it in the warning, because the parsed count alone would not
  // show what was written.
  std::string stopBits = worker.GetProperty("stopbits", "1");
  s.StopBits = worker.IntegerProperty("stopbits", 1);
  if (s.StopBits != 1 && s.StopBits != 2) {
    AppLogger->LogFmt(llWarn, "Device %s: stopbits value \"%s\" is not 1 or 2; using 1 stop bit.",
                      {worker.Name, stopBits});
    s.StopBits = 1;
  }
  s.SoftFlow = PropertyToBool(worker.GetProperty("softflow", "false"));
  s.HardFlow = PropertyToBool(worker.GetProperty("hardflow", "false"));
  return s;
}

bool TSerialSettings::ApplyTo(platform::TSerialPort& port) const {
  return port.Configure(BaudRate, DataBits, Parity, StopBits, SoftFlow, HardFlow);
}

void TSerialSettings::AddTo(TJsonValue& json) const {
  json.AddPair("baudrate", TJsonValue::Integer(BaudRate));
  json.AddPair("bits", TJsonValue::Integer(DataBits));
  json.AddPair("parity", TJsonValue::String(std::string(1, Parity)));
  json.AddPair("stopbits", TJsonValue::Integer(StopBits));
  json.AddPair("softflow", TJsonValue::Boolean(SoftFlow));
  json.AddPair("hardflow", TJsonValue::Boolean(HardFlow));
}

}  // namespace molvan
