// A drive that goes and comes back under a running acsdesk (a stick pulled and plugged in again:
// its host ends and a new one serves the same mount point) is never served open for a moment. A
// program of another user polls a file of the drive in a loop all the while: it reads the file in
// the administrator's session, and then nothing, through the drive's going, its return and
// acsdesk's start-up protection on the new host, until the administrator logs in again.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "road_fixture.h"
#include "tests/support/temp_dir.h"

namespace road {
namespace {

using namespace std::chrono_literals;
using testing_support::write_bytes;

constexpr char kContent[] = "for everybody";

// `cat FILE` again and again as the user nobody, everything it prints (the file, or its error)
// appended to a file of the test.
class Poller {
 public:
  Poller(const fs::path& file, const fs::path& out) : out_(out) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
            "while :; do cat \"$1\"; sleep 0.01; done", "poller", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Poller() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string said() const {
    std::ifstream in(out_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Waits (a minute at most) until it says `text` at or after offset `from`; the offset where it
  // did, or npos.
  std::size_t wait_for(const std::string& text, std::size_t from = 0) const {
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
      const std::size_t at = said().find(text, from);
      if (at != std::string::npos) return at;
    }
    return std::string::npos;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

class ReplugRoad : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(backing("DOCS"));
    write_bytes(backing("DOCS/PLAN.TXT"), "the plan\n");
    fs::create_directories(backing("PUBLIC"));
    write_bytes(backing("PUBLIC/README.TXT"), std::string(kContent) + "\n");
    make_data_folder("admin", "s3cret");
    start_host(acs::test::HostOptions().with({"--allow-other"}));
  }
};

TEST_F(ReplugRoad, ADriveThatComesBackUnderARunningAcsdeskIsNeverServedOpen) {
  Poller poller(drive("PUBLIC/README.TXT"), dir_ / "poller.out");
  const Outcome start = start_desk();
  ASSERT_EQ(start.error, "") << desk_log();
  ASSERT_EQ(start.boxes, std::vector<Box>{});
  ASSERT_NE(poller.wait_for("Permission denied"), std::string::npos) << poller.said();
  log_in("admin", "s3cret");
  ASSERT_EQ(desk_->order({"windows"}).answer, std::string(kAdmin) + " (maximised)");
  // The session has the whole drive open: the poller reads the file, as it may.
  ASSERT_NE(poller.wait_for(kContent), std::string::npos) << poller.said();

  // Pulled: the drive goes, the program ends the session and says so once.
  stop_host();
  const std::size_t gone = poller.wait_for("No such file", poller.said().size());
  ASSERT_NE(gone, std::string::npos) << poller.said();
  std::vector<Box> boxes;
  ASSERT_NO_FATAL_FAILURE(wait_for_unasked_boxes(boxes));
  EXPECT_EQ(boxes, std::vector<Box>{kChannelLost});

  // Plugged in again: locked from the new host's first answer, and the program's start-up
  // protection runs on it (its folders hidden anew).
  start_host(acs::test::HostOptions().with({"--allow-other"}));
  EXPECT_TRUE(become_hidden({"DOCS", "PUBLIC"}));
  EXPECT_NE(poller.wait_for("Permission denied", gone), std::string::npos) << poller.said().substr(gone);
  EXPECT_FALSE(can_read("PUBLIC/README.TXT"));
  EXPECT_EQ(poller.said().find(kContent, gone), std::string::npos) << poller.said().substr(gone);

  // Logged in again: the poller reads, so it was polling the drive all along.
  const std::size_t before_login = poller.said().size();
  log_in("admin", "s3cret");
  EXPECT_NE(poller.wait_for(kContent, before_login), std::string::npos);
  EXPECT_EQ(poller.said().substr(gone, before_login - gone).find(kContent), std::string::npos);
}

}  // namespace
}  // namespace road
