// Drive A: on a real FUSE mount as programs that walk, copy and check trees see it: file numbers
// that stay while the kernel forgets and finds a file again, the numbers listings give, and the
// answers a native file system gives for links, sizes past the largest file, long folder paths and
// read-only folders.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mount_fixture.h"

namespace fs = std::filesystem;
using namespace acs::test;

namespace {

std::string errno_name(int e) {
  const char* n = strerrorname_np(e);
  return n != nullptr ? n : std::to_string(e);
}

// "ok" or the errno's name of the last call.
std::string result(bool ok) { return ok ? "ok" : errno_name(errno); }

class PosixAnswersTest : public MountTest {
 protected:
  // Makes the kernel let go of every name and node of the drive it does not need (every one,
  // as nothing of the drive is open), and waits until the host has been told so.
  void forget_all_nodes() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (front_->nodes_known() > 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the kernel still holds " << front_->nodes_known() << " nodes of the drive";
      drop_caches();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static void drop_caches() {
    std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
  }

  ino_t number(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st.st_ino;
  }

  // The names of a folder on the drive with the number each one's entry gives.
  std::map<std::string, ino_t> listed(const std::string& path) {
    std::map<std::string, ino_t> out;
    DIR* d = opendir(path.c_str());
    EXPECT_NE(d, nullptr) << path << ": " << std::strerror(errno);
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) out[e->d_name] = e->d_ino;
    closedir(d);
    return out;
  }
};

// ---- file numbers ----------------------------------------------------------------------------

TEST_F(PosixAnswersTest, AFileKeepsItsNumberWhenTheKernelForgetsItsNode) {
  write_backing("top.txt", "t");
  fs::create_directories(b("Dir/Deeper"));
  write_backing("Dir/Deeper/low.txt", "l");
  mount();
  const std::vector<std::string> entries = {"top.txt", "Dir", "Dir/Deeper", "Dir/Deeper/low.txt"};
  std::map<std::string, ino_t> first;
  std::set<ino_t> distinct;
  for (const auto& e : entries) {
    first[e] = number(m(e));
    distinct.insert(first[e]);
    struct stat backing {};
    ASSERT_EQ(lstat(b(e).c_str(), &backing), 0);
    EXPECT_EQ(first[e], backing.st_ino) << e << ": the backing file's own number";
  }
  EXPECT_EQ(distinct.size(), entries.size()) << "two entries share a number";
  // Each round: the kernel forgets every node, then finds the entries again by other spellings
  // too (each a node of its own), and every one has the number it had.
  for (int round = 0; round < 3; ++round) {
    forget_all_nodes();
    if (HasFatalFailure()) return;
    for (const auto& e : entries) EXPECT_EQ(number(m(e)), first[e]) << e << " in round " << round;
    EXPECT_EQ(number(m("DIR/deeper/LOW.TXT")), first["Dir/Deeper/low.txt"]) << "another spelling";
  }
}

TEST_F(PosixAnswersTest, AListingGivesTheNumbersAStatGives) {
  fs::create_directories(b("Dir/Sub"));
  write_backing("Dir/a.txt", "a");
  write_backing("Dir/b.txt", "b");
  write_backing("top.txt", "t");
  mount();
  for (int round = 0; round < 2; ++round) {
    // Listed first, while the kernel knows none of the names (the second round after it forgot).
    std::map<std::string, ino_t> in_dir = listed(m("Dir"));
    std::map<std::string, ino_t> in_root = listed(mnt_);
    ASSERT_EQ(in_dir.size(), 5u) << "., .., a.txt, b.txt, Sub";
    for (const char* n : {"a.txt", "b.txt", "Sub"})
      EXPECT_EQ(in_dir[n], number(m(std::string("Dir/") + n))) << n << " in round " << round;
    EXPECT_EQ(in_dir["."], number(m("Dir")));
    EXPECT_EQ(in_dir[".."], number(mnt_)) << "the root is the folder's parent";
    EXPECT_EQ(in_root["."], number(mnt_));
    EXPECT_EQ(in_root["top.txt"], number(m("top.txt")));
    EXPECT_EQ(in_root["Dir"], number(m("Dir")));
    forget_all_nodes();
    if (HasFatalFailure()) return;
  }
}

TEST_F(PosixAnswersTest, RenamesKeepTheNumberAndTheDriveHasNoHardLinks) {
  write_backing("f.txt", "f");
  write_backing("old.txt", "old");
  fs::create_directories(b("From/Inner"));
  write_backing("From/Inner/in.txt", "in");
  fs::create_directory(b("To"));
  mount();
  const ino_t file = number(m("f.txt"));
  const ino_t folder = number(m("From"));
  const ino_t inner = number(m("From/Inner/in.txt"));
  ASSERT_EQ(rename(m("f.txt").c_str(), m("To/g.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(number(m("To/g.txt")), file) << "moved to another folder";
  ASSERT_EQ(rename(m("From").c_str(), m("To/Moved").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(number(m("To/Moved")), folder);
  EXPECT_EQ(number(m("To/Moved/Inner/in.txt")), inner) << "a file below a moved folder";
  // A rename onto a file: the name takes the number of the file that replaced it.
  ASSERT_EQ(rename(m("To/g.txt").c_str(), m("old.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(number(m("old.txt")), file);
  forget_all_nodes();
  if (HasFatalFailure()) return;
  EXPECT_EQ(number(m("old.txt")), file);
  EXPECT_EQ(number(m("To/Moved/Inner/in.txt")), inner);
  // No second name for a file: a FAT drive has no links.
  EXPECT_EQ(result(link(m("old.txt").c_str(), m("second.txt").c_str()) == 0), "EPERM");
  EXPECT_FALSE(fs::exists(b("second.txt")));
}

// A tree copied out of the drive and removed, while the kernel forgets the drive's nodes all the
// time: no file is "replaced while being copied", no folder "changed during the walk".
TEST_F(PosixAnswersTest, ATreeIsCopiedAndRemovedWhileTheKernelForgetsItsNodes) {
  constexpr int kFolders = 12, kFiles = 25;
  for (int d = 0; d < kFolders; ++d) {
    fs::create_directories(b("tree/d" + std::to_string(d) + "/sub"));
    for (int f = 0; f < kFiles; ++f)
      write_backing("tree/d" + std::to_string(d) + (f % 2 ? "/sub" : "") + "/f" + std::to_string(f) + ".txt",
                    std::string(100 + f, static_cast<char>('a' + f % 26)));
  }
  mount();
  // Runs a program while the kernel is made to forget, again and again, until the program ends.
  auto while_forgetting = [&](const std::vector<std::string>& argv) {
    std::atomic<bool> done{false};
    RunResult r;
    std::thread program([&] {
      r = run(argv);
      done = true;
    });
    int drops = 0;
    while (!done) {
      drop_caches();
      ++drops;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    program.join();
    return std::make_pair(r, drops);
  };
  auto [copy, copy_drops] = while_forgetting({"env", "LC_ALL=C", "cp", "-r", m("tree"), dir_ + "/copy"});
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(copy.err, "") << "after " << copy_drops << " drops";
  RunResult diff = run({"diff", "-r", b("tree"), dir_ + "/copy"});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  auto [removal, removal_drops] = while_forgetting({"env", "LC_ALL=C", "rm", "-r", m("tree")});
  EXPECT_EQ(removal.status, 0) << removal.err;
  EXPECT_EQ(removal.err, "") << "after " << removal_drops << " drops";
  EXPECT_FALSE(fs::exists(b("tree")));
}

// ---- the answers of a native file system -----------------------------------------------------

TEST_F(PosixAnswersTest, TheDriveAnswersAsANativeFileSystemDoes) {
  mount();
  // The path text A:\... holds 259 characters: a folder is made where its listing (\*.*) fits,
  // up to 255; a file may take the rest.
  // Four folders of names of 50 characters: "A:" and "\" before each name make 206.
  auto deep_folder = [&] {
    std::string rel;
    for (int i = 0; i < 4; ++i) rel += (i ? "/" : "") + std::string(50, static_cast<char>('p' + i));
    fs::create_directories(b(rel));
    return rel;
  };
  auto path_of_length = [&](std::size_t text_length) {
    return deep_folder() + "/" + std::string(text_length - 207, 'z');
  };
  auto links_of = [&](const std::string& path) {
    struct stat st {};
    return stat(m(path).c_str(), &st) == 0 ? std::to_string(st.st_nlink) : errno_name(errno);
  };
  auto mode_of = [&](const std::string& path) {
    struct stat st {};
    if (stat(m(path).c_str(), &st) != 0) return errno_name(errno);
    char text[16];
    std::snprintf(text, sizeof text, "%s%04o", S_ISDIR(st.st_mode) ? "d" : "-", st.st_mode & 07777);
    return std::string(text);
  };
  // Far past what ext4, xfs or btrfs hold in a file, inside what the kernel lets reach the host.
  const off_t past = static_cast<off_t>(1) << 62;
  // A backing folder on a file system without such a limit (tmpfs) has no largest file to pass.
  write_backing("probe.txt", "");
  const bool limited = truncate(b("probe.txt").c_str(), past) != 0 && errno == EFBIG;
  fs::remove(b("probe.txt"));
  struct Case {
    const char* what;
    std::function<std::string()> answer;
    std::string expected;
    bool needs_largest_file = false;
  };
  const Case cases[] = {
      {"a folder counts two links and one for each folder below it",
       [&] {
         run({"mkdir", "-p", m("d/a/x"), m("d/b")});
         write_backing("d/file.txt", "files count none");
         std::string r = links_of("d");
         r += " " + links_of("d/a");
         return r + " " + links_of("d/b");
       },
       "4 3 2"},
      {"a folder removed from a folder takes its link away",
       [&] {
         run({"mkdir", "-p", m("r/a"), m("r/b")});
         std::string r = result(rmdir(m("r/b").c_str()) == 0);
         return r + " " + links_of("r");
       },
       "ok 3"},
      {"a file counts one link",
       [&] {
         write_backing("one.txt", "1");
         return links_of("one.txt");
       },
       "1"},
      {"an open file whose name was removed counts none",
       [&] {
         write_backing("gone.txt", "g");
         int fd = open(m("gone.txt").c_str(), O_RDONLY);
         if (fd < 0) return "open " + errno_name(errno);
         std::string r = result(unlink(m("gone.txt").c_str()) == 0);
         struct stat st {};
         r += fstat(fd, &st) == 0 ? " " + std::to_string(st.st_nlink) : " " + errno_name(errno);
         close(fd);
         return r;
       },
       "ok 0"},
      {"an open file replaced by a rename counts none, its successor one",
       [&] {
         write_backing("kept.txt", "old");
         write_backing("new.txt", "new");
         int fd = open(m("kept.txt").c_str(), O_RDONLY);
         if (fd < 0) return "open " + errno_name(errno);
         std::string r = result(rename(m("new.txt").c_str(), m("kept.txt").c_str()) == 0);
         struct stat st {};
         r += fstat(fd, &st) == 0 ? " " + std::to_string(st.st_nlink) : " " + errno_name(errno);
         close(fd);
         return r + " " + links_of("kept.txt");
       },
       "ok 0 1"},
      {"a truncation past the largest file answers EFBIG, as the backing folder does, and changes nothing",
       [&] {
         write_backing("big.txt", "small");
         std::string native = result(truncate(b("big.txt").c_str(), past) == 0);
         std::string by_path = result(truncate(m("big.txt").c_str(), past) == 0);
         int fd = open(m("big.txt").c_str(), O_WRONLY);
         std::string by_handle = fd < 0 ? "open " + errno_name(errno) : result(ftruncate(fd, past) == 0);
         if (fd >= 0) close(fd);
         return native + " " + by_path + " " + by_handle + " " + read_backing("big.txt");
       },
       "EFBIG EFBIG EFBIG small", true},
      {"a write past the largest file answers EFBIG",
       [&] {
         write_backing("w.txt", "w");
         int fd = open(m("w.txt").c_str(), O_WRONLY);
         if (fd < 0) return "open " + errno_name(errno);
         std::string r = result(pwrite(fd, "x", 1, past) == 1);
         close(fd);
         return r + " " + read_backing("w.txt");
       },
       "EFBIG w", true},
      {"folders of paths of 255 to 259 characters: the one that can be listed is made and listed",
       [&] {
         std::string r;
         for (std::size_t len = 255; len <= 259; ++len) {
           const std::string path = m(path_of_length(len));
           r += result(mkdir(path.c_str(), 0777) == 0);
           r += " ";
         }
         DIR* d = opendir(m(path_of_length(255)).c_str());
         r += d != nullptr ? "listed" : "opendir " + errno_name(errno);
         if (d != nullptr) closedir(d);
         for (std::size_t len = 256; len <= 259; ++len)
           if (fs::exists(b(path_of_length(len)))) r += " made:" + std::to_string(len);
         return r;
       },
       "ok ENAMETOOLONG ENAMETOOLONG ENAMETOOLONG ENAMETOOLONG listed"},
      {"files of paths of 259 characters are made, of 260 refused",
       [&] {
         const std::string folder = path_of_length(255);
         fs::create_directories(b(folder));
         const std::string fits = m(folder + "/abc"), too_long = m(folder + "/abcd");
         int fd = open(fits.c_str(), O_CREAT | O_WRONLY, 0666);
         std::string r = fd >= 0 ? "ok" : errno_name(errno);
         if (fd >= 0) close(fd);
         fd = open(too_long.c_str(), O_CREAT | O_WRONLY, 0666);
         r += fd >= 0 ? " ok" : " " + errno_name(errno);
         if (fd >= 0) close(fd);
         return r;
       },
       "ok ENAMETOOLONG"},
      {"a folder is not moved where it could not be listed, a file is",
       [&] {
         fs::create_directories(b("mover"));
         write_backing("mover.txt", "m");
         std::string r = result(rename(m("mover").c_str(), m(path_of_length(257)).c_str()) == 0);
         r += fs::is_directory(b("mover")) ? " stayed" : " moved";
         const std::string to = m(path_of_length(259));
         r += " ";
         r += result(rename(m("mover.txt").c_str(), to.c_str()) == 0);
         return r;
       },
       "ENAMETOOLONG stayed ok"},
      {"a read-only folder shows it in its mode, and loses it again",
       [&] {
         fs::create_directory(b("ro"));
         std::string r = mode_of("ro");
         for (mode_t mode : {0555, 0755}) {
           r += " " + result(chmod(m("ro").c_str(), mode) == 0);
           r += " " + mode_of("ro");
         }
         return r;
       },
       "d0777 ok d0555 ok d0777"},
      {"a read-only folder still takes new entries, as on DOS",
       [&] {
         fs::create_directory(b("rof"));
         std::string r = result(chmod(m("rof").c_str(), 0555) == 0);
         int fd = open(m("rof/new.txt").c_str(), O_CREAT | O_WRONLY, 0666);
         r += fd >= 0 ? " made" : " " + errno_name(errno);
         if (fd >= 0) close(fd);
         return r;
       },
       "ok made"},
      {"a folder renamed longer pushes a file past 259 characters until it is renamed back",
       [&] {
         // 206 + "\" + 10 + "\" + 41 = 259.
         const std::string base = deep_folder() + "/";
         const std::string shorter = base + std::string(10, 's'), longer = base + std::string(12, 's');
         fs::create_directories(b(shorter));
         write_backing(shorter + "/" + std::string(41, 'f'), "kept");
         std::string r = result(rename(m(shorter).c_str(), m(longer).c_str()) == 0);
         const std::string file = m(longer + "/" + std::string(41, 'f'));
         int fd = open(file.c_str(), O_RDONLY);
         r += fd >= 0 ? " opened" : " " + errno_name(errno);
         if (fd >= 0) close(fd);
         r += " " + result(unlink(file.c_str()) == 0);
         r += " " + result(rename(m(longer).c_str(), m(shorter).c_str()) == 0);
         return r + " " + read_backing(shorter + "/" + std::string(41, 'f'));
       },
       "ok ENAMETOOLONG ENAMETOOLONG ok kept"},
      {"a read-only folder cannot be removed",
       [&] {
         fs::create_directory(b("keep"));
         chmod(m("keep").c_str(), 0555);
         std::string r = result(rmdir(m("keep").c_str()) == 0);
         return r + (fs::is_directory(b("keep")) ? " kept" : " gone");
       },
       "EACCES kept"},
      {"a read-only file cannot be removed, not even by rm -f",
       [&] {
         write_backing("ro.txt", "ro");
         std::string r = result(chmod(m("ro.txt").c_str(), 0444) == 0);
         r += " " + mode_of("ro.txt");
         r += " " + std::to_string(run({"rm", "-f", m("ro.txt")}).status);
         return r + (fs::exists(b("ro.txt")) ? " kept" : " gone");
       },
       "ok -0444 1 kept"},
      {"a file never carries an execute bit",
       [&] {
         write_backing("x.sh", "#!/bin/sh\n");
         std::string r = result(chmod(m("x.sh").c_str(), 0755) == 0);
         r += " " + mode_of("x.sh");
         r += " " + result(access(m("x.sh").c_str(), X_OK) == 0);
         // env answers 126 for a program it found and could not run, 127 for none found.
         r += " " + std::to_string(run({"env", m("x.sh")}).status);
         return r + " " + std::to_string(run({"sh", m("x.sh")}).status);
       },
       "ok -0666 EACCES 126 0"},
  };
  for (const Case& c : cases) {
    if (c.needs_largest_file && !limited) {
      std::cout << "left out, the backing folder's file system has no largest file: " << c.what << "\n";
      continue;
    }
    EXPECT_EQ(c.answer(), c.expected) << c.what;
  }
}

}  // namespace
