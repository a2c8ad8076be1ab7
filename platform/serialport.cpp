/*
 * Drives a terminal device through termios and poll. Open sets up a non-blocking, raw, exclusive
 * descriptor, and Configure applies the line settings that SetLineSettings builds. Send, Receive
 * and WaitForInput loop on write, read or poll until a deadline taken from TickCount. Each method
 * that touches the port clears LastError_ first and sets it through Fail, which also returns
 * false, so the field describes the latest call.
 */
#include "platform/serialport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/datetime.h"

namespace platform {

namespace {

// Finds the termios constant for a numeric rate by linear search; a rate not in the table, such as
// 14400, gives false and leaves speed untouched.
bool SpeedFor(int baudRate, speed_t& speed) {
  struct TSpeed {
    int Rate;
    speed_t Code;
  };
  static const TSpeed kSpeeds[] = {
      {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
      {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
      {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
  for (const auto& s : kSpeeds) {
    if (s.Rate == baudRate) {
      speed = s.Code;
      return true;
    }
  }
  return false;
}

bool SizeFor(int dataBits, tcflag_t& size) {
  switch (dataBits) {
    case 5: size = CS5; return true;
    case 6: size = CS6; return true;
    case 7: size = CS7; return true;
    case 8: size = CS8; return true;
    default: return false;
  }
}

}  // namespace

bool IsDeviceLostError(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

bool TSerialPort::Fail(int error) {
  LastError_ = error;
  return false;
}

bool TSerialPort::Open(const std::string& path) {
  // Releases any earlier descriptor, including its exclusive mode, before a new one is opened.
  Close();
  LastError_ = 0;
  // Held in a local until every step has succeeded, so the member Fd stays empty after any failure
  // below.
  TFileDescriptor fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(errno);
  // A regular file or a pipe would pass open; the termios calls below need a terminal.
  if (!::isatty(fd.Get())) return Fail(ENOTTY);
  struct termios tio;
  if (::tcgetattr(fd.Get(), &tio) != 0) return Fail(errno);
  ::cfmakeraw(&tio);
  // Modem-control lines must neither hang a read nor end the session.
  tio.c_cflag |= CLOCAL | CREAD;
  // With VMIN 1 a read with nothing waiting fails with EAGAIN, so a read of
  // 0 bytes can only mean a hung-up line.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd.Get(), TCSANOW, &tio) != 0) return Fail(errno);
  // Taken last, so that no failure above leaves the terminal exclusive.
  if (::ioctl(fd.Get(), TIOCEXCL) != 0) return Fail(errno);
  Fd = std::move(fd);
  return true;
}

TSerialPort::~TSerialPort() {
  Close();
}

void TSerialPort::Close() {
  // The exclusive mode belongs to the terminal, not to our descriptor: left
  // set, it outlives the close while another process holds the line (the
  // other side of a pseudo-terminal), and the next opener that is not root is
  // refused with EBUSY.
  if (Fd) ::ioctl(Fd.Get(), TIOCNXCL);
  Fd.Reset();
}

bool SetLineSettings(struct termios& tio, int baudRate, int dataBits, char parity, int stopBits, bool softFlow,
                     bool hardFlow) {
  speed_t speed;
  tcflag_t size;
  // All three checks run before tio is touched, so a false return leaves it unchanged; for
  // example, 14400 baud or 9 data bits fail here.
  if (!SpeedFor(baudRate, speed) || !SizeFor(dataBits, size) || (stopBits != 1 && stopBits != 2)) return false;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  tio.c_cflag = (tio.c_cflag & ~CSIZE) | size;
  if (stopBits == 2)
    tio.c_cflag |= CSTOPB;
  else
    tio.c_cflag &= ~CSTOPB;
  // Each parity case first clears all three bits, so switching from mark to even drops the CMSPAR
  // and PARODD left from before.
  const tcflag_t parityBits = PARENB | PARODD | CMSPAR;
  switch (parity) {
    case 'N': case 'n': tio.c_cflag &= ~parityBits; break;
    case 'O': case 'o': tio.c_cflag = (tio.c_cflag & ~parityBits) | PARENB | PARODD; break;
    case 'E': case 'e': tio.c_cflag = (tio.c_cflag & ~parityBits) | PARENB; break;
    // With CMSPAR the parity bit is fixed: PARODD makes it 1 (mark), else 0 (space).
    case 'M': case 'm': tio.c_cflag = (tio.c_cflag & ~parityBits) | PARENB | CMSPAR | PARODD; break;
    case 'S': case 's': tio.c_cflag = (tio.c_cflag & ~parityBits) | PARENB | CMSPAR; break;
    default: break;
  }
  // Turning flow control off also clears IXANY, which turning it on leaves as it was.
  if (softFlow)
    tio.c_iflag |= IXON | IXOFF;
  else
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (hardFlow)
    tio.c_cflag |= CRTSCTS;
  else
    tio.c_cflag &= ~CRTSCTS;
  return true;
}

bool TSerialPort::Configure(int baudRate, int dataBits, char parity, int stopBits, bool softFlow,
                            bool hardFlow) {
  LastError_ = 0;
  if (!Fd) return Fail(EBADF);
  struct termios tio;
  if (::tcgetattr(Fd.Get(), &tio) != 0) return Fail(errno);
  if (!SetLineSettings(tio, baudRate, dataBits, parity, stopBits, softFlow, hardFlow)) return Fail(EINVAL);
  if (::tcsetattr(Fd.Get(), TCSANOW, &tio) != 0) return Fail(errno);
  return true;
}

bool TSerialPort::Purge() {
  LastError_ = 0;
  if (!Fd) return Fail(EBADF);
  if (::tcflush(Fd.Get(), TCIOFLUSH) != 0) return Fail(errno);
  return true;
}

bool TSerialPort::Send(std::string_view bytes, uint32_t timeoutMs) {
  LastError_ = 0;
  if (!Fd) return Fail(EBADF);
  // The deadline covers the whole send, not each write: with a 1000 ms timeout, a 600 ms stall
  // leaves 400 ms for the rest.
  const uint64_t deadline = TickCount() + timeoutMs;
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::write(Fd.Get(), bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // On the non-blocking descriptor, a full output buffer makes write fail with EAGAIN. That
    // case, EINTR and a write of 0 bytes all fall through to poll, which waits for room until the
    // deadline.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail(errno);
    uint64_t now = TickCount();
    if (now >= deadline) return Fail(ETIMEDOUT);
    struct pollfd p = {Fd.Get(), POLLOUT, 0};
    // The poll result is not inspected; the next write finds out whether room appeared.
    if (::poll(&p, 1, static_cast<int>(deadline - now)) < 0 && errno != EINTR) return Fail(errno);
  }
  return true;
}

std::string TSerialPort::Receive(size_t count, uint32_t timeoutMs) {
  std::string data;
  LastError_ = 0;
  if (!Fd) {
    Fail(EBADF);
    return data;
  }
  // Sized for count up front and trimmed to the bytes actually read, so a partial read returns
  // just what arrived, with LastError_ saying why.
  data.resize(count);
  const uint64_t deadline = TickCount() + timeoutMs;
  size_t got = 0;
  while (got < count) {
    ssize_t n = ::read(Fd.Get(), data.data() + got, count - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      // End of file on a terminal: the other side hung up.
      Fail(EIO);
      break;
    }
    if (errno != EAGAIN && errno != EINTR) {
      Fail(errno);
      break;
    }
    uint64_t now = TickCount();
    if (now >= deadline) {
      Fail(ETIMEDOUT);
      break;
    }
    struct pollfd p = {Fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline - now)) < 0 && errno != EINTR) {
      Fail(errno);
      break;
    }
  }
  data.resize(got);
  return data;
}

bool TSerialPort::WaitForInput(uint32_t timeoutMs) {
  LastError_ = 0;
  if (!Fd) return Fail(EBADF);
  struct pollfd p = {Fd.Get(), POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeoutMs));
  // An interrupted wait is reported as a timeout.
  if (n < 0) return Fail(errno == EINTR ? ETIMEDOUT : errno);
  if (n == 0) return Fail(ETIMEDOUT);
  if (p.revents & POLLNVAL) return Fail(EBADF);
  // A hung-up line also reports POLLIN, but a read would only fail.
  if (p.revents & (POLLHUP | POLLERR)) return Fail(EIO);
  return true;
}

int TSerialPort::BytesWaiting() {
  LastError_ = 0;
  // The comma expressions record the error and yield -1.
  if (!Fd) return Fail(EBADF), -1;
  int n = 0;
  if (::ioctl(Fd.Get(), FIONREAD, &n) != 0) return Fail(errno), -1;
  return n;
}

std::string TSerialPort::LastErrorText() const {
  if (LastError_ == 0) return "OK";
  char buffer[256];
  // This is the GNU strerror_r, whose returned pointer may be a static string instead of buffer.
  // The text is copied into the result string before buffer goes out of scope.
  return ::strerror_r(LastError_, buffer, sizeof buffer);
}

bool TSerialPort::DeviceLost() const { return IsDeviceLostError(LastError_); }

}  // namespace platform
