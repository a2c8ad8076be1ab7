// The device factory's table: the first matching row picks the worker class,
// words compared ASCII case-insensitively and whole.

#include "hardware/threadmain.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TFactoryCase {
  const char* Type;
  const char* Subtype;
  const char* ClassName;  // "" when no row matches
};

class DeviceFactory : public ::testing::TestWithParam<TFactoryCase> {};

TEST_P(DeviceFactory, PicksTheFirstMatchingRow) {
  EXPECT_EQ(DeviceWorkerClassFor(GetParam().Type, GetParam().Subtype), GetParam().ClassName);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceFactory,
                         ::testing::Values(TFactoryCase{"printer", "redirect", "TRedirectDeviceThread"},
                                           TFactoryCase{"prro", "ReDirect", "TRedirectDeviceThread"},
                                           TFactoryCase{"anything", "redirect", "TRedirectDeviceThread"},
                                           TFactoryCase{"prro", "", "TPrroWorkerThread"},
                                           TFactoryCase{"PRRO", "eusign", "TPrroWorkerThread"},
                                           TFactoryCase{"prro2", "eusign", ""},
                                           TFactoryCase{"Printer", "DUMMY", "TDummyPrinterThread"},
                                           TFactoryCase{"printer", "escpos", "TEscposPrinterThread"},
                                           TFactoryCase{"printer", "escpos2", ""},
                                           TFactoryCase{"SCANER", "Serial", "TSerialScannerThread"},
                                           TFactoryCase{"scaner", "hid", "THidScannerThread"},
                                           TFactoryCase{"scaner", "devfile", "THidrawScannerThread"},
                                           TFactoryCase{"scanner", "serial", ""},
                                           TFactoryCase{"scales", "", "TScalesWorkerThread"},
                                           TFactoryCase{"Scales", "serial", "TScalesWorkerThread"},
                                           TFactoryCase{"scaner", "usb", ""},
                                           TFactoryCase{"scaner", "redirects", ""}));

}  // namespace
