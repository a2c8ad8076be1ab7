#pragma once
// Files that steer a service (its configuration, its token file) and its log
// are used only when no other local user can have put them there or can
// change them: a regular file of this user or of its folder's owner (who
// controls the folder anyway), with one name (a second name, a hard link made
// in a folder of someone else, would let that one write it or swap it), that
// neither its group nor others may write (a file's group may hold other
// accounts; the services never make a file group-writable), found in a folder
// that is not itself a symbolic link (a folder higher up may be one, as /opt
// often is). The files the services make pass: 0600 and 0640 files in 0750
// folders of their own user.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/exceptions.h"
#include "platform/filedescriptor.h"

namespace platform {

// A file that is not one to trust: its path and why ("it has 2 links").
// Its message is Text("File").
class EUntrustedFile : public Exception {
 public:
  EUntrustedFile(const std::string& path, const std::string& reason);
  const char* ClassName() const override { return "EUntrustedFile"; }
  const std::string& Path() const { return path_; }
  const std::string& Reason() const { return reason_; }
  // Names the file as what it is for ("Token file") and says why:
  // Token file "<path>" is not one to trust (<reason>)
  std::string Text(const std::string& kind) const;

 private:
  std::string path_;
  std::string reason_;
};

// The mode bits a file to trust must not have: group and others' write.
constexpr mode_t kUntrustedModeBits = S_IWGRP | S_IWOTH;

// Why the file, as fstat describes it, is not one to trust in the folder
// described by folder; "" when it is. forbidden: the mode bits it must not
// have (0 tests the kind, the owner and the links alone).
std::string DistrustReason(const struct stat& file, const struct stat& folder,
                           mode_t forbidden = kUntrustedModeBits);

// The folder that holds path, opened only to reach its files (O_PATH), and
// never when it is itself a symbolic link; folder receives its fstat. An
// empty owner when it cannot be opened, with reason saying why and errno set
// (ELOOP for a folder that is a link).
TFileDescriptor OpenFolderOf(const std::string& path, struct stat& folder, std::string& reason);

// Reads a whole existing file when it is one to trust. Raises EUntrustedFile
// when it is not, and EOSError ("Cannot open file \"<path>\". <error>") when
// it cannot be opened or read.
std::string ReadTrustedFile(const std::string& path);
// Raises EUntrustedFile when a file at path is not one to trust, opening
// nothing: a file this user may not even read is told for what it is. A file
// that cannot be reached (missing, its folder not searchable) raises nothing:
// whoever reads it finds that out.
void CheckTrustedFile(const std::string& path);

}  // namespace platform
