// The file system beneath drive A: on a real temporary backing folder, without FUSE.
#include "acsifs/backing/backing_fs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include <cerrno>
#include <cstddef>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "acsifs/backing/ifs_errors.h"
#include "common/share_ioctl.h"
#include "platform/text/text.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace acs::ifs;

namespace {

// Each test has two ways into one temporary folder: fs_ goes through the drive with its rules for
// names, while root_ and plain file calls go beneath it. Tests set up on one side and check on the
// other, so a result is what lies on disk and not just what the drive reports about itself.
class BackingFsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test's body, which is why the tests use
  // fs_ without checking it for null.
  void SetUp() override { ASSERT_EQ(BackingFs::create(root_, fs_), err::ok); }
  // TearDown runs before the members are destroyed, so the drive is let go while dir_ still holds
  // its folder.
  void TearDown() override { fs_.reset(); }
  // Goes around the drive, so rel must be spelled exactly as on disk. An existing file is
  // truncated in place and keeps its extended attributes; the temporary stream closes at the end
  // of the statement, so the text can be read from there on.
  void write_file(const std::string& rel, const std::string& text) {
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
  }
  // A file that is missing reads as an empty string, the same as an empty file, so a comparison
  // with "" alone does not show that the file exists.
  std::string read_file(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string xattr(const std::string& rel) {
    char b[512];
    ssize_t n = getxattr((root_ + "/" + rel).c_str(), "user.DOSATTRIB", b, sizeof b);
    return n < 0 ? std::string("<none>") : std::string(b, static_cast<std::size_t>(n));
  }
  // The checks do not stop the test: on an unexpected error the caller still gets o back, perhaps
  // without a file in it. The 0 passed on is the attribute argument for a newly made file. The
  // path must not be empty, since its last name goes into the failure message.
  BackingFs::Opened open(const Path& p, int access, std::uint32_t share, std::uint16_t action,
                         IfsError expect = err::ok) {
    BackingFs::Opened o;
    EXPECT_EQ(fs_->open(p, access, share, action, 0, o), expect) << p.back();
    return o;
  }
  // Runs a find to its end. find_open already hands out the first entry in e, so the loop stores
  // before it asks for the next one; a find that matches nothing still has to give a handle. The
  // set drops the order, so tests do not depend on how the folder is enumerated.
  std::set<std::string> find(const Path& dir, const std::string& pattern, std::uint8_t attr,
                             bool names_only = false) {
    std::unique_ptr<FindHandle> h;
    FindEntry e;
    std::set<std::string> names;
    IfsError r = fs_->find_open(dir, pattern, attr, h, e, names_only);
    EXPECT_TRUE(h != nullptr);
    while (r == err::ok) {
      names.insert(e.name);
      r = fs_->find_next(*h, e);
    }
    // Any error ends the loop, so this tells a find that ran out from one that broke off halfway
    // with a partial set.
    EXPECT_EQ(r, err::no_more_files);
    return names;
  }

  // The order of these members counts: root_ is initialised from dir_, and destruction runs
  // backwards, so the folder's owner is the last of the three to go.
  testing_support::TempDir dir_{testing_support::TempDir::Enter::no, "acs-backing"};
  std::string root_ = dir_.path().string();
  std::unique_ptr<BackingFs> fs_;
};

TEST_F(BackingFsTest, NamesAreFoundWithoutRegardToCaseAndKeepTheirSpelling) {
  fs::create_directory(root_ + "/Home");
  write_file("Home/Report.Txt", "data");
  FileInfo i;
  for (const Path& p : {Path{"HOME", "REPORT.TXT"}, Path{"home", "report.txt"}, Path{"hOmE", "RePoRt.tXt"}}) {
    ASSERT_EQ(fs_->get_info(p, i), err::ok) << p[0] << "\\" << p[1];
    // Four bytes is the length of "data": the lookup reached this very file and not merely some
    // entry.
    EXPECT_EQ(i.size, 4u);
    EXPECT_FALSE(i.is_dir());
  }
  // Only a to z fold: a Cyrillic name in another case is another name.
  write_file("Home/\xd1\x84.txt", "x");                                        // "ф.txt"
  // The two letters differ in their bytes (D1 84 and D0 A4), and folding does not bring them
  // together. The next check uses the same upper-case extension with the right letter and
  // succeeds, so the miss comes from the letter and not from ".TXT".
  EXPECT_EQ(fs_->get_info({"HOME", "\xd0\xa4.TXT"}, i), err::file_not_found);  // "Ф.TXT"
  EXPECT_EQ(fs_->get_info({"HOME", "\xd1\x84.TXT"}, i), err::ok);

  // Creating through another case opens the existing file instead of making a second one.
  auto o = open({"HOME", "REPORT.TXT"}, access_read_write, share_deny_none,
                action_open_existing | action_create_new);
  // Both action bits were given; when a name matches in another case the open-existing one
  // decides, and created reports that nothing was made.
  EXPECT_FALSE(o.created);
  // Passing true ends the handle itself. The lock test passes false with an owner number, which
  // gives up that owner's locks and leaves the handle usable.
  fs_->close(*o.file, true, 0);
  // A new name keeps the caller's spelling on disk.
  auto n = open({"home", "New File.md"}, access_write, share_deny_none, action_create_new);
  EXPECT_TRUE(n.created);
  fs_->close(*n.file, true, 0);
  EXPECT_TRUE(fs::exists(root_ + "/Home/New File.md"));
  EXPECT_EQ(fs_->get_info({"HOME", "NEW FILE.MD"}, i), err::ok);
  // The error tells where the path broke: a folder missing on the way is path_not_found, a missing
  // last name is file_not_found. Several tests below rely on this difference to show which part of
  // a path is gone.
  EXPECT_EQ(fs_->get_info({"NOPE", "X"}, i), err::path_not_found);
  EXPECT_EQ(fs_->get_info({"HOME", "NOPE"}, i), err::file_not_found);
}

// Counts the folders whose names the drive keeps, before and after each round. Entries left behind
// for the four folders of a round would add up to 80 over 20 rounds, far past the limit checked.
TEST_F(BackingFsTest, ARemovedTreeLeavesNoNamesBehind) {
  // The cycle of an untar, a find and an rm -r, many times: what is kept of the folders' names
  // comes back to where it was after every removal.
  const std::size_t before = fs_->folders_with_names();
  FileInfo i;
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(fs_->make_dir({"TREE"}), err::ok) << round;
    for (const char* sub : {"A", "B", "C"}) {
      ASSERT_EQ(fs_->make_dir({"TREE", sub}), err::ok);
      auto f = open({"TREE", sub, "FILE.TXT"}, access_write, share_deny_none, action_create_new);
      fs_->close(*f.file, true, 0);
      EXPECT_EQ(fs_->get_info({"tree", sub, "file.txt"}, i), err::ok);  // names read in each folder
    }
    for (const char* sub : {"A", "B", "C"}) {
      // Files go first, because remove_dir refuses a folder that still has entries.
      ASSERT_EQ(fs_->remove({"TREE", sub, "FILE.TXT"}), err::ok);
      ASSERT_EQ(fs_->remove_dir({"TREE", sub}), err::ok);
    }
    ASSERT_EQ(fs_->remove_dir({"TREE"}), err::ok);
    // The allowance of one is there because the count before the loop may have been taken before
    // the root's names were first read.
    EXPECT_LE(fs_->folders_with_names(), before + 1) << "round " << round;  // the root's, at most
  }
}

