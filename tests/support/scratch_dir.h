// A directory of the test's own for scratch files, made under the test
// temporary directory (TEST_TMPDIR, TMPDIR or /tmp) with a unique name and
// removed with everything in it when the object goes. Suites and whole test
// binaries run in parallel: a fixed file name in a shared directory would
// let them overwrite each other's files.
//
//   ScratchDir dir;
//   std::string capture = dir.File("capture.pcap");
#pragma once

#include <string>

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }  // empty when it could not be made
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
