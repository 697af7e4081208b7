// The run time's binary streams take the spellings of its text files, and whole-file replacement
// writes through a symbolic link to the file it names.
#include <gtest/gtest.h>
#include <unistd.h>

#include "drive_fixture.h"
#include "platform/rtl/file_stream.h"
#include "platform/rtl/text_file.h"
#include "platform/win32/files.h"

namespace win32_test {
namespace {

using rtl::FileStream;
using testing_support::names_in;
using testing_support::read_bytes;
using testing_support::write_bytes;

using FilesTest = DriveTest;

TEST_F(FilesTest, BinaryStreamsTakeTheTextFilesSpellings) {
  fs::create_directories(here() / "users");
  struct Case {
    std::string name;  // as the program spells it
    fs::path file;     // the file it must reach
  } cases[] = {
      {"users\\users_admin.lst", here() / "users" / "users_admin.lst"},
      {"users/stats_admin.log", here() / "users" / "stats_admin.log"},
      {"users\\out_e", here() / "users" / "out_e"},
      {"temp.lst", here() / "temp.lst"},
      {(here() / "users" / "abs").string(), here() / "users" / "abs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FileStream out(c.name, FileStream::Mode::create);
      out.write("bin", 3);
      out.close();
    }
    EXPECT_EQ(read_bytes(c.file), "bin");
    // The text files find the same file under the same name.
    EXPECT_TRUE(rtl::file_exists(c.name));
    FileStream in(c.name, FileStream::Mode::open_read);
    char got[3];
    in.read_buffer(got, 3);
    EXPECT_EQ(std::string(got, 3), "bin");
  }
  // No name holds a backslash: every spelling found its folder.
  EXPECT_EQ(names_in(here()), (std::set<std::string>{"floppy", "temp.lst", "users"}));
  EXPECT_EQ(names_in(here() / "users"),
            (std::set<std::string>{"abs", "out_e", "stats_admin.log", "users_admin.lst"}));
  // A missing folder is the text files' "Invalid filename" too.
  EXPECT_EQ(io_code_of([] { FileStream s("nowhere\\x", FileStream::Mode::open_read); }), 3);
  EXPECT_EQ(io_code_of([] { FileStream s("nowhere\\x", FileStream::Mode::create); }), 3);
}

TEST_F(FilesTest, AnAbsolutePathIsUsedAsItIs) {
  // On this machine a backslash is part of a name.
  const std::string name = (here() / "a\\b").string();
  {
    FileStream out(name, FileStream::Mode::create);
    out.write("x", 1);
  }
  EXPECT_EQ(names_in(here()), (std::set<std::string>{"a\\b", "floppy"}));
  rtl::TextWriter(name, rtl::TextWriter::Mode::append).write_line("y");
  EXPECT_EQ(read_bytes(here() / "a\\b"), "xy\r\n");
}

// The ways a whole file is replaced: win32::replace_file (in-place encryption) and the run time's
// FileReplacement (users.lst, keys.lst, the copies and the report).
enum class Way { replace_file, replacement };

void replace(Way way, const std::string& target, const std::string& content) {
  if (way == Way::replace_file) {
    write_bytes("temp.lst", content);
    win32::replace_file("temp.lst", target);
  } else {
    rtl::FileReplacement r(target, rtl::FileReplacement::Existing::required);
    r.write_line(content);
    r.commit();
  }
}

std::string written(Way way, const std::string& content) {
  return way == Way::replace_file ? content : content + "\r\n";
}

TEST_F(FilesTest, ReplacingThroughALinkWritesTheFileItNames) {
  fs::create_directories(here() / "users");
  fs::create_directories(here() / "store" / "deep");
  struct Case {
    const char* what;
    std::string link_target;  // the link users/users.lst points here
    fs::path real;            // the file that must get the new content
  } cases[] = {
      {"absolute", (here() / "store" / "users.lst").string(), here() / "store" / "users.lst"},
      {"relative", "../store/deep/users.lst", here() / "store" / "deep" / "users.lst"},
      {"a link to a link", "../store/next", here() / "store" / "users.lst"},
  };
  fs::create_symlink("users.lst", here() / "store" / "next");
  for (Way way : {Way::replace_file, Way::replacement}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (way == Way::replace_file ? " replace_file" : " replacement"));
      write_bytes(c.real, "old");
      fs::permissions(c.real, fs::perms::owner_read | fs::perms::owner_write);
      fs::remove(here() / "users" / "users.lst");
      fs::create_symlink(c.link_target, here() / "users" / "users.lst");
      replace(way, "users\\users.lst", "new");
      EXPECT_TRUE(fs::is_symlink(here() / "users" / "users.lst"));
      EXPECT_EQ(fs::read_symlink(here() / "users" / "users.lst"), c.link_target);
      EXPECT_EQ(read_bytes(c.real), written(way, "new"));
      EXPECT_EQ(fs::status(c.real).permissions(), fs::perms::owner_read | fs::perms::owner_write);
      // Nothing left behind in either folder.
      EXPECT_EQ(names_in(here() / "users"), std::set<std::string>{"users.lst"});
      EXPECT_FALSE(fs::exists(here() / "temp.lst"));
      for (const auto& n : names_in(c.real.parent_path()))
        EXPECT_EQ(n.find(".replace"), std::string::npos) << n;
    }
  }
}