// Folders are resolved from the folders found before: a change through the drive moves what a
// path names at once. Each step is a change and then what paths below it name (the text of the
// file found there, or the error).
TEST_F(BackingFsTest, FoldersChangedThroughTheDriveResolveAsTheyAreNow) {
  // A null text means the content is not looked at, either because an error is expected or because
  // the path names a folder.
  struct Expect {
    Path path;
    IfsError error;
    const char* text;  // the file's content when found
  };
  // The change is kept as a function so that it runs when the loop reaches the step, not when the
  // table is built. Steps build on the state the earlier ones left, so they cannot be reordered or
  // dropped singly; an empty what continues the step above it.
  struct Step {
    const char* what;
    std::function<IfsError()> change;
    std::vector<Expect> then;
  };
  // Returns the open's error so that it can serve as a step's change. The text itself is checked
  // later, when the loop reads the file back through the drive.
  auto make_file = [&](const Path& p, const std::string& text) {
    BackingFs::Opened o;
    IfsError e = fs_->open(p, access_write, share_deny_none, action_create_new, 0, o);
    if (failed(e)) return e;
    std::size_t done = 0;
    fs_->write(*o.file, 0, text.data(), text.size(), done);
    fs_->close(*o.file, true, 0);
    return err::ok;
  };
  // Handles a folder with exactly one file: the file has to go first, and a failure there is
  // returned before the folder is touched.
  auto rmdir_tree = [&](const Path& dir, const Path& file) {
    if (IfsError e = fs_->remove(file); failed(e)) return e;
    return fs_->remove_dir(dir);
  };
  ASSERT_EQ(fs_->make_dir({"Top"}), err::ok);
  ASSERT_EQ(fs_->make_dir({"Top", "Sub"}), err::ok);
  ASSERT_EQ(make_file({"Top", "Sub", "f.txt"}, "first"), err::ok);
  // The table moves one file through renames of its parent folders. Right after the rename,
  // "TOP\SUB" is path_not_found since TOP is gone; once a new "top" exists the same path is
  // file_not_found, because the parent is there again but has no SUB. Folders remembered from
  // before must not answer in either case.
  const Step steps[] = {
      {"nothing changed",
       [] { return err::ok; },
       {{{"TOP", "SUB", "F.TXT"}, err::ok, "first"}, {{"top", "sub", "f.txt"}, err::ok, "first"}}},
      {"the folder renamed",
       [&] { return fs_->rename({"TOP"}, {"Moved"}); },
       {{{"TOP", "SUB", "F.TXT"}, err::path_not_found, nullptr},
        {{"TOP", "SUB"}, err::path_not_found, nullptr},
        {{"MOVED", "SUB", "F.TXT"}, err::ok, "first"}}},
      {"a new folder of the old name",
       [&] { return fs_->make_dir({"top"}); },
       {{{"TOP", "SUB", "F.TXT"}, err::path_not_found, nullptr},
        {{"TOP", "SUB"}, err::file_not_found, nullptr},
        {{"MOVED", "SUB", "F.TXT"}, err::ok, "first"}}},
      {"the inner folder moved into it",
       [&] {
         // The target's parent is given as TOP while the disk has "top", so the move must find the
         // new folder by its folded name and not the renamed one that used to be called Top.
         return fs_->rename({"MOVED", "SUB"}, {"TOP", "SUB"});
       },
       {{{"TOP", "SUB", "F.TXT"}, err::ok, "first"},
        {{"MOVED", "SUB", "F.TXT"}, err::path_not_found, nullptr},
        {{"MOVED", "SUB"}, err::file_not_found, nullptr}}},
      {"removed and made again",
       [&] {
         // With SUB removed, the file's path fails at the folder, hence path_not_found. The next
         // step makes SUB again and the same path changes to file_not_found: the new folder is
         // found, and it is empty.
         return rmdir_tree({"TOP", "SUB"}, {"TOP", "SUB", "F.TXT"});
       },
       {{{"TOP", "SUB", "F.TXT"}, err::path_not_found, nullptr}}},
      {"",
       [&] {
         return fs_->make_dir({"TOP", "SUB"});
       },
       {{{"TOP", "SUB", "F.TXT"}, err::file_not_found, nullptr}}},
      {"",
       [&] {
         // The text differs from "first", so a lookup that still led to the removed folder or its
         // file would show up in the content.
         return make_file({"top", "sub", "f.txt"}, "second");
       },
       {{{"TOP", "SUB", "F.TXT"}, err::ok, "second"}}},
      {"renamed over letter case only",
       [&] { return fs_->rename({"top"}, {"TOP"}); },
       {{{"Top", "Sub", "f.txt"}, err::ok, "second"}, {{"TOP", "SUB", "F.TXT"}, err::ok, "second"}}},
      {"",
       [&] {
         // Changes the spelling of the inner folder alone; together with the step before, this
         // gives the "TOP/sub" expected on disk at the end.
         return fs_->rename({"TOP", "SUB"}, {"TOP", "sub"});
       },
       {{{"TOP", "SUB", "F.TXT"}, err::ok, "second"}}},
  };
  for (const Step& step : steps) {
    // Stops the test at a failed change, since the later steps start from the state it should have
    // left.
    ASSERT_EQ(step.change(), err::ok) << step.what;
    for (const Expect& x : step.then) {
      std::string shown;
      // Builds the path as text, such as "\TOP\SUB\F.TXT", just for the failure messages.
      for (const auto& n : x.path) shown += "\\" + n;
      FileInfo i;
      IfsError e = fs_->get_info(x.path, i);
      EXPECT_EQ(e, x.error) << step.what << ": " << shown;
      if (x.text == nullptr || failed(e)) continue;
      BackingFs::Opened o;
      // The path is resolved a second time, now by an open, so information and content must both
      // come from the file that the path names at this step.
      ASSERT_EQ(fs_->open(x.path, access_read, share_deny_none, action_open_existing, 0, o), err::ok)
          << shown;
      char buf[16] = {};
      std::size_t done = 0;
      fs_->read(*o.file, 0, buf, sizeof buf, done);
      fs_->close(*o.file, true, 0);
      // Compares the number of bytes read and not up to a zero byte, so extra or missing bytes
      // count as a difference.
      EXPECT_EQ(std::string(buf, done), x.text) << step.what << ": " << shown;
    }
  }
  // Where things are on disk: the spelling of the last rename, nothing left under the old names.
  EXPECT_EQ(read_file("TOP/sub/f.txt"), "second");
  // Moved itself remains, because the step took its SUB away and did not remove the outer folder.
  EXPECT_TRUE(fs::is_empty(root_ + "/Moved"));
}

// Folders kept open are bounded, and what is let go is found again.
TEST_F(BackingFsTest, FoldersKeptOpenAreBounded) {
  // A second drive over the same folder, with its bound set to 8 so that the limit is reached
  // quickly; fs_ keeps its default, which is checked to lie from 16 to 4096.
  std::unique_ptr<BackingFs> small;
  ASSERT_EQ(BackingFs::create(root_, small, AttributeStore::found, 8), err::ok);
  EXPECT_EQ(small->folder_bound(), 8u);
  EXPECT_GE(fs_->folder_bound(), 16u);
  EXPECT_LE(fs_->folder_bound(), 4096u);
  // The first round makes each pair of folders just before looking into it; the second makes
  // nothing and asks for the same paths. Forty pairs are 80 folders against a bound of 8, so most
  // must have been let go and have to be opened afresh.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      const std::string d = "D" + std::to_string(i);
      if (round == 0) {
        fs::create_directories(root_ + "/" + d + "/In");
        // The file holds its folder's own name, so its size helps to tell folders apart: "D7"
        // gives 2 bytes and "D12" gives 3.
        write_file(d + "/In/f", d);
      }
      FileInfo info;
      ASSERT_EQ(small->get_info({d, "IN", "F"}, info), err::ok) << d;
      EXPECT_EQ(info.size, d.size());
      // Checked after each lookup and not once at the end, so a passing excess over the bound is
      // caught as well.
      EXPECT_LE(small->folders_open(), 8u) << d;
    }
  }
}

// A change made behind the drive's back in the backing folder is not followed at once, but it
// never lets a path leave the backing folder: a folder replaced by a link to elsewhere is no
// folder, however it was known before.
TEST_F(BackingFsTest, AFolderReplacedBehindTheDrivesBackByALinkLeadsNowhere) {
  // The link's target holds a real file named "secret", so a lookup that followed the link would
  // succeed; the errors expected below cannot come from the file being absent.
  testing_support::TempDir outside{testing_support::TempDir::Enter::no, "acs-outside"};
  std::ofstream(outside.path() / "secret") << "s";
  fs::create_directories(root_ + "/Top/Sub");
  write_file("Top/Sub/f", "f");
  FileInfo i;
  ASSERT_EQ(fs_->get_info({"TOP", "SUB", "F"}, i), err::ok);  // both folders known now
  fs::remove_all(root_ + "/Top/Sub");
  fs::create_directory_symlink(outside.path(), root_ + "/Top/Sub");
  // The error is the one for a missing folder: with a link in its place, Sub no longer counts as a
  // step on the way.
  EXPECT_EQ(fs_->get_info({"TOP", "SUB", "SECRET"}, i), err::path_not_found);
  EXPECT_EQ(fs_->get_info({"TOP", "SUB"}, i), err::file_not_found) << "a link is no entry of the drive";
  // Removed and made again behind its back: the new folder is the one found.
  fs::remove(root_ + "/Top/Sub");
  fs::create_directory(root_ + "/Top/Sub");
  write_file("Top/Sub/g", "gg");
  ASSERT_EQ(fs_->get_info({"TOP", "SUB", "G"}, i), err::ok);
  // The new file has two bytes where the old f had one, and its name is new, so the answer can
  // only come from the folder made last.
  EXPECT_EQ(i.size, 2u);
}

TEST_F(BackingFsTest, AttributesLiveInTheExtendedAttributeAsHexText) {
  write_file("f.txt", "");
  fs::create_directory(root_ + "/d");
  FileInfo i;
  ASSERT_EQ(fs_->get_info({"F.TXT"}, i), err::ok);
  EXPECT_EQ(i.attributes, dosattr::archive) << "a file without the attribute counts as archive";
  ASSERT_EQ(fs_->get_info({"D"}, i), err::ok);
  EXPECT_EQ(i.attributes, dosattr::directory);

  // Hidden is 2 and system is 4, which makes the "0x6" checked next; the folder bit in the request
  // is dropped because the entry is a file.
  ASSERT_EQ(fs_->set_attributes({"F.TXT"}, dosattr::hidden | dosattr::system | dosattr::directory), err::ok);
  EXPECT_EQ(xattr("f.txt"), "0x6") << "the folder bit is not stored on a file";
  ASSERT_EQ(fs_->get_info({"f.txt"}, i), err::ok);
  EXPECT_EQ(i.attributes, dosattr::hidden | dosattr::system);
  ASSERT_EQ(fs_->set_attributes({"D"}, dosattr::hidden), err::ok);
  // The folder bit is not stored for a folder either: it comes from the kind of the entry and is
  // added on reading, as the next query shows.
  EXPECT_EQ(xattr("d"), "0x2");
  ASSERT_EQ(fs_->get_info({"D"}, i), err::ok);
  EXPECT_EQ(i.attributes, dosattr::hidden | dosattr::directory);
  // Written by someone else in the same form (Samba's), with upper-case hex.
  ASSERT_EQ(setxattr((root_ + "/f.txt").c_str(), "user.DOSATTRIB", "0x21", 4, 0), 0);
  // 0x21 is 0x20 for archive and 0x01 for read-only. The value was stored with length 4, thus
  // without a closing zero byte, and must read all the same.
  ASSERT_EQ(fs_->get_info({"F.TXT"}, i), err::ok);
  EXPECT_EQ(i.attributes, dosattr::archive | dosattr::read_only);
}

