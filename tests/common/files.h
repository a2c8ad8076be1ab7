#pragma once
// Reading a file back whole in a test, and the code blocks of a Markdown file.

#include <string>
#include <vector>

// The file's bytes; "<missing>" when it cannot be read, so that a failed
// comparison says why.
std::string FileText(const std::string& path);

// The fenced code blocks of a Markdown text whose opening fence is "```" followed
// by info (for example "yaml"), in text order, without their fences.
std::vector<std::string> FencedBlocks(const std::string& markdown, const std::string& info);
