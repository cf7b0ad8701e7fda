/*
 * Names a directory after the running test, lets mkdtemp make it unique, and deletes the tree in
 * the destructor only if the constructor made it.
 */
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

ScratchDir::ScratchDir() {
  std::string base = ::testing::TempDir();
  if (!base.empty() && base.back() == '/') base.pop_back();
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "scratch";
  // Parameterized test names hold slashes, which would point into subdirectories that mkdtemp does
  // not create: Suite/Case.Name/0 becomes Suite_Case.Name_0.
  for (char& c : name)
    if (c == '/') c = '_';
  std::string pattern = base + "/" + name + ".XXXXXX";
  // Fills in the X characters in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data())) {
    path_ = pattern;
    made_ = true;
  } else {
    ADD_FAILURE() << "cannot make a scratch directory like " << pattern;
    path_ = "/nonexistent";
  }
}

ScratchDir::~ScratchDir() {
  if (!made_) return;
  // Selects the overload that reports errors here instead of throwing from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::Write(const std::string& name, const std::string& text) const {
  std::string file = File(name);
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

std::string ScratchDir::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
