/*
 * Opens a pseudo-terminal pair with default settings, hands both descriptors to owning wrappers
 * and keeps the slave's device name.
 */
#include "common/pty.h"

#include <pty.h>

#include <stdexcept>

TPseudoTerminal::TPseudoTerminal() {
  int master = -1, slave = -1;
  char name[128];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  Master.Reset(master);
  Slave.Reset(slave);
  Path = name;
}
