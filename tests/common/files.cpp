/*
 * Test file helpers: a mkdtemp folder under /tmp that is removed recursively on destruction, and a
 * whole-file read with a visible marker on failure. They also include symlinks planted at an
 * atomic write's temporary names, and a line scanner that pulls fenced Markdown blocks by their
 * info string.
 */
#include "common/files.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/folders.h"

TTempDir::TTempDir() {
  char folder[] = "/tmp/nvtestXXXXXX";
  // On failure path_ stays empty, so File yields paths under "/" and the destructor removes
  // nothing.
  if (mkdtemp(folder)) path_ = folder;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string FileText(const std::string& path) {
  std::string text;
  return platform::ReadFileText(path, text) ? text : "<missing>";
}

void PlantTemporaryLinks(const std::string& path, const std::string& target, int count) {
  const std::string prefix = path + ".tmp" + std::to_string(getpid()) + ".";
  // Failures, such as a name already taken, are ignored.
  for (int n = 0; n < count; ++n) (void)symlink(target.c_str(), (prefix + std::to_string(n)).c_str());
}

std::vector<std::string> FencedBlocks(const std::string& markdown, const std::string& info) {
  std::vector<std::string> blocks;
  std::string block;
  bool inside = false;
  bool wanted = false;
  size_t start = 0;
  while (start < markdown.size()) {
    size_t end = markdown.find('\n', start);
    if (end == std::string::npos) end = markdown.size();
    const std::string line = markdown.substr(start, end - start);
    start = end + 1;
    // Any line beginning with three backticks toggles inside, so a closing fence with trailing
    // text still closes. Only the opening fence's remainder is compared with info: "```yaml"
    // matches info "yaml", but "``` yaml" does not.
    if (line.rfind("```", 0) == 0) {
      if (inside) {
        if (wanted) blocks.push_back(block);
        block.clear();
      } else {
        wanted = line.substr(3) == info;
      }
      inside = !inside;
    } else if (inside) {
      // Each kept line gets a newline back, even a last line that had none; a block left unclosed
      // at the end of the text is dropped.
      block += line + "\n";
    }
  }
  return blocks;
}