TEST_F(FilesTest, ADanglingLinkAndALinkLoop) {
  fs::create_directories(here() / "store");
  fs::create_symlink("../store/gone.lst", here() / "store" / "dangling");  // names a missing file
  fs::create_symlink("../nowhere/x.lst", here() / "store" / "lost");       // in a missing folder
  fs::create_symlink("loop2", here() / "store" / "loop1");
  fs::create_symlink("loop1", here() / "store" / "loop2");

  // The run time's replacement needs the file to exist: the link's file is missing.
  EXPECT_EQ(io_code_of([] { replace(Way::replacement, "store/dangling", "x"); }), 2);
  EXPECT_FALSE(fs::exists(here() / "store" / "gone.lst"));
  EXPECT_TRUE(fs::is_symlink(here() / "store" / "dangling"));

  // replace_file puts the file where the link points, and the link stays.
  replace(Way::replace_file, "store/dangling", "made");
  EXPECT_TRUE(fs::is_symlink(here() / "store" / "dangling"));
  EXPECT_EQ(read_bytes(here() / "store" / "gone.lst"), "made");
  EXPECT_EQ(read_bytes(here() / "store" / "dangling"), "made");

  // A link into a missing folder, and a loop: an error, and nothing changes.
  struct Case {
    const char* target;
    int code;
  } cases[] = {{"store/lost", 3}, {"store/loop1", 3}};
  for (Way way : {Way::replace_file, Way::replacement}) {
    for (const auto& c : cases) {
      EXPECT_EQ(io_code_of([&] { replace(way, c.target, "x"); }), c.code) << c.target;
      EXPECT_TRUE(fs::is_symlink(here() / c.target)) << c.target;
    }
  }
  EXPECT_EQ(names_in(here() / "store"),
            (std::set<std::string>{"dangling", "gone.lst", "lost", "loop1", "loop2"}));
  fs::remove(here() / "temp.lst");
}

TEST_F(FilesTest, ReplacingAcrossFileSystemsMovesTheContentIntoTheTargetsFolder) {
  // The scratch file on a memory file system, the file itself here.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  const testing_support::TempDir shm(testing_support::TempDir::Enter::no, "acs-win32", "/dev/shm");
  const std::string scratch = (shm.path() / "temp.lst").string();
  write_bytes(scratch, "new");
  write_bytes(here() / "users.lst", "old");
  fs::create_symlink("users.lst", here() / "link");
  win32::replace_file(scratch, "link");
  EXPECT_EQ(read_bytes(here() / "users.lst"), "new");
  EXPECT_TRUE(fs::is_symlink(here() / "link"));
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_EQ(names_in(here()), (std::set<std::string>{"floppy", "link", "users.lst"}));
}

}  // namespace
}  // namespace win32_test