// One reading of a stored attribute text for every reader: by path, by an open handle, and the
// archive mark of a write. "0x" and hexadecimal (what Windows and Samba write) is the attribute
// word, of which the drive keeps the bits it knows; any other text counts as no attribute at all.
TEST_F(BackingFsTest, EveryStoredAttributeTextReadsAlikeByPathByHandleAndAfterAWrite) {
  // The same text that xattr() gives for a missing attribute, used here as a mark in the table for
  // cases where no write is tried.
  const std::string none = "<none>";
  // A write adds archive (0x20) and rewrites the text only if that bit is not yet counted as set.
  // So "0x2002" becomes "0x2022", with the high bits kept, while "0x2A" stays as it was,
  // upper-case digit included. Text that cannot be read counts as archive already and is left
  // alone. A rewrite drops what follows the zero byte: "0x2" with its binary record ends as plain
  // "0x22".
  struct Case {
    std::string stored;
    std::uint8_t attributes;  // by path and by handle
    std::string after_write;  // the text after a write on a handle (none: read-only, not written)
  } cases[] = {
      {"0x22", dosattr::hidden | dosattr::archive, "0x22"},
      {"0x2", dosattr::hidden, "0x22"},
      {"0X4", dosattr::system, "0x24"},
      {"0x2A", dosattr::hidden | dosattr::archive, "0x2A"},  // upper-case digits; no volume bit
      {std::string("0x6\0", 4), dosattr::hidden | dosattr::system, "0x26"},  // a C string's end
      {"0x2002", dosattr::hidden, "0x2022"},  // wider than a byte: the other bits are kept
      // Samba's form: the text, a zero byte and a binary record longer than any text.
      {std::string("0x2\0", 4) + std::string(200, '\x01'), dosattr::hidden, "0x22"},
      {std::string("0x22\0", 5) + std::string(200, '\x01'), dosattr::hidden | dosattr::archive,
       std::string("0x22\0", 5) + std::string(200, '\x01')},
      {"0x21", dosattr::read_only | dosattr::archive, none},
      {"123", dosattr::archive, "123"},  // no prefix: not an attribute text, left as it is
      {"21", dosattr::archive, "21"},
      {"", dosattr::archive, ""},
      {"0x", dosattr::archive, "0x"},
      {"0x2g", dosattr::archive, "0x2g"},
      {"0x123456789", dosattr::archive, "0x123456789"},  // more than 32 bits
      {"garbage", dosattr::archive, "garbage"},
      {std::string(100, '0'), dosattr::archive, std::string(100, '0')},  // longer than any word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stored \"" + c.stored + "\"");
    write_file("f.txt", "x");
    // Data and size are passed separately so that zero bytes inside the text are stored too. Flags
    // of 0 create the attribute or replace the one left by the case before, as all cases share one
    // file.
    ASSERT_EQ(setxattr((root_ + "/f.txt").c_str(), "user.DOSATTRIB", c.stored.data(), c.stored.size(), 0), 0);
    FileInfo i;
    ASSERT_EQ(fs_->get_info({"F.TXT"}, i), err::ok);
    EXPECT_EQ(i.attributes, c.attributes) << "by path";
    auto r = open({"F.TXT"}, access_read, share_deny_none, action_open_existing);
    ASSERT_TRUE(r.file);
    // Starts as an error, so finding err::ok afterwards proves that handle_info set it.
    IfsError e = err::gen_failure;
    EXPECT_EQ(fs_->handle_info(*r.file, e).attributes, c.attributes) << "by handle";
    EXPECT_EQ(e, err::ok);
    fs_->close(*r.file, true, 0);
    // The read-only case ends here, because an open for writing would be refused.
    if (c.after_write == none) continue;
    auto w = open({"F.TXT"}, access_write, share_deny_none, action_open_existing);
    ASSERT_TRUE(w.file);
    std::size_t done = 0;
    ASSERT_EQ(fs_->write(*w.file, 0, "y", 1, done), err::ok);
    fs_->close(*w.file, true, 0);
    EXPECT_EQ(xattr("f.txt"), c.after_write) << "after a write";
    ASSERT_EQ(fs_->get_info({"F.TXT"}, i), err::ok);
    // Holds for unreadable text too: it reads as archive before the write, and the untouched text
    // still reads so afterwards.
    EXPECT_EQ(i.attributes, c.attributes | dosattr::archive) << "a written file is marked archive";
  }
}

