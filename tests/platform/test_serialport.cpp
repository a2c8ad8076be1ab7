/*
 * Tests TSerialPort and SetLineSettings against a pseudo-terminal whose master side plays the
 * device. SetLineSettings maps baud, data bits, parity letter, stop bits and flow flags onto
 * termios. Configure applies those settings to an open port, and the test reads the slave's
 * settings back. Further tests cover refused settings, exact sends, timed receives, purge, hang-up
 * as device loss, and errno on failed opens.
 */
#include "platform/serialport.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/pty.h"
#include "common/wait.h"
#include "platform/filedescriptor.h"

namespace {

// The pseudo-terminal with the device's side of the exchange.
struct TPty : TPseudoTerminal {
  // Reads the settings the terminal holds on its slave side; a failed tcgetattr leaves every field
  // zero.
  termios Settings() const {
    termios tio{};
    tcgetattr(Slave.Get(), &tio);
    return tio;
  }
  // Collects up to count bytes from the master. It gives up after two seconds with nothing
  // readable, or when a read ends or fails, so a short result means less was sent.
  std::string ReadMaster(size_t count) {
    std::string data;
    while (data.size() < count) {
      pollfd p = {Master.Get(), POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      char buffer[256];
      ssize_t n = read(Master.Get(), buffer, std::min(sizeof buffer, count - data.size()));
      if (n <= 0) break;
      data.append(buffer, n);
    }
    return data;
  }
  void WriteMaster(const std::string& data) { ASSERT_EQ(write(Master.Get(), data.data(), data.size()), (ssize_t)data.size()); }
};

struct TSettingsCase {
  const char* Name;
  int Baud, Bits;
  char Parity;
  int StopBits;
  bool Soft, Hard;
  speed_t Speed;
  tcflag_t Size, ParityFlags;
};

class SerialSettings : public testing::TestWithParam<TSettingsCase> {};

void ExpectSettings(const termios& tio, const TSettingsCase& c, tcflag_t parityMask, tcflag_t sizeMask) {
  EXPECT_EQ(cfgetispeed(&tio), c.Speed);
  EXPECT_EQ(cfgetospeed(&tio), c.Speed);
  // The masks let one helper serve both checks: the pseudo-terminal pass gives a zero size mask
  // and drops PARENB from the parity mask, since those bits are not kept there.
  EXPECT_EQ(tio.c_cflag & sizeMask, c.Size & sizeMask);
  EXPECT_EQ(tio.c_cflag & parityMask, c.ParityFlags & parityMask);
  EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.StopBits == 2);
  EXPECT_EQ((tio.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.Soft);
  EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.Hard);
}

TEST_P(SerialSettings, ReachThePort) {
  const auto& c = GetParam();
  // The whole of each setting, as it would reach a real port.
  termios computed{};
  // Every bit the call might need to clear starts out set. This shows that SetLineSettings removes
  // stale flags rather than only adding new ones; in the None case all of them must go.
  computed.c_cflag = CS5 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  computed.c_iflag = IXON | IXOFF;
  ASSERT_TRUE(platform::SetLineSettings(computed, c.Baud, c.Bits, c.Parity, c.StopBits, c.Soft, c.Hard));
  ExpectSettings(computed, c, PARENB | PARODD | CMSPAR, CSIZE);

  // Through a pseudo-terminal, which keeps all but the size and the parity enable.
  TPty pty;
  ASSERT_FALSE(pty.Path.empty());
  platform::TSerialPort port;
  ASSERT_TRUE(port.Open(pty.Path)) << port.LastErrorText();
  ASSERT_TRUE(port.Configure(c.Baud, c.Bits, c.Parity, c.StopBits, c.Soft, c.Hard)) << port.LastErrorText();
  termios tio = pty.Settings();
  ExpectSettings(tio, c, PARODD | CMSPAR, 0);
  // Raw mode: no echo, no line editing, modem lines ignored.
  EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
}

// Parity letters come in both cases. Mark parity is PARENB, PARODD and CMSPAR together; space
// parity is PARENB and CMSPAR without PARODD.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialSettings,
    testing::Values(TSettingsCase{"None", 9600, 8, 'N', 1, false, false, B9600, CS8, 0},
                    TSettingsCase{"Odd", 19200, 7, 'O', 1, false, false, B19200, CS7, PARENB | PARODD},
                    TSettingsCase{"Even", 4800, 7, 'e', 2, false, false, B4800, CS7, PARENB},
                    TSettingsCase{"Mark", 115200, 8, 'M', 2, true, false, B115200, CS8, PARENB | PARODD | CMSPAR},
                    TSettingsCase{"Space", 2400, 6, 's', 1, false, true, B2400, CS6, PARENB | CMSPAR},
                    TSettingsCase{"SoftAndHard", 57600, 5, 'n', 2, true, true, B57600, CS5, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SerialPort, RefusedSettingsChangeNothingAndAnUnknownParityKeepsThePortsParity) {
  TPty pty;
  platform::TSerialPort port;
  ASSERT_TRUE(port.Open(pty.Path));
  ASSERT_TRUE(port.Configure(19200, 7, 'O', 2, false, false));
  struct {
    int Baud, Bits, StopBits;
  } refused[] = {{12345, 8, 1}, {9600, 9, 1}, {9600, 8, 0}, {9600, 8, 3}};
  for (const auto& r : refused) {
    EXPECT_FALSE(port.Configure(r.Baud, r.Bits, 'N', r.StopBits, false, false));
    EXPECT_EQ(port.LastError(), EINVAL);
    termios tio = pty.Settings();
    // The port must still carry the earlier 19200 baud, odd parity and two stop bits, so a refused
    // call writes nothing.
    EXPECT_EQ(cfgetospeed(&tio), (speed_t)B19200);
    EXPECT_EQ(tio.c_cflag & (PARODD | CSTOPB), (tcflag_t)(PARODD | CSTOPB));
  }
  termios tio{};
  tio.c_cflag = CS7 | PARENB | PARODD;
  // An unknown parity letter is accepted: the size changes to CS8, and every parity bit stays as
  // it was.
  ASSERT_TRUE(platform::SetLineSettings(tio, 9600, 8, 'X', 1, false, false));
  EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR), (tcflag_t)(CS8 | PARENB | PARODD));
}

