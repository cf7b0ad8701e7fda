// A directory of the test's own for scratch files, made under the test
// temporary directory (TEST_TMPDIR, TMPDIR or /tmp) with a unique name and
// removed with everything in it when the object goes. Suites and whole test
// binaries run in parallel: a fixed file name in a shared directory would
// let them overwrite each other's files.
//
//   ScratchDir dir;
//   std::string capture = dir.File("capture.pcap");
//   dir.Write("seed.reg", text);
#pragma once

#include <string>

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // When it could not be made (a test failure), a path that does not exist.
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `text` into the file `name` in it; returns the file's path.
  std::string Write(const std::string& name, const std::string& text) const;
  // The contents of the file `name` in it; empty when there is none.
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
  bool made_ = false;
};
