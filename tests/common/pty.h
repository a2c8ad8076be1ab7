#pragma once
// A pseudo-terminal pair for the tests that play a serial device: the code
// under test opens the slave side by its path, the test plays the device on
// the master and reads the line settings back through its own slave
// descriptor (both share one terminal).

#include <string>

#include "platform/filedescriptor.h"

struct TPseudoTerminal {
  // Throws std::runtime_error when no pseudo-terminal can be had.
  TPseudoTerminal();

  platform::TFileDescriptor Master, Slave;
  std::string Path;  // the slave side's device path
};