TEST(SerialPort, SendsAndReceivesExactlyWithinTheTime) {
  TPty pty;
  platform::TSerialPort port;
  ASSERT_TRUE(port.Open(pty.Path));
  ASSERT_TRUE(port.Configure(9600, 8, 'N', 1, false, false));
  ASSERT_TRUE(port.Send(std::string("\x00\x00\x03", 3)));
  EXPECT_EQ(pty.ReadMaster(3), std::string("\x00\x00\x03", 3));

  EXPECT_FALSE(port.WaitForInput(20));
  EXPECT_EQ(port.LastError(), ETIMEDOUT);
  pty.WriteMaster("abcdef");
  EXPECT_TRUE(port.WaitForInput(2000));
  // The rest may still be on its way through the terminal layer.
  WaitUntil([&] { return port.BytesWaiting() >= 6; }, 1000);
  EXPECT_EQ(port.BytesWaiting(), 6);
  EXPECT_EQ(port.Receive(4, 500), "abcd");
  // Only two bytes remain, so the call waits out the 100 ms, returns them and records ETIMEDOUT.
  EXPECT_EQ(port.Receive(4, 100), "ef");  // short: the time ran out
  EXPECT_EQ(port.LastError(), ETIMEDOUT);
  EXPECT_FALSE(port.DeviceLost());

  pty.WriteMaster("stale");
  WaitUntil([&] { return port.BytesWaiting() >= 5; }, 1000);
  ASSERT_TRUE(port.Purge());
  EXPECT_EQ(port.BytesWaiting(), 0);
  EXPECT_EQ(port.Receive(1, 50), "");
}

TEST(SerialPort, AHungUpOtherSideIsADeviceLoss) {
  TPty pty;
  platform::TSerialPort port;
  ASSERT_TRUE(port.Open(pty.Path));
  // Closing the master hangs up the terminal, and the port must report this as device loss from
  // wait, receive and send alike.
  pty.Master.Reset();
  EXPECT_FALSE(port.WaitForInput(1000));
  EXPECT_TRUE(port.DeviceLost()) << port.LastErrorText();
  EXPECT_EQ(port.Receive(1, 1000), "");
  EXPECT_TRUE(port.DeviceLost()) << port.LastErrorText();
  EXPECT_FALSE(port.Send("x"));
  EXPECT_TRUE(port.DeviceLost()) << port.LastErrorText();
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(port.Send("x"));
  EXPECT_EQ(port.LastError(), EBADF);
}

TEST(SerialPort, OpenFailuresCarryTheirReason) {
  platform::TSerialPort port;
  EXPECT_FALSE(port.Open("/nonexistent/ttyS9"));
  EXPECT_EQ(port.LastError(), ENOENT);
  EXPECT_EQ(port.LastErrorText(), "No such file or directory");
  char name[] = "/tmp/serialport_XXXXXX";
  platform::TFileDescriptor file(mkstemp(name));
  EXPECT_FALSE(port.Open(name));
  // A regular file opens but is not a terminal, so Open fails with ENOTTY and leaves the port
  // closed.
  EXPECT_EQ(port.LastError(), ENOTTY);
  EXPECT_FALSE(port.IsOpen());
  unlink(name);
}

}  // namespace
