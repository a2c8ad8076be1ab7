/*
 * Implements the USB device interface on libusb. A context starts libusb on its first Open, lists
 * the devices, opens the first one whose vendor and product id match, and wraps its handle in a
 * device object that owns it. FindInterface must run before FindInterruptIn, because it fills the
 * endpoint list that FindInterruptIn searches. ClaimInterface records whether it claimed the
 * interface and whether it detached a kernel driver, so that the destructor can undo exactly those
 * steps before it closes the handle.
 */
#include "platform/usb.h"

#include <libusb.h>

#include <cstdio>
#include <vector>

namespace platform {

std::string UsbErrorName(int code) { return libusb_error_name(code); }

namespace {

// Passing 1 also unreferences every device in the list; a handle opened from one of them holds its
// own reference, so the list can be freed once Open returns.
struct TDeviceListDeleter {
  void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
struct TConfigDeleter {
  void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};

class TLibUsbDevice : public TUsbDevice {
 public:
  explicit TLibUsbDevice(libusb_device_handle* handle) : Handle(handle) {}
  // Releases the interface before closing, and re-attaches the kernel driver only when
  // ClaimInterface detached it.
  ~TLibUsbDevice() override {
    if (Claimed) {
      libusb_release_interface(Handle, 0);
      if (DriverDetached) libusb_attach_kernel_driver(Handle, 0);
    }
    libusb_close(Handle);
  }

  bool FindInterface() override {
    Endpoints.clear();
    libusb_config_descriptor* raw = nullptr;
    // When the configuration cannot be read, Endpoints stays empty, so FindInterruptIn then
    // returns Address -1.
    if (libusb_get_active_config_descriptor(libusb_get_device(Handle), &raw) != LIBUSB_SUCCESS) return false;
    std::unique_ptr<libusb_config_descriptor, TConfigDeleter> config(raw);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& itf = config->interface[i];
      for (int a = 0; a < itf.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = itf.altsetting[a];
        // Only interface 0 with alternate setting 0 counts; the first such match stores its
        // endpoints and ends the search, and no match returns false.
        if (alt.bInterfaceNumber != 0 || alt.bAlternateSetting != 0) continue;
        for (int e = 0; e < alt.bNumEndpoints; ++e)
          Endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes,
                               alt.endpoint[e].wMaxPacketSize});
        return true;
      }
    }
    return false;
  }

  TUsbError ClaimInterface() override {
    int r = libusb_claim_interface(Handle, 0);
    // libusb_kernel_driver_active returns 1 only when a driver is bound. If the detach fails, the
    // claim is still tried again and that second result is the one reported.
    if (r != LIBUSB_SUCCESS && libusb_kernel_driver_active(Handle, 0) == 1) {
      if (libusb_detach_kernel_driver(Handle, 0) == LIBUSB_SUCCESS) DriverDetached = true;
      r = libusb_claim_interface(Handle, 0);
    }
    if (r != LIBUSB_SUCCESS) return TUsbError::Make(r, "Couldn't claim interface 0");
    Claimed = true;
    return {};
  }

  TUsbEndpoint FindInterruptIn() override {
    for (const auto& ep : Endpoints)
      if ((ep.Address & LIBUSB_ENDPOINT_IN) && (ep.Attributes & 3) == LIBUSB_TRANSFER_TYPE_INTERRUPT)
        // Bits 11 and 12 count extra transactions per frame (high speed), not bytes.
        return {ep.Address, static_cast<size_t>(ep.MaxPacketSize & 0x7FF)};
    return {};
  }

  TUsbError ReadInterrupt(int endpoint, size_t maxBytes, uint32_t timeoutMs, std::string& data) override {
    // The buffer is sized to maxBytes for libusb to write into and is then trimmed to the count
    // transferred, so a time-out keeps the bytes that had already arrived.
    data.assign(maxBytes, '\0');
    int transferred = 0;
    int r = libusb_interrupt_transfer(Handle, static_cast<unsigned char>(endpoint),
                                      reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(maxBytes),
                                      &transferred, timeoutMs);
    data.resize(transferred > 0 ? static_cast<size_t>(transferred) : 0);
    // libusb_strerror gives the description; Make appends the code's name after it.
    if (r != LIBUSB_SUCCESS) return TUsbError::Make(r, libusb_strerror(r));
    return {};
  }

 private:
  // Copies of the descriptor fields, so the configuration descriptor can be freed right after
  // FindInterface.
  struct TEndpoint {
    uint8_t Address, Attributes;
    uint16_t MaxPacketSize;
  };
  libusb_device_handle* Handle;
  std::vector<TEndpoint> Endpoints;
  bool Claimed = false;
  bool DriverDetached = false;
};

class TLibUsbContext : public TUsbContext {
 public:
  ~TLibUsbContext() override {
    if (Context) libusb_exit(Context);
  }

  std::unique_ptr<TUsbDevice> Open(uint16_t vendorId, uint16_t productId, TUsbError& error) override {
    char description[64];
    // %.4X prints four upper-case hex digits, so vendor 0x1A2B and product 0x0003 give
    // "1A2B:0003".
    std::snprintf(description, sizeof description, "Couldn't find or open device %.4X:%.4X", vendorId, productId);
    if (!Context) {
      int r = libusb_init(&Context);
      if (r != LIBUSB_SUCCESS) {
        // Left null so the next Open tries libusb_init again.
        Context = nullptr;
        error = TUsbError::Make(r, "Couldn't initialise libusb");
        return nullptr;
      }
    }
    libusb_device** raw = nullptr;
    ssize_t count = libusb_get_device_list(Context, &raw);
    if (count < 0) {
      // A negative count is itself the libusb error code.
      error = TUsbError::Make(static_cast<int>(count), description);
      return nullptr;
    }
    std::unique_ptr<libusb_device*, TDeviceListDeleter> list(raw);
    // Kept when no device matches, so the answer is LIBUSB_ERROR_NO_DEVICE.
    int result = LIBUSB_ERROR_NO_DEVICE;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor desc;
      // A device whose descriptor cannot be read is skipped rather than failing the search.
      if (libusb_get_device_descriptor(list.get()[i], &desc) != LIBUSB_SUCCESS) continue;
      if (desc.idVendor != vendorId || desc.idProduct != productId) continue;
      libusb_device_handle* handle = nullptr;
      result = libusb_open(list.get()[i], &handle);
      if (result == LIBUSB_SUCCESS) {
        error = {};
        return std::make_unique<TLibUsbDevice>(handle);
      }
      // An open that fails, for example with LIBUSB_ERROR_ACCESS, reports that code instead of
      // trying later matches.
      break;  // the first matching device only
    }
    error = TUsbError::Make(result, description);
    return nullptr;
  }

 private:
  libusb_context* Context = nullptr;
};

}  // namespace

std::unique_ptr<TUsbContext> CreateUsbContext() { return std::make_unique<TLibUsbContext>(); }

}  // namespace platform
