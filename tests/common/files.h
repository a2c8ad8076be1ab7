#pragma once
// A temporary folder for a test, reading a file back whole, and the code
// blocks of a Markdown file.

#include <string>
#include <vector>

// A fresh temporary folder, removed with its content on destruction.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The file's bytes; "<missing>" when it cannot be read, so that a failed
// comparison says why.
std::string FileText(const std::string& path);

// Plants "<path>.tmp<PID>.<n>" for n from 0 to count-1, as links to target:
// the names this process would first choose for the temporary file of an
// atomic write of path.
void PlantTemporaryLinks(const std::string& path, const std::string& target, int count = 2048);

// The fenced code blocks of a Markdown text whose opening fence is "```" followed
// by info (for example "yaml"), in text order, without their fences.
std::vector<std::string> FencedBlocks(const std::string& markdown, const std::string& info);
