#pragma once
// The one device record the hardware tests and benchmarks build by hand.

#include <string>
#include <utility>

#include "hardware/molvanconfig.h"

namespace molvan {

// A device record as the loaded configuration holds it: its ID is "device_"
// plus the name.
inline TDeviceConfig Device(const std::string& name, const std::string& type, const std::string& subtype,
                            TDeviceProperties properties = {}) {
  TDeviceConfig device;
  device.Name = name;
  device.DeviceType = type;
  device.Subtype = subtype;
  device.ID = "device_" + name;
  device.Properties = std::move(properties);
  return device;
}

}  // namespace molvan
