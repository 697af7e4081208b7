// The change watchers of platform/win32 on a real drive: the host's FUSE front end serves a
// backing folder at a mount point in this process, real programs change files through the mount,
// and each watcher reports only its own kind of change inside its one folder.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/device.h"
#include "platform/win32/notify.h"
#include "tests/integration/host/mount_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using acs::test::run;

// Counts what a watcher hands out, with the root number each report carried.
struct Reports {
  std::mutex lock;
  std::vector<std::uint64_t> numbers;
  std::atomic<int> count{0};
  win32::ChangeNotifier::Report function() {
    return [this](std::uint64_t number) {
      std::lock_guard guard(lock);
      numbers.push_back(number);
      ++count;
    };
  }
  bool wait_for(int n) const {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(2ms)) {
      if (count >= n) return true;
    }
    return false;
  }
};

class DriveWatchers : public acs::test::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(b("home/sub"));
    for (const char* f : {"home/f.txt", "home/sub/s.txt", "home/mark.txt", "top.txt"}) {
      write_backing(f, "text\n");
    }
    mount();
  }
  void TearDown() override {
    writes_.reset();
    attributes_.reset();
    MountTest::TearDown();
  }
  void watch(const std::string& root) {
    writes_ = std::make_unique<win32::ChangeNotifier>(root, win32::FILE_NOTIFY_CHANGE_LAST_WRITE,
                                                      write_reports.function());
    attributes_ = std::make_unique<win32::ChangeNotifier>(root, win32::FILE_NOTIFY_CHANGE_ATTRIBUTES,
                                                          attribute_reports.function());
  }
  // A change of each kind to a file of the home folder, after which every earlier report has
  // been handed out.
  void mark(int writes_before, int attributes_before) {
    ASSERT_EQ(run({"sh", "-c", "echo m >> \"$1\"", "sh", m("home/mark.txt")}).status, 0);
    ASSERT_EQ(run({"chmod", "0640", m("home/mark.txt")}).status, 0);
    ASSERT_TRUE(write_reports.wait_for(writes_before + 1));
    ASSERT_TRUE(attribute_reports.wait_for(attributes_before + 1));
  }

  Reports write_reports, attribute_reports;
  std::unique_ptr<win32::ChangeNotifier> writes_, attributes_;
};

struct ChangeCase {
  const char* name;
  std::vector<std::string> command;  // $H is the home folder through the mount, $B behind it
  int writes, attributes;            // reports of each watcher
};

class ChangeKinds : public DriveWatchers, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeKinds, EachWatcherReportsItsOwnKindInsideItsFolderOnly) {
  const ChangeCase& c = GetParam();
  watch(m("home"));
  ASSERT_TRUE(writes_->watching());
  ASSERT_TRUE(attributes_->watching());
  std::vector<std::string> argv;
  for (std::string arg : c.command) {
    for (auto [key, value] : {std::pair{"$H", m("home")}, std::pair{"$B", b("home")}}) {
      for (std::size_t at; (at = arg.find(key)) != std::string::npos;) arg.replace(at, 2, value);
    }
    argv.push_back(arg);
  }
  const acs::test::RunResult r = run(argv);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  mark(c.writes, c.attributes);
  EXPECT_EQ(write_reports.count, c.writes + 1);
  EXPECT_EQ(attribute_reports.count, c.attributes + 1);
}

