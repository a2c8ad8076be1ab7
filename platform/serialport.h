#pragma once
// A serial port on termios, with the few operations the scales and the serial
// scanners need.
//
// Opening never blocks on a modem-control line (O_NONBLOCK, CLOCAL), never
// makes the port the process's controlling terminal (O_NOCTTY), takes the port
// for this process alone (TIOCEXCL; given back on closing) and puts it in raw
// mode. Every wait is a
// poll with a time limit, so no call blocks for longer than it was asked to.
//
// Errors. Every call sets LastError: 0 when it succeeded, else the errno
// value (its text in LastErrorText), so it always speaks of the latest call. DeviceLost tells
// the failures that mean the device itself has gone (EIO, ENXIO, ENODEV: a
// pulled USB adapter, a pseudo-terminal whose other side closed); such a port
// stays useless until it is closed and opened again.
//
// Threads. A port object is used by one thread at a time; the caller locks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/filedescriptor.h"

struct termios;

namespace platform {

class TSerialPort {
 public:
  TSerialPort() = default;
  ~TSerialPort();  // closes as Close does
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  // Opens the device at path (closing a port opened before). False on failure.
  bool Open(const std::string& path);
  bool IsOpen() const { return Fd.Valid(); }
  // Clears the exclusive mode, then closes.
  void Close();

  // Line settings. parity is one of N, O, E, M, S (none, odd, even, mark,
  // space) in either case; any other character leaves the parity as it is.
  // stopBits is the count, 1 or 2. A speed, character size or stop-bit count
  // the port does not know refuses the whole call (false, EINVAL) and leaves
  // the earlier settings in force.
  bool Configure(int baudRate, int dataBits, char parity, int stopBits, bool softFlow, bool hardFlow);

  // Discards input not yet read and output not yet sent.
  bool Purge();
  // Sends all bytes within timeoutMs. False when the port refused or the time ran out.
  bool Send(std::string_view bytes, uint32_t timeoutMs = 1000);
  // Receives exactly count bytes within timeoutMs in total. Returns what
  // arrived: fewer than count bytes means the time ran out (LastError
  // ETIMEDOUT) or the port failed.
  std::string Receive(size_t count, uint32_t timeoutMs);
  // Waits up to timeoutMs for input to arrive. False when the time ran out
  // (ETIMEDOUT) or the line hung up or failed, which may be at once.
  bool WaitForInput(uint32_t timeoutMs);
  // Bytes that have arrived and wait to be read; -1 on failure.
  int BytesWaiting();

  int LastError() const { return LastError_; }
  std::string LastErrorText() const;
  bool DeviceLost() const;

 private:
  bool Fail(int error);

  TFileDescriptor Fd;
  int LastError_ = 0;
};

// Puts the line settings of Configure into tio; false (changing nothing) for
// a speed, character size or stop-bit count the port does not know. A
// pseudo-terminal forces 8 bits without parity whatever it is given, so the
// tests look at the parity and size flags here.
bool SetLineSettings(struct termios& tio, int baudRate, int dataBits, char parity, int stopBits, bool softFlow,
                     bool hardFlow);

// True when the error number means the device behind a descriptor has gone.
bool IsDeviceLostError(int error);

}  // namespace platform
