#pragma once
// The identity of the platform the service was built for: checked against an
// upgrade upload and shown in the status document.

#include <string>

#include "platform/json.h"

// "linux-x86_64": the operating system, "-" and the architecture.
std::string PlatformString();
// {"os":"linux","arch":"x86_64"}
platform::TJsonValue PlatformJSON();