INSTANTIATE_TEST_SUITE_P(
    ThroughTheMount, ChangeKinds,
    ::testing::Values(
        ChangeCase{"append", {"sh", "-c", "echo x >> $H/f.txt"}, 1, 0},
        ChangeCase{"new_file_written", {"sh", "-c", "echo x > $H/new.txt"}, 1, 0},
        ChangeCase{"truncate", {"truncate", "-s", "1", "$H/f.txt"}, 1, 0},
        ChangeCase{"chmod", {"chmod", "0600", "$H/f.txt"}, 0, 1},
        ChangeCase{
            "dos_attributes", {"setfattr", "-n", "user.DOSATTRIB", "-v", "\"0x21\"", "$H/f.txt"}, 0, 1},
        ChangeCase{"touch", {"touch", "-d", "2020-01-01", "$H/f.txt"}, 0, 1},
        ChangeCase{"read", {"cat", "$H/f.txt"}, 0, 0}, ChangeCase{"listing", {"ls", "-la", "$H"}, 0, 0},
        // Subfolders are not watched.
        ChangeCase{"in_a_subfolder", {"sh", "-c", "echo x >> $H/sub/s.txt; chmod 0600 $H/sub/s.txt"}, 0, 0},
        // Events about the watched folder itself carry no name: no reports.
        ChangeCase{"the_folders_own_attributes",
                   {"sh", "-c", "chmod 0750 $H; setfattr -n user.DOSATTRIB -v '\"0x2\"' $H"},
                   0,
                   0},
        // Changes behind the mount never reach its watchers.
        ChangeCase{"behind_the_mount", {"sh", "-c", "echo x >> $B/f.txt; chmod 0600 $B/f.txt"}, 0, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DriveWatchers, AfterARePointOnlyTheNewFoldersChangesAreReported) {
  watch(m(""));
  ASSERT_EQ(run({"sh", "-c", "echo x >> \"$1\"", "sh", m("top.txt")}).status, 0);
  ASSERT_TRUE(write_reports.wait_for(1));
  const std::uint64_t first = writes_->root_number();
  // Changes of the old root made just before the re-point: whatever is still queued is dropped.
  ASSERT_EQ(run({"sh", "-c", "echo x >> \"$1\"; echo x >> \"$1\"", "sh", m("top.txt")}).status, 0);
  const int before = write_reports.count;
  EXPECT_TRUE(writes_->set_root(m("home")));
  EXPECT_TRUE(attributes_->set_root(m("home")));
  EXPECT_EQ(writes_->root(), m("home"));
  const std::uint64_t second = writes_->root_number();
  EXPECT_GT(second, first);
  const int at_re_point = write_reports.count;
  EXPECT_LE(at_re_point - before, 2);
  ASSERT_EQ(run({"sh", "-c", "echo x >> \"$1\"", "sh", m("top.txt")}).status, 0);
  mark(at_re_point, 0);
  EXPECT_EQ(write_reports.count, at_re_point + 1);
  std::lock_guard guard(write_reports.lock);
  // Every report handed out after the re-point carries the new root's number.
  EXPECT_EQ(write_reports.numbers.back(), second);
  for (std::size_t i = 0; i < static_cast<std::size_t>(at_re_point); ++i) {
    EXPECT_EQ(write_reports.numbers[i], first);
  }
}

TEST_F(DriveWatchers, ARootThatCannotBeWatchedReportsNothingUntilTheNextRePoint) {
  watch(m("home"));
  struct Bad {
    std::string root;
    win32::DWORD error;
  };
  // No host answers for drive B: here: the drive is not known.
  for (const Bad& bad : {Bad{m("missing"), win32::ERROR_FILE_NOT_FOUND},
                         Bad{m("home/f.txt"), win32::ERROR_DIRECTORY}, Bad{"B:\\", win32::ERROR_NOT_READY}}) {
    SCOPED_TRACE(bad.root);
    EXPECT_FALSE(writes_->set_root(bad.root));
    EXPECT_EQ(win32::GetLastError(), bad.error);
    EXPECT_FALSE(writes_->watching());
    EXPECT_EQ(writes_->root(), bad.root);
    ASSERT_EQ(run({"sh", "-c", "echo x >> \"$1\"", "sh", m("home/f.txt")}).status, 0);
  }
  EXPECT_TRUE(writes_->set_root(m("home")));
  mark(0, 0);
  EXPECT_EQ(write_reports.count, 1);
}

TEST_F(DriveWatchers, AWatchedFolderThatGoesAwayReportsNothingMore) {
  fs::create_directories(b("gone"));
  watch(m("gone"));
  ASSERT_TRUE(writes_->watching());
  ASSERT_EQ(run({"rmdir", m("gone")}).status, 0);
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       writes_->watching() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(writes_->watching());
  // A new folder of that name is another folder: it is not watched until pointed at.
  ASSERT_EQ(run({"mkdir", m("gone")}).status, 0);
  ASSERT_EQ(run({"sh", "-c", "echo x > \"$1\"", "sh", m("gone/f.txt")}).status, 0);
  EXPECT_TRUE(writes_->set_root(m("gone")));
  ASSERT_EQ(run({"sh", "-c", "echo x >> \"$1\"", "sh", m("gone/f.txt")}).status, 0);
  ASSERT_TRUE(write_reports.wait_for(1));
  EXPECT_EQ(write_reports.count, 1);
}

TEST_F(DriveWatchers, EndWhileChangesPourInAndHandNothingOutAfterwards) {
  watch(m("home"));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) std::ofstream(m("home/f.txt"), std::ios::app) << "x";
  });
  ASSERT_TRUE(write_reports.wait_for(3));
  writes_.reset();
  attributes_.reset();
  const int after = write_reports.count;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(write_reports.count, after);
  stop = true;
  writer.join();
}

TEST(ChangeNotifier, AFilterOfNeitherKindWatchesNothing) {
  win32::ChangeNotifier n("/tmp", 0, [](std::uint64_t) {});
  EXPECT_FALSE(n.watching());
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_NOT_SUPPORTED);
}

}  // namespace