// Kernels before 6.13 have no extended-attribute calls relative to a folder, and sandboxes may
// refuse calls they do not know: the attributes then go the long way and work all the same.
TEST_F(BackingFsTest, AttributesWorkWhereTheFolderRelativeCallsAreMissingOrRefused) {
  write_file("f.txt", "");
  fs::create_directory(root_ + "/d");
  write_file("d/g.txt", "");
  // Both ways a call can be missing are tried: ENOSYS as from a kernel without it, and EPERM as
  // from a sandbox that forbids it.
  for (int refusal : {ENOSYS, EPERM}) {
    // A seccomp filter cannot be taken off again, so each refusal gets a child process of its own
    // and the parent can go on using every call. The child leaves through _exit with a number for
    // the step that failed, which skips the destructors and exit handlers it inherited; the
    // temporary folder stays the parent's.
    pid_t pid = fork();
    if (pid == 0) {
      // setxattrat (463) and getxattrat (464) fail with the refusal; everything else is let through.
      sock_filter code[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 463, 1, 0),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 464, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(refusal)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      // The filter compares the call number twice. A match with 463 jumps over one instruction and
      // a match with 464 over none, so both land on the error return; any other number skips that
      // and reaches the allow. The jump counts depend on the order of the instructions, so one
      // added in between changes them.
      sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
      // Without no_new_privs the kernel refuses a filter to a process that lacks the privilege for
      // it.
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        _exit(10);
      // Tries the filter before the drive is tested. The arguments reach no file, and only the
      // chosen refusal in errno lets the child go on, so a filter that does not work cannot pass
      // for a drive that copes with one.
      if (syscall(464, -1, "", 0, "user.x", nullptr, 0) != -1 || errno != refusal) _exit(11);
      // A new drive is made under the filter, so it meets the refusal from its very start; the
      // inherited fs_ was created while the calls were still let through.
      std::unique_ptr<BackingFs> fs;
      if (BackingFs::create(root_, fs) != err::ok) _exit(12);
      FileInfo i;
      if (fs->set_attributes({"F.TXT"}, dosattr::hidden) != err::ok) _exit(13);
      // Exactly hidden, without archive: that default is for a file with no attribute, so its
      // absence shows that the value was stored and read back.
      if (fs->get_info({"f.txt"}, i) != err::ok || i.attributes != dosattr::hidden) _exit(14);
      if (fs->set_attributes({"D", "G.TXT"}, dosattr::read_only) != err::ok) _exit(15);
      if (fs->get_info({"d", "g.txt"}, i) != err::ok || i.attributes != dosattr::read_only) _exit(16);
      // Nothing was set on this folder, so this checks that a missing attribute is also reported
      // properly by the long way.
      if (fs->get_info({"D"}, i) != err::ok || i.attributes != dosattr::directory) _exit(17);
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // A child killed by a signal has no exit step to report, so that case is sorted out before the
    // status is read.
    ASSERT_TRUE(WIFEXITED(st)) << refusal;
    EXPECT_EQ(WEXITSTATUS(st), 0) << "refused with " << refusal << ": step " << WEXITSTATUS(st);
    // Read by the parent, outside the filter: the value lies in the usual attribute under the
    // usual form, so the long way and the short way are interchangeable.
    EXPECT_EQ(xattr("f.txt"), "0x2");
    EXPECT_EQ(xattr("d/g.txt"), "0x1");
    // Clears both files, or the second refusal could find the values of the first round and pass
    // without storing anything.
    ASSERT_EQ(removexattr((root_ + "/f.txt").c_str(), "user.DOSATTRIB"), 0);
    ASSERT_EQ(removexattr((root_ + "/d/g.txt").c_str(), "user.DOSATTRIB"), 0);
  }
}

TEST_F(BackingFsTest, ReadOnlyFilesRefuseWritingOpensTruncationAndDeletion) {
  write_file("ro.txt", "keep");
  ASSERT_EQ(fs_->set_attributes({"RO.TXT"}, dosattr::read_only), err::ok);
  open({"RO.TXT"}, access_write, share_deny_none, action_open_existing, err::access_denied);
  open({"RO.TXT"}, access_read_write, share_deny_none, action_open_existing, err::access_denied);
  // Reading access alone does not help here: replacing would empty the file, so the action counts
  // as a change.
  open({"RO.TXT"}, access_read, share_deny_none, action_replace_existing, err::access_denied);
  EXPECT_EQ(fs_->remove({"RO.TXT"}), err::access_denied);
  // The one kind of open that remains allowed; with the content check after it, this shows that
  // the refusals above did not truncate the file first.
  auto o = open({"RO.TXT"}, access_read, share_deny_none, action_open_existing);
  fs_->close(*o.file, true, 0);
  EXPECT_EQ(read_file("ro.txt"), "keep");
}

TEST_F(BackingFsTest, FindShowsHiddenSystemAndFolderEntriesOnlyWhenAsked) {
  write_file("plain.txt", "");
  write_file("hidden.txt", "");
  write_file("system.sys", "");
  fs::create_directory(root_ + "/dir");
  fs::create_directory(root_ + "/hdir");
  ASSERT_EQ(fs_->set_attributes({"HIDDEN.TXT"}, dosattr::hidden), err::ok);
  ASSERT_EQ(fs_->set_attributes({"SYSTEM.SYS"}, dosattr::system), err::ok);
  ASSERT_EQ(fs_->set_attributes({"HDIR"}, dosattr::hidden), err::ok);
  using S = std::set<std::string>;
  // Hidden, system and folder bits in attr widen the find, and an entry needs all of its own bits
  // covered: "hdir" appears with folder and hidden together but not with either alone. Read-only
  // and archive filter nothing, so plain files show even for 0. The value 0x37 is 01+02+04+10+20
  // in hexadecimal, which covers all these kinds.
  struct Case {
    std::uint8_t attr;
    const char* pattern;
    S expect;
  } cases[] = {
      {0, "*.*", S{"plain.txt"}},
      {dosattr::read_only | dosattr::archive, "*.*", S{"plain.txt"}},
      {dosattr::hidden, "*.*", S{"plain.txt", "hidden.txt"}},
      {dosattr::system, "*.*", S{"plain.txt", "system.sys"}},
      {dosattr::directory, "*.*", S{"plain.txt", "dir"}},
      {dosattr::directory | dosattr::hidden, "*.*", S{"plain.txt", "hidden.txt", "dir", "hdir"}},
      {0x37, "*", S{"plain.txt", "hidden.txt", "system.sys", "dir", "hdir"}},
      {0x37, "*.TXT", S{"plain.txt", "hidden.txt"}},
      {0x37, "?IR", S{"dir"}},
      {0x37, "NOTHING*", S{}},
  };
  // A listing that needs only names finds the same entries.
  for (bool names_only : {false, true})
    for (const auto& c : cases)
      EXPECT_EQ(find({}, c.pattern, c.attr, names_only), c.expect)
          << "attr " << int(c.attr) << " " << c.pattern << (names_only ? " names only" : "");
}

// A find hands out what each entry is when it comes to it; a listing's entries carry only their
// names and kinds, a DOS find's their sizes, times and attributes.
TEST_F(BackingFsTest, FindEntriesCarryWhatTheFindAskedFor) {
  // Five bytes, checked as the size below, and written before the attributes are set, since the
  // file is read-only afterwards.
  write_file("data.txt", "12345");
  fs::create_directory(root_ + "/dir");
  ASSERT_EQ(fs_->set_attributes({"DATA.TXT"}, dosattr::read_only | dosattr::archive), err::ok);
  for (bool names_only : {false, true}) {
    std::unique_ptr<FindHandle> h;
    FindEntry e;
    std::map<std::string, FindEntry> found;
    IfsError r = fs_->find_open({}, "*.*", 0x37, h, e, names_only);
    // Keyed by name, because the order in which a folder is enumerated is not fixed.
    for (; r == err::ok; r = fs_->find_next(*h, e)) found[e.name] = e;
    ASSERT_EQ(found.size(), 2u);
    const FindEntry& f = found["data.txt"];
    const FindEntry& d = found["dir"];
    EXPECT_TRUE(d.info.is_dir());
    EXPECT_FALSE(f.info.is_dir());
    if (names_only) {
      // The file does have attributes on disk, so 0 shows that a find for names alone does not
      // report them.
      EXPECT_EQ(f.info.attributes, 0);
      // The folder bit comes even without the attributes, since it is the entry's kind; a caller
      // can tell files from folders in either mode.
      EXPECT_EQ(d.info.attributes, dosattr::directory);
    } else {
      EXPECT_EQ(f.info.attributes, dosattr::read_only | dosattr::archive);
      EXPECT_EQ(f.info.size, 5u);
      EXPECT_NE(f.info.mtime.tv_sec, 0);
    }
  }
  // An entry hidden after the find began, before it was handed out, is left out.
  write_file("later.txt", "");
  std::unique_ptr<FindHandle> h;
  FindEntry e;
  ASSERT_EQ(fs_->find_open({}, "L*", 0, h, e, true), err::ok);
  EXPECT_EQ(e.name, "later.txt");
  ASSERT_EQ(fs_->find_open({}, "L*", 0, h, e, true), err::ok);
  ASSERT_EQ(fs_->set_attributes({"LATER.TXT"}, dosattr::hidden), err::ok);
  EXPECT_EQ(fs_->find_next(*h, e), err::no_more_files);
}

TEST_F(BackingFsTest, FindLeavesOutWhatTheDriveCannotName) {
  write_file("ok.txt", "");
  write_file("a:b", "");               // a colon cannot be in a FAT name
  write_file("\xe6\x97\xa5.txt", "");  // "日.txt": Windows-1251 has no such letter
  // The target exists, so the entry is left out for being a link and not for leading nowhere.
  ASSERT_EQ(symlink("/etc/passwd", (root_ + "/link").c_str()), 0);
  // Asked with 0x37, so no attribute keeps an entry out; what is missing from the result is
  // missing because of its name or kind. The second call makes sure the names-only path applies
  // the same rule.
  EXPECT_EQ(find({}, "*.*", 0x37), std::set<std::string>{"ok.txt"});
  EXPECT_EQ(find({}, "*.*", 0x37, true), std::set<std::string>{"ok.txt"});
  FileInfo i;
  EXPECT_EQ(fs_->get_info({"LINK"}, i), err::file_not_found) << "links are not followed out";
}

TEST_F(BackingFsTest, ShareModesAmongHandles) {
  write_file("held.txt", "secret");
  const Path p{"HELD.TXT"};
  // The first handle reads under held_share and a second open asks for other_access while denying
  // nothing itself. Denying one kind of access refuses an open that includes it: deny_write lets a
  // reader in but neither a writer nor a reader and writer.
  struct Case {
    std::uint32_t held_share;
    int other_access;
    IfsError expect;
  } cases[] = {
      {share_deny_write, access_read, err::ok},
      {share_deny_write, access_write, err::sharing_violation},
      {share_deny_write, access_read_write, err::sharing_violation},
      {share_deny_read_write, access_read, err::sharing_violation},
      {share_deny_read_write, access_write, err::sharing_violation},
      {share_deny_read, access_read, err::sharing_violation},
      {share_deny_read, access_write, err::ok},
      {share_deny_none, access_read_write, err::ok},
  };
  for (const auto& c : cases) {
    auto h = open(p, access_read, share_deny_none, action_open_existing);
    // The mode is set on a handle opened with deny_none, so the table exercises a change of mode
    // on an open file; the opens that follow must obey it at once.
    ASSERT_EQ(fs_->set_share(*h.file, c.held_share), err::ok);
    BackingFs::Opened o;
    EXPECT_EQ(fs_->open(p, c.other_access, share_deny_none, action_open_existing, 0, o), c.expect)
        << "held " << c.held_share << " other access " << c.other_access;
    // A refused open leaves no file to close.
    if (o.file) fs_->close(*o.file, true, 0);
    bool holds = c.held_share != share_deny_none;
    // Any denying mode protects the name, even in the rows where the second open is allowed. With
    // deny_none the file is removed while h is still open.
    EXPECT_EQ(fs_->remove(p), holds ? err::sharing_violation : err::ok) << "a held file cannot be deleted";
    // Puts a file back under the name, because the removal just went through and the rename below
    // needs something to move. The handle h still belongs to the removed file.
    if (!holds) write_file("held.txt", "secret");
    EXPECT_EQ(fs_->rename(p, {"MOVED.TXT"}), holds ? err::sharing_violation : err::ok);
    if (!holds) {
      // Moved back under the lower-case spelling, which the next row and the final read by exact
      // name depend on.
      ASSERT_EQ(fs_->rename({"MOVED.TXT"}, {"held.txt"}), err::ok);
    }
    fs_->close(*h.file, true, 0);
    // Released: everyone gets in again.
    auto w = open(p, access_read_write, share_deny_none, action_open_existing);
    fs_->close(*w.file, true, 0);
  }
  EXPECT_EQ(read_file("held.txt"), "secret");
}

// A file is held where it is: a folder with a held file anywhere below it is neither moved nor
// removed, but by the file's holder, and a file opened without a mode that denies anything holds
// nothing.
TEST_F(BackingFsTest, AFolderWithAHeldFileBelowItStaysWhereItIsButForTheHolder) {
  const ProcessKey holder{4242, 77}, other{4243, 78}, same_pid_later{4242, 99};
  struct Case {
    const char* what;
    Path file;            // opened by the holder
    std::uint32_t share;  // the mode it holds the file with
    Path folder;          // moved, then removed, by `by`
    ProcessKey by;
    IfsError expect;
  } cases[] = {
      {"the file's own folder, by another", {"USERS", "SIDR", "F1.TXT"}, share_deny_read_write,
       {"USERS", "SIDR"}, other, err::sharing_violation},
      {"a folder far above it", {"USERS", "SIDR", "SUB", "F1.TXT"}, share_deny_write, {"USERS"}, other,
       err::sharing_violation},
      {"spelled in another case", {"USERS", "SIDR", "F1.TXT"}, share_deny_read, {"users", "sidr"}, other,
       err::sharing_violation},
      {"by a later process with the holder's pid", {"USERS", "SIDR", "F1.TXT"}, share_deny_write,
       {"USERS", "SIDR"}, same_pid_later, err::sharing_violation},
      {"by no known process", {"USERS", "SIDR", "F1.TXT"}, share_deny_write, {"USERS", "SIDR"}, ProcessKey{},
       err::sharing_violation},
      {"by the holder itself", {"USERS", "SIDR", "F1.TXT"}, share_deny_read_write, {"USERS", "SIDR"}, holder,
       err::ok},
      {"a file that denies nothing", {"USERS", "SIDR", "F1.TXT"}, share_deny_none, {"USERS", "SIDR"}, other,
       err::ok},
      {"a sibling folder whose name begins the same", {"USERS", "SIDRA", "F1.TXT"}, share_deny_write,
       {"USERS", "SIDR"}, other, err::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ + "/USERS");
    fs::create_directories(root_ + "/USERS/SIDR/SUB");
    fs::create_directories(root_ + "/USERS/SIDRA");
    write_file("USERS/SIDR/F1.TXT", "one");
    write_file("USERS/SIDR/SUB/F1.TXT", "deep");
    write_file("USERS/SIDRA/F1.TXT", "sibling");
    BackingFs::Opened h;
    ASSERT_EQ(fs_->open(c.file, access_read, share_deny_none, action_open_existing, 0, h, false, holder), err::ok);
    ASSERT_EQ(fs_->set_share(*h.file, c.share), err::ok);
    Path moved = c.folder;
    moved.back() += "_MOVED";
    EXPECT_EQ(fs_->rename(c.folder, moved, false, c.by), c.expect) << "rename";
    if (c.expect == err::ok) {
      ASSERT_EQ(fs_->rename(moved, c.folder, false, c.by), err::ok);
    } else {
      // Removing the folder is refused for the hold too, ahead of its being not empty.
      EXPECT_EQ(fs_->remove_dir(c.folder, c.by), c.expect) << "removal";
      EXPECT_TRUE(fs::exists(root_ + "/USERS/SIDR/F1.TXT"));
    }
    fs_->close(*h.file, true, 0);
    // Released: the folder moves for anyone.
    ASSERT_EQ(fs_->rename(c.folder, moved, false, other), err::ok);
    ASSERT_EQ(fs_->rename(moved, c.folder, false, other), err::ok);
  }
}

// The hold follows the file: after its holder moved the folder, the folder is held where it is now.
TEST_F(BackingFsTest, AHeldFileIsFoundBelowTheFolderItWasMovedWithByItsHolder) {
  const ProcessKey holder{4242, 77}, other{4243, 78};
  fs::create_directories(root_ + "/USERS/SIDR");
  fs::create_directories(root_ + "/PUBLIC");
  write_file("USERS/SIDR/F1.TXT", "one");
  BackingFs::Opened h;
  ASSERT_EQ(fs_->open({"USERS", "SIDR", "F1.TXT"}, access_read, share_deny_none, action_open_existing, 0, h,
                      false, holder),
            err::ok);
  ASSERT_EQ(fs_->set_share(*h.file, share_deny_write), err::ok);
  ASSERT_EQ(fs_->rename({"USERS", "SIDR"}, {"PUBLIC", "SIDR"}, false, holder), err::ok);
  EXPECT_EQ(fs_->rename({"PUBLIC"}, {"ELSEWHERE"}, false, other), err::sharing_violation);
  EXPECT_EQ(fs_->rename({"PUBLIC", "SIDR"}, {"USERS", "SIDR"}, false, other), err::sharing_violation);
  EXPECT_EQ(fs_->rename({"USERS"}, {"ELSEWHERE"}, false, other), err::ok) << "nothing is held there now";
  ASSERT_EQ(fs_->remove_dir({"ELSEWHERE"}, other), err::ok);
  fs_->close(*h.file, true, 0);
}

TEST_F(BackingFsTest, ShareModeCannotDenyAnAccessAnotherHandleHas) {
  write_file("f", "x");
  auto writer = open({"F"}, access_write, share_deny_none, action_open_existing);
  auto reader = open({"F"}, access_read, share_deny_none, action_open_existing);
  // The check works backwards too: a mode cannot be taken if it denies what another open handle
  // already does. The writer has write access only, so denying reads is accepted on the next line.
  EXPECT_EQ(fs_->set_share(*reader.file, share_deny_write), err::sharing_violation);
  EXPECT_EQ(fs_->set_share(*reader.file, share_deny_read), err::ok) << "the writer does not read";
  EXPECT_EQ(fs_->set_share(*reader.file, 0x99), err::invalid_parameter);
  fs_->close(*writer.file, true, 0);
  // The same handle may now deny everything, since the writer that stood in the way is closed; its
  // own read access does not count against it.
  EXPECT_EQ(fs_->set_share(*reader.file, share_deny_read_write), err::ok);
  open({"F"}, access_read, share_deny_none, action_open_existing, err::sharing_violation);
  // An open asking to deny what the holder does is refused too.
  fs_->set_share(*reader.file, share_deny_none);
  // The holder denies nothing at this point, so the refusal comes from the new open's own mode,
  // which would deny the holder's reading.
  open({"F"}, access_read, share_deny_read, action_open_existing, err::sharing_violation);
  fs_->close(*reader.file, true, 0);
}

TEST_F(BackingFsTest, OpenActionsAndWrites) {
  const Path p{"NEW.TXT"};
  // The open-existing action alone makes nothing, so the create that follows still finds the name
  // free.
  open(p, access_read, share_deny_none, action_open_existing, err::file_not_found);
  auto c = open(p, access_read_write, share_deny_none, action_create_new);
  ASSERT_TRUE(c.created);
  std::size_t done = 0;
  ASSERT_EQ(fs_->write(*c.file, 0, "hello world", 11, done), err::ok);
  EXPECT_EQ(done, 11u);
  char buf[32];
  // Asks for 32 bytes from offset 6 of 11 and gets the 5 that are there: a short read at the end
  // is a success, and done holds the true count.
  ASSERT_EQ(fs_->read(*c.file, 6, buf, sizeof buf, done), err::ok);
  EXPECT_EQ(std::string(buf, done), "world");
  // A write of no bytes cuts the file at the given offset, 5 of 11, leaving "hello"; the null
  // buffer is fine because nothing is read from it.
  ASSERT_EQ(fs_->write(*c.file, 5, nullptr, 0, done), err::ok) << "length 0 sets the end";
  fs_->close(*c.file, true, 0);
  EXPECT_EQ(read_file("NEW.TXT"), "hello");
  // Without the open-existing bit an existing name is an error; with both bits, as in the test of
  // letter case above, the file is opened instead.
  open(p, access_read, share_deny_none, action_create_new, err::file_exists);
  // Replacing empties the file at the open itself: nothing is written before the handle is closed.
  auto r = open(p, access_write, share_deny_none, action_replace_existing);
  fs_->close(*r.file, true, 0);
  EXPECT_EQ(read_file("NEW.TXT"), "");
  // A read-only handle does not write, a write-only one does not read.
  auto ro = open(p, access_read, share_deny_none, action_open_existing);
  EXPECT_EQ(fs_->write(*ro.file, 0, "x", 1, done), err::access_denied);
  fs_->close(*ro.file, true, 0);
}

TEST_F(BackingFsTest, BadNamesAreRefusedAndNothingIsMade) {
  // Each name is a single element of a Path, so "a\b" is one bad name and not two good ones. The
  // long case has 256 characters, one past the 255 bytes that Linux file systems commonly allow in
  // a name.
  struct Case {
    std::string name;
    IfsError expect;
  } cases[] = {
      {"a\\b", err::invalid_name},
      {"a:b", err::invalid_name},
      {"a*b", err::invalid_name},
      {"a?b", err::invalid_name},
      {"a\"b", err::invalid_name},
      {"a<b", err::invalid_name},
      {"a|b", err::invalid_name},
      {"a\nb", err::invalid_name},
      {"\xe6\x97\xa5", err::invalid_name},  // not in Windows-1251
      {"\xff\xfe", err::invalid_name},      // not UTF-8
      {std::string(256, 'n'), err::filename_too_long},
  };
  for (const auto& c : cases) {
    BackingFs::Opened o;
    // Files and folders go through the same table, so both ways of making an entry must give the
    // same error for the same name.
    EXPECT_EQ(fs_->open({c.name}, access_write, share_deny_none, action_create_new, 0, o), c.expect);
    EXPECT_EQ(fs_->make_dir({c.name}), c.expect);
  }
  // Looks at the disk after all cases: a refusal must come before anything is made, not after.
  EXPECT_TRUE(fs::is_empty(root_));
  // A Cyrillic name is fine.
  EXPECT_EQ(fs_->make_dir({"\xd0\x9f\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0"}), err::ok);  // "Папка"
}

TEST_F(BackingFsTest, RenameNeverReplacesButMayChangeLetterCase) {
  write_file("a.txt", "A");
  write_file("b.txt", "B");
  EXPECT_EQ(fs_->rename({"A.TXT"}, {"B.TXT"}), err::already_exists);
  EXPECT_EQ(read_file("b.txt"), "B");
  // Both names fold to the same entry, which must not count as a target already there; the two
  // checks after it show one file under the new spelling.
  EXPECT_EQ(fs_->rename({"A.TXT"}, {"A.txt"}), err::ok);
  EXPECT_TRUE(fs::exists(root_ + "/A.txt"));
  EXPECT_FALSE(fs::exists(root_ + "/a.txt"));
  fs::create_directory(root_ + "/sub");
  EXPECT_EQ(fs_->rename({"a.txt"}, {"SUB", "c.txt"}), err::ok);
  EXPECT_EQ(read_file("sub/c.txt"), "A");
  // A folder cannot go into itself; the other two errors separate a missing source from a missing
  // target folder.
  EXPECT_EQ(fs_->rename({"SUB"}, {"SUB", "INNER"}), err::invalid_parameter);
  EXPECT_EQ(fs_->rename({"MISSING"}, {"X"}), err::file_not_found);
  EXPECT_EQ(fs_->rename({"B.TXT"}, {"NODIR", "X"}), err::path_not_found);
}

// An editor's save: the new text in a scratch file, renamed over the old file. Asked to, a rename
// replaces a file that is neither held nor read-only, in one step; anything else leaves both files
// as they were.
TEST_F(BackingFsTest, RenameReplacesOnlyAFileThatIsNeitherHeldNorReadOnlyAndOnlyWhenAsked) {
  enum Target { plain, read_only, held, folder, spelled_otherwise };
  // The target is asked for as "letter.txt" in each case, and what stands in its way is set by
  // target; replace is handed to the rename.
  struct Case {
    const char* what;
    Target target;
    bool replace;
    IfsError expect;
  } cases[] = {
      {"a plain file, asked to", plain, true, err::ok},
      {"a plain file, not asked to", plain, false, err::already_exists},
      {"a read-only file", read_only, true, err::access_denied},
      {"a held file", held, true, err::sharing_violation},
      {"a folder", folder, true, err::already_exists},
      {"a file spelled in another case", spelled_otherwise, true, err::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets an empty folder and a new drive. The old drive is dropped first, so nothing
    // it remembers or holds open from the removed folder reaches the next case.
    fs_.reset();
    fs::remove_all(root_);
    fs::create_directory(root_);
    ASSERT_EQ(BackingFs::create(root_, fs_), err::ok);
    write_file("new.tmp", "new text");
    // In the last case the disk has "Letter.Txt" while the rename asks for "letter.txt", so a
    // replacement by exact name would leave two entries side by side.
    const std::string old_name = c.target == spelled_otherwise ? "Letter.Txt" : "letter.txt";
    if (c.target == folder) {
      fs::create_directory(root_ + "/" + old_name);
    } else {
      write_file(old_name, "old text");
    }
    if (c.target == read_only) {
      ASSERT_EQ(fs_->set_attributes({old_name}, dosattr::read_only), err::ok);
    }
    BackingFs::Opened holder;
    if (c.target == held) {
      // Reading while denying writes is enough to count as held; the handle has to stay open
      // across the rename.
      holder = open({old_name}, access_read, share_deny_write, action_open_existing);
    }
    EXPECT_EQ(fs_->rename({"NEW.TMP"}, {"letter.txt"}, c.replace), c.expect);
    if (holder.file) fs_->close(*holder.file, true, 0);
    std::set<std::string> names;
    // Lists the disk and not the drive, so the exact spellings are seen and a second entry
    // differing only in case would show.
    for (const auto& e : fs::directory_iterator(root_)) names.insert(e.path().filename().string());
    if (c.expect == err::ok) {
      // One entry, the new text under the old spelling: never two spellings of one name.
      EXPECT_EQ(names, std::set<std::string>{old_name});
      EXPECT_EQ(read_file(old_name), "new text");
      FileInfo i;
      EXPECT_EQ(fs_->get_info({"LETTER.TXT"}, i), err::ok);
      EXPECT_EQ(i.size, 8u) << "the drive finds the new file by its name";
    } else {
      // After a refusal both names must still be there: the source is not lost and no half-done
      // step is left.
      EXPECT_EQ(names, (std::set<std::string>{"new.tmp", old_name}));
      EXPECT_EQ(read_file("new.tmp"), "new text");
      if (c.target != folder) {
        EXPECT_EQ(read_file(old_name), "old text");
      }
    }
  }
  // A folder never replaces a file, asked or not.
  write_file("file", "f");
  fs::create_directory(root_ + "/dir");
  // Asked to replace, and still refused: the permission covers a file over a file, as the folder
  // target in the table shows from the other side.
  EXPECT_EQ(fs_->rename({"DIR"}, {"FILE"}, true), err::already_exists);
  EXPECT_EQ(read_file("file"), "f");
  // A change of letter case still renames the one entry, asked to replace or not.
  EXPECT_EQ(fs_->rename({"file"}, {"FILE"}, true), err::ok);
  EXPECT_EQ(read_file("FILE"), "f");
  EXPECT_FALSE(fs::exists(root_ + "/file"));
}

// The delete's check answers what the delete would, and removes nothing.
TEST_F(BackingFsTest, ACheckOnlyDeleteAnswersAsTheDeleteWouldAndRemovesNothing) {
  write_file("plain", "p");
  write_file("ro", "r");
  write_file("held", "h");
  fs::create_directory(root_ + "/dir");
  ASSERT_EQ(fs_->set_attributes({"ro"}, dosattr::read_only), err::ok);
  // Held for the whole test, so that the check and the real delete meet the same conflict.
  auto holder = open({"held"}, access_read, share_deny_read_write, action_open_existing);
  struct Case {
    const char* name;
    IfsError expect;
  } cases[] = {
      {"PLAIN", err::ok},          {"RO", err::access_denied},       {"HELD", err::sharing_violation},
      {"DIR", err::access_denied}, {"MISSING", err::file_not_found},
  };
  // The second argument asks for the check alone. After this pass all four entries are looked up
  // on disk, including "plain", whose answer was ok.
  for (const auto& c : cases) EXPECT_EQ(fs_->remove({c.name}, true), c.expect) << c.name;
  for (const char* name : {"plain", "ro", "held", "dir"}) EXPECT_TRUE(fs::exists(root_ + "/" + name)) << name;
  // Runs the same table for real. PLAIN can still answer ok because the first pass left it in
  // place, and the other errors must be the same as before.
  for (const auto& c : cases) EXPECT_EQ(fs_->remove({c.name}), c.expect) << c.name << ": the delete itself";
  fs_->close(*holder.file, true, 0);
  EXPECT_FALSE(fs::exists(root_ + "/plain"));
  EXPECT_TRUE(fs::exists(root_ + "/ro"));
}

TEST_F(BackingFsTest, FoldersAndDeletion) {
  ASSERT_EQ(fs_->make_dir({"Dir"}), err::ok);
  EXPECT_EQ(fs_->make_dir({"DIR"}), err::already_exists);
  write_file("Dir/f", "");
  EXPECT_EQ(fs_->remove_dir({"DIR"}), err::dir_not_empty);
  EXPECT_EQ(fs_->remove({"DIR"}), err::access_denied) << "delete is for files";
  // The counterpart of the line above: a folder removal aimed at a file gets an error of its own,
  // and the file stays for the delete that follows.
  EXPECT_EQ(fs_->remove_dir({"DIR", "F"}), err::directory);
  EXPECT_EQ(fs_->remove({"DIR", "F"}), err::ok);
  EXPECT_EQ(fs_->remove({"DIR", "F"}), err::file_not_found);
  EXPECT_EQ(fs_->remove_dir({"dir"}), err::ok);
  EXPECT_FALSE(fs::exists(root_ + "/Dir"));
  // An empty path is the root of the drive, which is empty at this point, so the refusal is not
  // about its contents.
  EXPECT_EQ(fs_->remove_dir({}), err::access_denied) << "the root stays";
}

TEST_F(BackingFsTest, NamesMadeOutsideAreSeenAfterTheFolderChanges) {
  FileInfo i;
  // This miss also makes the drive look at the root's names, so the lookup after the file appears
  // must not be answered from what was seen here.
  EXPECT_EQ(fs_->get_info({"LATE.TXT"}, i), err::file_not_found);
  usleep(20000);  // the folder's change time moves on
  write_file("Late.txt", "");
  EXPECT_EQ(fs_->get_info({"LATE.TXT"}, i), err::ok);
  fs::remove(root_ + "/Late.txt");
  EXPECT_EQ(fs_->get_info({"LATE.TXT"}, i), err::file_not_found);
}

TEST_F(BackingFsTest, LocksConflictBetweenOwnersAndGoWithTheirOwner) {
  write_file("l", "0123456789");
  auto a = open({"L"}, access_read_write, share_deny_none, action_open_existing);
  auto b = open({"L"}, access_read_write, share_deny_none, action_open_existing);
  std::function<bool()> no;
  // Arguments after the handle are the owner, the start, the length, then whether the lock is
  // shared and whether to wait. Owners are separate from handles: 2, 3 and 4 all lock through b.
  // The function is empty because a lock that does not wait has no need to ask it.
  EXPECT_EQ(fs_->lock(*a.file, 1, 0, 5, false, false, no), err::ok);
  // Owner 1 holds bytes 0 to 4 and this asks for 4 and 5, so a single common byte is enough for a
  // conflict; the next range starts at 5 and is free.
  EXPECT_EQ(fs_->lock(*b.file, 2, 4, 2, false, false, no), err::lock_violation);
  EXPECT_EQ(fs_->lock(*b.file, 2, 5, 5, false, false, no), err::ok) << "ranges that do not overlap";
  // Replaces the exclusive lock with a shared one on the same bytes, which is what lets owner 3
  // share them on the next line.
  EXPECT_EQ(fs_->lock(*a.file, 1, 0, 5, true, false, no), err::ok) << "an owner changes its own lock";
  EXPECT_EQ(fs_->lock(*b.file, 3, 0, 5, true, false, no), err::ok) << "shared locks share";
  std::uint64_t pos = 0, len = 0;
  bool shared = false;
  EXPECT_TRUE(fs_->test_lock(*b.file, 3, pos, len, shared, false));
  fs_->close(*a.file, false, 1);  // one descriptor of owner 1 closes: its locks go
  fs_->close(*b.file, false, 3);
  // An exclusive lock on bytes 0 to 4 works only if the shared locks of both owners 1 and 3 are
  // gone. Owner 2 still holds 5 to 9, which does not overlap.
  EXPECT_EQ(fs_->lock(*b.file, 4, 0, 5, false, false, no), err::ok);
  int waited = 0;
  // Owner 4 holds byte 0 and does not let go, so the wait can end only through the function: it
  // counts 1, 2, 3 and answers true at the third call, which turns the wait into a lock_violation.
  EXPECT_EQ(fs_->lock(*a.file, 1, 0, 1, false, true, [&] { return ++waited > 2; }), err::lock_violation);
  EXPECT_GT(waited, 2) << "a waiting lock waits until it is given up";
  fs_->close(*a.file, true, 0);
  fs_->close(*b.file, true, 0);
}

TEST(DosNames, PatternAndNameRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] =
      {
          {"*.*", "noext", true},        {"*", ".hidden", true}, {"*.TXT", "a.txt", true},
          {"*.TXT", "a.txt.bak", false}, {"A?C", "abc", true},   {"A?C", "ac", false},
          {"?", "\xd1\x84", true},  // one Cyrillic letter is one character
          {"*B*", "aBc", true},          {"", "", true},
      };
  // The table fixes DOS habits that differ from a shell's: "*.*" matches a name without a dot, "*"
  // matches one that begins with a dot, and letters a to z match in either case. "?" stands for
  // exactly one character, so "A?C" does not match "ac", and the whole name must be used up, so
  // "*.TXT" does not match "a.txt.bak".
  for (const auto& c : cases) EXPECT_EQ(dos_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  // Letters after the Cyrillic one are still raised, so its two bytes pass through unchanged
  // without ending the work.
  EXPECT_EQ(acs::text::upper_latin("aZ\xd1\x84z"), "AZ\xd1\x84Z");
  EXPECT_TRUE(acs::text::fits_cp1251("\xd0\x81\xd1\x91"));  // Ё ё
  // The euro sign is in Windows-1251 and the second character is not: one letter that does not fit
  // is enough to refuse the whole text.
  EXPECT_FALSE(acs::text::fits_cp1251("\xe2\x82\xac\xe6\x97\xa5"));
}

// A backing file system that stores no attributes (exFAT through exfat-fuse) keeps them in memory:
// the same folder opened with the memory store stands for it.
class MemoryAttributesTest : public BackingFsTest {
 protected:
  // Replaces the base class's SetUp without calling it, so just one drive is made; the other
  // helpers and TearDown work on it unchanged.
  void SetUp() override { ASSERT_EQ(BackingFs::create(root_, fs_, AttributeStore::memory), err::ok); }
  // Asks by path anew on each call, so a test sees what the store holds now and not what an
  // earlier open returned.
  std::uint8_t attributes(const Path& p) {
    FileInfo i;
    EXPECT_EQ(fs_->get_info(p, i), err::ok) << p.back();
    return i.attributes;
  }
  // Goes through the drive, unlike write_file, so the store takes part in the creation; the tests
  // on reused names depend on that.
  void make_file(const Path& p) {
    BackingFs::Opened o = open(p, access_read_write, share_deny_none, action_create_new);
    if (o.file) fs_->close(*o.file, true, 0);
  }
};

TEST_F(MemoryAttributesTest, AttributesReadBackByAnySpellingAndNothingIsWrittenToTheFiles) {
  ASSERT_TRUE(fs_->attributes_in_memory());
  fs::create_directory(root_ + "/Docs");
  write_file("Docs/Notes.txt", "n");
  EXPECT_EQ(attributes({"DOCS", "NOTES.TXT"}), dosattr::archive) << "a file never set is archive";
  EXPECT_EQ(attributes({"DOCS"}), dosattr::directory);
  ASSERT_EQ(fs_->set_attributes({"docs", "notes.txt"}, dosattr::read_only | dosattr::hidden), err::ok);
  ASSERT_EQ(fs_->set_attributes({"Docs"}, dosattr::hidden | dosattr::system), err::ok);
  EXPECT_EQ(attributes({"DOCS", "NOTES.TXT"}), dosattr::read_only | dosattr::hidden);
  // Set through "Docs" and read through "dOcS": the store must find the entry under any spelling.
  // The folder bit was not part of the value set and is added on reading.
  EXPECT_EQ(attributes({"dOcS"}), dosattr::hidden | dosattr::system | dosattr::directory);
  EXPECT_EQ(xattr("Docs/Notes.txt"), "<none>");
  EXPECT_EQ(xattr("Docs"), "<none>");

  // Read-only holds: no writing open, no deletion; hidden and system keep the folder out of a find.
  open({"DOCS", "NOTES.TXT"}, access_read_write, share_deny_none, action_open_existing, err::access_denied);
  EXPECT_EQ(fs_->remove({"DOCS", "NOTES.TXT"}), err::access_denied);
  EXPECT_EQ(find({}, "*.*", dosattr::directory), std::set<std::string>{});
  // Docs is both hidden and system, so both bits are asked for along with the folder bit; the find
  // before, with the folder bit alone, had to come back empty.
  EXPECT_EQ(find({}, "*.*", dosattr::directory | dosattr::hidden | dosattr::system),
            std::set<std::string>{"Docs"});
  EXPECT_EQ(find({"DOCS"}, "*.*", 0), std::set<std::string>{});
  EXPECT_EQ(find({"DOCS"}, "*.*", dosattr::hidden), std::set<std::string>{"Notes.txt"});
  EXPECT_EQ(find({"DOCS"}, "*.*", 0, true), std::set<std::string>{}) << "a listing leaves them out too";
  EXPECT_EQ(find({"DOCS"}, "*.*", dosattr::hidden, true), std::set<std::string>{"Notes.txt"});

  // By handle too.
  BackingFs::Opened r = open({"DOCS", "NOTES.TXT"}, access_read, share_deny_none, action_open_existing);
  ASSERT_TRUE(r.file);
  IfsError e;
  EXPECT_EQ(fs_->handle_info(*r.file, e).attributes, dosattr::read_only | dosattr::hidden);
  fs_->close(*r.file, true, 0);
}

TEST_F(MemoryAttributesTest, CreatingAFileKeepsItsAttributesAndAWriteMarksItForBackup) {
  BackingFs::Opened o;
  ASSERT_EQ(fs_->open({"NEW.TXT"}, access_read_write, share_deny_none, action_create_new, dosattr::hidden, o),
            err::ok);
  // The archive bit was not asked for: a newly made file gets it in addition to the attributes
  // given.
  EXPECT_EQ(o.info.attributes, dosattr::hidden | dosattr::archive);
  fs_->close(*o.file, true, 0);
  EXPECT_EQ(attributes({"NEW.TXT"}), dosattr::hidden | dosattr::archive);

  // Setting hidden alone takes the archive bit away, so when it is back after the write, the write
  // must have put it there.
  ASSERT_EQ(fs_->set_attributes({"NEW.TXT"}, dosattr::hidden), err::ok);
  BackingFs::Opened w = open({"NEW.TXT"}, access_read_write, share_deny_none, action_open_existing);
  ASSERT_TRUE(w.file);
  std::size_t done = 0;
  ASSERT_EQ(fs_->write(*w.file, 0, "x", 1, done), err::ok);
  fs_->close(*w.file, true, 0);
  EXPECT_EQ(attributes({"NEW.TXT"}), dosattr::hidden | dosattr::archive);
}

TEST_F(MemoryAttributesTest, ADeletedEntrysAttributesDoNotPassToTheNextOfItsName) {
  make_file({"F.TXT"});
  ASSERT_EQ(fs_->set_attributes({"F.TXT"}, dosattr::hidden | dosattr::system), err::ok);
  // The delete has to drop the stored attributes with the file. The new file is made as "f.txt",
  // which folds to the same key, so anything left over would turn up on it.
  ASSERT_EQ(fs_->remove({"F.TXT"}), err::ok);
  make_file({"f.txt"});
  EXPECT_EQ(attributes({"F.TXT"}), dosattr::archive);

  // A folder takes its entries' attributes with it.
  ASSERT_EQ(fs_->make_dir({"D"}), err::ok);
  make_file({"D", "IN.TXT"});
  ASSERT_EQ(fs_->set_attributes({"D"}, dosattr::hidden), err::ok);
  ASSERT_EQ(fs_->set_attributes({"D", "IN.TXT"}, dosattr::system), err::ok);
  // The folder must be empty before it can go. Afterwards the same two names are made again, and
  // both must start from the defaults.
  ASSERT_EQ(fs_->remove({"D", "IN.TXT"}), err::ok);
  ASSERT_EQ(fs_->remove_dir({"D"}), err::ok);
  ASSERT_EQ(fs_->make_dir({"D"}), err::ok);
  make_file({"D", "IN.TXT"});
  EXPECT_EQ(attributes({"D"}), dosattr::directory);
  EXPECT_EQ(attributes({"D", "IN.TXT"}), dosattr::archive);
}

TEST_F(MemoryAttributesTest, ARenameTakesTheAttributesAlongWithAFoldersEntries) {
  ASSERT_EQ(fs_->make_dir({"OLD"}), err::ok);
  ASSERT_EQ(fs_->make_dir({"OLD", "SUB"}), err::ok);
  make_file({"OLD", "SUB", "A.TXT"});
  make_file({"OLDER.TXT"});  // a name that only begins like the folder's keeps its own
  ASSERT_EQ(fs_->set_attributes({"OLD"}, dosattr::hidden), err::ok);
  ASSERT_EQ(fs_->set_attributes({"OLD", "SUB", "A.TXT"}, dosattr::read_only), err::ok);
  ASSERT_EQ(fs_->set_attributes({"OLDER.TXT"}, dosattr::system), err::ok);

  ASSERT_EQ(fs_->rename({"OLD"}, {"New"}), err::ok);
  EXPECT_EQ(attributes({"NEW"}), dosattr::hidden | dosattr::directory);
  // This file lies two levels below the renamed folder and was not named in the rename, so the
  // attributes stored beneath the old path must move with it.
  EXPECT_EQ(attributes({"NEW", "SUB", "A.TXT"}), dosattr::read_only);
  EXPECT_EQ(attributes({"OLDER.TXT"}), dosattr::system);
  ASSERT_EQ(fs_->make_dir({"OLD"}), err::ok);
  EXPECT_EQ(attributes({"OLD"}), dosattr::directory) << "the old name starts afresh";

  // Into another folder, and a change of letter case alone.
  ASSERT_EQ(fs_->rename({"OLDER.TXT"}, {"NEW", "SUB", "B.TXT"}), err::ok);
  EXPECT_EQ(attributes({"NEW", "SUB", "B.TXT"}), dosattr::system);
  ASSERT_EQ(fs_->rename({"NEW", "SUB", "B.TXT"}, {"NEW", "SUB", "b.txt"}), err::ok);
  EXPECT_EQ(attributes({"NEW", "SUB", "B.TXT"}), dosattr::system);

  // A file that replaces another (an editor's save) brings its own attributes; a read-only target
  // is not replaced.
  ASSERT_EQ(fs_->set_attributes({"NEW", "SUB", "A.TXT"}, dosattr::hidden), err::ok);
  ASSERT_EQ(fs_->rename({"NEW", "SUB", "B.TXT"}, {"NEW", "SUB", "A.TXT"}, true), err::ok);
  EXPECT_EQ(attributes({"NEW", "SUB", "A.TXT"}), dosattr::system);
  make_file({"NEW", "SUB", "C.TXT"});
  ASSERT_EQ(fs_->set_attributes({"NEW", "SUB", "A.TXT"}, dosattr::read_only), err::ok);
  // Which error comes back is left open here; what counts is that both files keep their own
  // attributes after the refusal.
  EXPECT_NE(fs_->rename({"NEW", "SUB", "C.TXT"}, {"NEW", "SUB", "A.TXT"}, true), err::ok);
  EXPECT_EQ(attributes({"NEW", "SUB", "A.TXT"}), dosattr::read_only);
  EXPECT_EQ(attributes({"NEW", "SUB", "C.TXT"}), dosattr::archive);
}

TEST_F(MemoryAttributesTest, TheyLastAsLongAsTheDriveAndNoLonger) {
  make_file({"F.TXT"});
  ASSERT_EQ(fs_->set_attributes({"F.TXT"}, dosattr::hidden), err::ok);
  // A second drive over the same folder while the first is still open: attributes held in memory
  // belong to one drive and are neither shared nor found on disk.
  std::unique_ptr<BackingFs> again;
  ASSERT_EQ(BackingFs::create(root_, again, AttributeStore::memory), err::ok);
  FileInfo i;
  ASSERT_EQ(again->get_info({"F.TXT"}, i), err::ok);
  EXPECT_EQ(i.attributes, dosattr::archive);
}

// Each entry's number is its backing inode's, by path, by handle, from a find and from making it,
// and its links are the backing file system's: a folder's two and one per folder below, none for
// an open file whose name went.
TEST_F(BackingFsTest, EntriesCarryTheirBackingNumberAndLinks) {
  fs::create_directories(root_ + "/Dir/A");
  fs::create_directory(root_ + "/Dir/B");
  write_file("Dir/f.txt", "f");
  auto inode = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(lstat((root_ + "/" + rel).c_str(), &st), 0) << rel;
    return static_cast<std::uint64_t>(st.st_ino);
  };
  FileInfo i;
  ASSERT_EQ(fs_->get_info({"DIR"}, i), err::ok);
  EXPECT_EQ(i.number, inode("Dir"));
  EXPECT_EQ(i.links, 4u);
  ASSERT_EQ(fs_->get_info({"dir", "F.TXT"}, i), err::ok);
  EXPECT_EQ(i.number, inode("Dir/f.txt"));
  EXPECT_EQ(i.links, 1u);
  bool is_dir = false;
  std::uint64_t number = 0;
  ASSERT_EQ(fs_->entry_kind({"Dir", "a"}, is_dir, nullptr, &number), err::ok);
  EXPECT_EQ(number, inode("Dir/A"));
  ASSERT_EQ(fs_->make_dir({"Dir", "New"}, &number), err::ok);
  EXPECT_EQ(number, inode("Dir/New"));
  for (bool names_only : {false, true}) {
    std::unique_ptr<FindHandle> h;
    FindEntry e;
    std::map<std::string, std::uint64_t> found;
    for (IfsError r = fs_->find_open({"Dir"}, "*.*", 0x37, h, e, names_only); r == err::ok;
         r = fs_->find_next(*h, e))
      found[e.name] = e.info.number;
    EXPECT_EQ(found, (std::map<std::string, std::uint64_t>{{"A", inode("Dir/A")},
                                                          {"B", inode("Dir/B")},
                                                          {"New", inode("Dir/New")},
                                                          {"f.txt", inode("Dir/f.txt")}}))
        << "names only: " << names_only;
  }
  // A find tells the numbers of its folder and of the folder's parent, the root's own for the root.
  for (const auto& [dir, self, parent] :
       {std::tuple{Path{"dir", "A"}, inode("Dir/A"), inode("Dir")}, std::tuple{Path{}, inode(""), inode("")}}) {
    std::unique_ptr<FindHandle> h;
    FindEntry e;
    std::uint64_t folders[2] = {0, 0};
    fs_->find_open(dir, "*.*", 0x37, h, e, true, folders);
    EXPECT_EQ(folders[0], self) << dir.size();
    EXPECT_EQ(folders[1], parent) << dir.size();
  }
  BackingFs::Opened o = open({"Dir", "f.txt"}, access_read, share_deny_none, action_open_existing);
  ASSERT_TRUE(o.file);
  EXPECT_EQ(o.info.number, inode("Dir/f.txt"));
  ASSERT_EQ(fs_->remove({"Dir", "f.txt"}), err::ok);
  IfsError e = err::ok;
  i = fs_->handle_info(*o.file, e);
  EXPECT_EQ(e, err::ok);
  EXPECT_EQ(i.links, 0u) << "its name is gone";
  fs_->close(*o.file, true, 0);
}

TEST(FileNumbers, AnotherDevicesNumbersAreFoldedApart) {
  const dev_t backing = makedev(8, 1), other = makedev(8, 2), third = makedev(0, 53);
  EXPECT_EQ(file_number(backing, backing, 12345), 12345u) << "the backing device's are its own";
  const std::uint64_t a = file_number(backing, other, 12345), b = file_number(backing, third, 12345);
  EXPECT_NE(a, 12345u);
  EXPECT_NE(a, b) << "two devices";
  EXPECT_NE(a >> 48, 0u) << "above every number of the backing device's below 2^48";
  EXPECT_EQ(a & 0xFFFFFFFFFFFFu, 12345u) << "one device's numbers stay apart";
  EXPECT_EQ(file_number(backing, other, 12346) - a, 1u);
  EXPECT_EQ(file_number(backing, other, 12345), a) << "the same each time";
}

TEST_F(BackingFsTest, AFolderThatStoresExtendedAttributesKeepsThemThere) {
  // The drive was created without naming a store, so this is what it settles on by itself. The
  // tests above that read user.DOSATTRIB from disk need a temporary folder whose file system
  // supports such attributes.
  EXPECT_FALSE(fs_->attributes_in_memory());
}

TEST(IfsErrors, RefusalAndSharingReachProgramsAsTheirErrno) {
  EXPECT_EQ(errno_of(err::invalid_function), EACCES);
  EXPECT_EQ(errno_of(err::access_denied), EACCES);
  EXPECT_EQ(errno_of(err::sharing_violation), EBUSY);
  EXPECT_EQ(errno_of(err::disk_full), ENOSPC);
  EXPECT_EQ(errno_of(err::file_too_large), EFBIG) << "past the largest file is no full disk";
  EXPECT_EQ(errno_of(ifs_error(9999)), EIO);
  for (int e : {ENOENT, EACCES, EBUSY, ENOSPC, EFBIG, EEXIST, ENOTEMPTY, ENAMETOOLONG, EXDEV, EROFS})
    EXPECT_EQ(errno_of(ifs_error_from_errno(e)), e) << e;
}

}  // namespace
