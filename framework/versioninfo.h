#pragma once
// The program version, read once at start-up from the version record that the
// build embeds in the executable.

#include <string>

// Empty until ReadAppVersion has run.
extern std::string AppVersion;

// Fills AppVersion from the running executable: the stored "FileVersion"
// text, "0.0.0.0" when it is empty or absent, "Error reading version" when the
// executable cannot be read.
void ReadAppVersion();
// The same for any executable file.
std::string ReadVersionFromFile(const std::string& path);
