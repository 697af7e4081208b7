// The file system beneath drive A: resolving paths on many threads while folders are renamed under
// them, on a real temporary backing folder.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "acsifs/backing/backing_fs.h"
#include "acsifs/backing/ifs_errors.h"
#include "common/share_ioctl.h"
#include "tests/support/temp_dir.h"

using namespace acs::ifs;

namespace {

std::string read_all(BackingFs& fs, const Path& p, IfsError& e) {
  BackingFs::Opened o;
  e = fs.open(p, access_read, share_deny_none, action_open_existing, 0, o);
  if (failed(e)) return "";
  char buf[16];
  std::size_t done = 0;
  fs.read(*o.file, 0, buf, sizeof buf, done);
  fs.close(*o.file, true, 0);
  return std::string(buf, done);
}

// Readers keep finding the folders under both names (and so keep them in the folders found)
// while one thread renames the folder back and forth: once a rename has answered, the old name
// leads nowhere and the new one to the file, however the readers' walks met the rename.
TEST(BackingFsThreads, ARenamedFolderIsNeverFoundUnderItsOldNameOnceTheRenameAnswered) {
  testing_support::TempDir dir{testing_support::TempDir::Enter::no, "acs-threads"};
  std::unique_ptr<BackingFs> fs;
  ASSERT_EQ(BackingFs::create(dir.path().string(), fs), err::ok);
  ASSERT_EQ(fs->make_dir({"X"}), err::ok);
  ASSERT_EQ(fs->make_dir({"X", "SUB"}), err::ok);
  ASSERT_EQ(fs->make_dir({"X", "SUB", "DEEP"}), err::ok);
  BackingFs::Opened o;
  ASSERT_EQ(fs->open({"X", "SUB", "DEEP", "F"}, access_write, share_deny_none, action_create_new, 0, o),
            err::ok);
  std::size_t done = 0;
  fs->write(*o.file, 0, "data", 4, done);
  fs->close(*o.file, true, 0);

  const Path at_x{"X", "SUB", "DEEP", "F"}, at_y{"Y", "SUB", "DEEP", "F"};
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      FileInfo i;
      while (!stop.load()) {
        fs->get_info(t % 2 == 0 ? at_x : at_y, i);
        fs->get_info({t % 2 == 0 ? "Y" : "X", "SUB"}, i);
        reads.fetch_add(1);
      }
    });
  }
  // Enough rounds that the readers ran in between, however the threads are scheduled.
  int round = 0;
  for (; round < 400 || reads.load() < 2000; ++round) {
    const bool to_y = round % 2 == 0;
    ASSERT_EQ(fs->rename({to_y ? "X" : "Y"}, {to_y ? "Y" : "X"}), err::ok) << round;
    IfsError e;
    EXPECT_EQ(read_all(*fs, to_y ? at_y : at_x, e), "data") << round;
    FileInfo i;
    EXPECT_EQ(fs->get_info(to_y ? at_x : at_y, i), err::path_not_found) << round;
    if (::testing::Test::HasFailure()) break;
    if (round > 100000) break;
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_LE(fs->folders_open(), fs->folder_bound());
}

// Names looked up on many threads while other threads make and remove files in the same folder
// (each change noted in the folder's names): a file that stays is always found, in any spelling
// of a to z, a name that was never made is never found, and a file just made is there to be
// removed. A lookup that misses reads the folder's names again, and that reading may cross a
// change within one tick of the folder's clock.
TEST(BackingFsThreads, NamesAreFoundWhileTheFolderChangesBesideThem) {
  testing_support::TempDir dir{testing_support::TempDir::Enter::no, "acs-threads"};
  std::unique_ptr<BackingFs> fs;
  ASSERT_EQ(BackingFs::create(dir.path().string(), fs), err::ok);
  ASSERT_EQ(fs->make_dir({"D"}), err::ok);
  BackingFs::Opened o;
  ASSERT_EQ(fs->open({"D", "Stays.txt"}, access_write, share_deny_none, action_create_new, 0, o), err::ok);
  fs->close(*o.file, true, 0);
  std::atomic<bool> stop{false};
  std::atomic<long> lookups{0}, lost{0}, phantom{0}, not_made{0}, not_removed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        bool is_dir = true;
        if (failed(fs->entry_kind({"D", t % 2 == 0 ? "STAYS.TXT" : "stays.TXT"}, is_dir)) || is_dir) ++lost;
        if (!failed(fs->entry_kind({"D", "NEVER.TXT"}, is_dir))) ++phantom;
        lookups.fetch_add(1);
      }
    });
  std::vector<std::thread> changers;
  for (int t = 0; t < 2; ++t)
    changers.emplace_back([&, t] {
      const Path p{"D", "W" + std::to_string(t) + ".TXT"};
      for (int i = 0; i < 300 || lookups.load() < 2000; ++i) {
        BackingFs::Opened w;
        if (failed(fs->open(p, access_write, share_deny_none, action_create_new, 0, w))) {
          ++not_made;
          break;
        }
        fs->close(*w.file, true, 0);
        if (failed(fs->remove(p))) {
          ++not_removed;
          break;
        }
        if (i > 100000) break;
      }
    });
  for (auto& c : changers) c.join();
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(lost.load(), 0) << "a file that stays was not found";
  EXPECT_EQ(phantom.load(), 0) << "a name never made was found";
  EXPECT_EQ(not_made.load(), 0) << "a file could not be made anew";
  EXPECT_EQ(not_removed.load(), 0) << "a file just made was not found to be removed";
}

}  // namespace
