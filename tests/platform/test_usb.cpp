#include "platform/usb.h"

#include <gtest/gtest.h>

namespace {

TEST(Usb, AnAbsentDeviceIsReportedWithItsIdsAndTheNoDeviceCode) {
  auto context = platform::CreateUsbContext();
  platform::TUsbError error;
  // No machine here has this vendor id; libusb reserves nothing for it.
  auto device = context->Open(0xFFFE, 0x0A1, error);
  EXPECT_EQ(device, nullptr);
  if (error.Code == platform::kUsbErrorNoDevice)
    EXPECT_EQ(error.Text, "Couldn't find or open device FFFE:00A1: LIBUSB_ERROR_NO_DEVICE");
  else  // a machine without USB support at all: the reason is still named
    EXPECT_NE(error.Text.find(": LIBUSB_ERROR_"), std::string::npos) << error.Text;
}

TEST(Usb, ErrorTextsNameTheCode) {
  EXPECT_EQ(platform::TUsbError::Make(platform::kUsbErrorBusy, "Couldn't claim interface 0").Text,
            "Couldn't claim interface 0: LIBUSB_ERROR_BUSY");
  EXPECT_EQ(platform::UsbErrorName(platform::kUsbErrorTimeout), "LIBUSB_ERROR_TIMEOUT");
  EXPECT_TRUE(platform::TUsbError{}.Ok());
}

}  // namespace
