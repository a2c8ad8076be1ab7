#pragma once
// Reading a file back whole in a test.

#include <string>

// The file's bytes; "<missing>" when it cannot be read, so that a failed
// comparison says why.
std::string FileText(const std::string& path);
