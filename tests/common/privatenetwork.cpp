/*
 * Gives a test body a network namespace of its own. A fresh thread unshares into the namespace and
 * brings lo up through interface ioctls on a UDP control socket. It then adds each requested
 * address as a /32 alias, lo:1, lo:2 and so on, and runs the body there. The caller's thread never
 * changes namespace, because all of this happens on the runner thread, which is joined before
 * returning. Any failure stops at that step and reports it together with strerror of errno.
 */
#include "common/privatenetwork.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/filedescriptor.h"

namespace {

// Sets error to what failed and the system's reason; false.
bool Failed(std::string& error, const std::string& what) {
  error = what + ": " + std::strerror(errno);
  return false;
}

// The request is zeroed, so the name stays terminated.
void SetInterfaceName(ifreq& request, const std::string& name) {
  // At most IFNAMSIZ-1 bytes are copied, so a longer name is cut short.
  name.copy(request.ifr_name, IFNAMSIZ - 1);
}

bool SetUp(int control, const std::string& interfaceName, std::string& error) {
  ifreq request{};
  SetInterfaceName(request, interfaceName);
  if (ioctl(control, SIOCGIFFLAGS, &request) != 0) return Failed(error, "reading the flags of " + interfaceName);
  // The flags just read are kept and only IFF_UP is added.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(control, SIOCSIFFLAGS, &request) != 0) return Failed(error, "bringing up " + interfaceName);
  return true;
}

// An alias "lo:N" holds one more address on the loopback interface.
bool AddAddress(int control, int number, const std::string& address, std::string& error) {
  const std::string alias = "lo:" + std::to_string(number);
  auto setAddress = [&](unsigned long operation, const std::string& text) {
    ifreq request{};
    SetInterfaceName(request, alias);
    sockaddr_in value{};
    value.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &value.sin_addr) != 1) {
      // inet_pton does not set errno for bad text, so EINVAL gives Failed a reason to report.
      errno = EINVAL;
      return false;
    }
    std::memcpy(&request.ifr_addr, &value, sizeof value);
    return ioctl(control, operation, &request) == 0;
  };
  if (!setAddress(SIOCSIFADDR, address)) return Failed(error, "adding " + address);
  // The all-ones mask makes each alias cover only its own address.
  if (!setAddress(SIOCSIFNETMASK, "255.255.255.255")) return Failed(error, "setting the netmask of " + address);
  return SetUp(control, alias, error);
}

bool EnterPrivateNetwork(const std::vector<std::string>& addresses, std::string& error) {
  // Only this thread moves; the threads it starts later follow it.
  if (unshare(CLONE_NEWNET) != 0) return Failed(error, "cannot make a network namespace");
  platform::TFileDescriptor control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control) return Failed(error, "socket");
  if (!SetUp(control.Get(), "lo", error)) return false;
  // Alias numbers start at 1; for example, two addresses give lo:1 and lo:2.
  for (size_t i = 0; i < addresses.size(); ++i)
    if (!AddAddress(control.Get(), static_cast<int>(i) + 1, addresses[i], error)) return false;
  return true;
}

}  // namespace

bool RunInPrivateNetwork(const std::vector<std::string>& addresses, const std::function<void()>& body,
                         std::string& error) {
  bool entered = false;
  std::thread runner([&] {
    // error is written on the runner thread and read by the caller only after join.
    entered = EnterPrivateNetwork(addresses, error);
    if (entered) body();
  });
  runner.join();
  return entered;
}
