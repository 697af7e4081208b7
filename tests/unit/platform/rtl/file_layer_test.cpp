/*
 * Checks the file layer against a real folder: opening, writing and reading through FileStream,
 * and replacing or deleting files by path. Failures arrive as a RuntimeError whose io_code is a
 * Windows error number, which the tests collect through one helper and compare. Each test gets a
 * temporary folder of its own with an empty subfolder in it, and paths are built from that folder
 * because the working directory is not changed. After a failed call the tests also look at the
 * disk, to see that nothing was made, lost or altered.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/rtl/error.h"
#include "platform/rtl/file_stream.h"
#include "platform/win32/files.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using rtl::FileStream;

namespace {

using testing_support::read_file;
using testing_support::write_file;

// Runs the action and returns the code of the RuntimeError it throws, or 0 when it throws nothing.
// An error without a file code would give 0 as well, and an exception of another type passes
// through and fails the test.
template <class F>
int io_code_of(F f) {
  try {
    f();
  } catch (const rtl::RuntimeError& e) {
    return e.io_code();
  }
  return 0;
}

class FileLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<testing_support::TempDir>(testing_support::TempDir::Enter::no, "acs-files");
    dir_ = folder_->path();
    fs::create_directory(dir_ / "folder");
  }
  void TearDown() override { folder_.reset(); }
  std::string at(const char* name) const { return (dir_ / name).string(); }

  std::unique_ptr<testing_support::TempDir> folder_;
  fs::path dir_;
};

// A missing last part gives 2, a missing or unusable folder on the way gives 3, and a folder where
// a file is wanted gives 5. In file/inside a plain file stands where a folder should be, which
// counts as 3.
TEST_F(FileLayer, OpenErrors) {
  write_file(dir_ / "file", "x");
  const struct {
    const char* path;
    FileStream::Mode mode;
    int code;
  } table[] = {
      {"absent", FileStream::Mode::open_read, 2}, {"no_folder/file", FileStream::Mode::open_read, 3},
      {"folder", FileStream::Mode::open_read, 5}, {"no_folder/file", FileStream::Mode::create, 3},
      {"folder", FileStream::Mode::create, 5},    {"file/inside", FileStream::Mode::create, 3},
  };
  for (const auto& c : table) {
    EXPECT_EQ(io_code_of([&] { FileStream s(at(c.path), c.mode); }), c.code) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(FileLayer, WriteThenRead) {
  // The old content is longer than the new, so a file that was not emptied would show in the size.
  write_file(dir_ / "data", std::string(5000, 'z'));
  {
    FileStream out(at("data"), FileStream::Mode::create);  // an existing file is emptied
    EXPECT_EQ(out.size(), 0);
    out.write("0123456789", 10);
    EXPECT_EQ(out.size(), 10);
    out.flush();
    out.close();
  }
  FileStream in(at("data"), FileStream::Mode::open_read);
  EXPECT_EQ(in.size(), 10);
  char buf[16] = {};
  EXPECT_EQ(in.read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(in.read(buf, 16), 6u);  // short only at the end of the file
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_EQ(in.read(buf, 16), 0u);
  // Where read returns a short count at the end of the file, read_buffer insists on the full count
  // and raises code 100.
  EXPECT_EQ(io_code_of([&] { in.read_buffer(buf, 1); }), 100);
}

// A private scratch file is its owner's alone, also when a file of that name was there before with
// wider permissions.
TEST_F(FileLayer, PrivateCreateIsOwnerOnly) {
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  for (bool existed : {false, true}) {
    if (existed) {
      write_file(dir_ / "scratch", "left over");
      fs::permissions(dir_ / "scratch", fs::perms::all);
    }
    FileStream out(at("scratch"), FileStream::Mode::create_private);
    EXPECT_EQ(out.size(), 0) << existed;
    // The mode is read while the stream is still open, so narrowing the permissions only on close
    // would not pass.
    EXPECT_EQ(fs::status(dir_ / "scratch").permissions(), owner_only) << existed;
    out.close();
    fs::remove(dir_ / "scratch");
  }
}

TEST_F(FileLayer, ReplaceFileTakesThePlaceAndPermissionsOfTheTarget) {
  write_file(dir_ / "new", "new content");
  write_file(dir_ / "folder" / "old", "old content");
  fs::permissions(dir_ / "folder" / "old", fs::perms::owner_read | fs::perms::owner_write);
  // The new file is deliberately wider than the one it replaces, so keeping its own permissions
  // would show.
  fs::permissions(dir_ / "new", fs::perms::all);
  win32::replace_file(at("new"), at("folder/old"));
  EXPECT_EQ(read_file(dir_ / "folder" / "old"), "new content");
  EXPECT_EQ(fs::status(dir_ / "folder" / "old").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir_ / "new"));
}

// A missing source leaves the target's content as it was, and a target that is a folder leaves
// both the source and the folder in place.
TEST_F(FileLayer, FailedReplaceChangesNothing) {
  write_file(dir_ / "old", "old content");
  EXPECT_EQ(io_code_of([&] { win32::replace_file(at("absent"), at("old")); }), 2);
  EXPECT_EQ(read_file(dir_ / "old"), "old content");

  write_file(dir_ / "new", "new content");
  EXPECT_EQ(io_code_of([&] { win32::replace_file(at("new"), at("folder")); }), 5);
  EXPECT_EQ(read_file(dir_ / "new"), "new content");
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

TEST_F(FileLayer, DeleteFile) {
  write_file(dir_ / "gone", "x");
  win32::delete_file(at("gone"));
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  EXPECT_EQ(io_code_of([&] { win32::delete_file(at("gone")); }), 2);
  // Only a failure is required here, not a particular code; what matters is that the folder is
  // still there.
  EXPECT_NE(io_code_of([&] { win32::delete_file(at("folder")); }), 0);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

}  // namespace
