// Waiting for a child's READY=1: the child's word ends the wait, its end ends it, and a word from
// any other process is not taken for the child's.
#include "platform/posix/service_ready.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/posix/service_notify.h"
#include "tests/support/temp_dir.h"

namespace {

using acs::posix::ReadinessListener;
using Outcome = ReadinessListener::Outcome;
using namespace std::chrono_literals;

class ServiceReady : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(listener_.open(dir_.path().string() + "/notify", &why)) << why;
  }
  // A child that says `words` to the listener (none when empty), then ends at once or, with
  // `linger`, waits until it is killed.
  pid_t child(const std::string& words, bool linger) {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("NOTIFY_SOCKET", listener_.name().c_str(), 1);
      if (!words.empty()) acs::posix::notify_service(words);
      if (linger) pause();
      _exit(0);
    }
    return pid;
  }
  void end(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  testing_support::TempDir dir_{testing_support::TempDir::Enter::no};
  ReadinessListener listener_;
};

TEST_F(ServiceReady, TheChildsReadyEndsTheWait) {
  for (const char* words : {"READY=1", "STATUS=serving\nREADY=1\nMAINPID=1"}) {
    const pid_t pid = child(words, true);
    EXPECT_EQ(listener_.wait_ready(pid, 120s), Outcome::ready) << words;
    end(pid);
  }
}

TEST_F(ServiceReady, AChildThatEndsUnreadyEndsTheWait) {
  for (const char* words : {"", "STATUS=starting", "READY=0"}) {
    const pid_t pid = child(words, false);
    EXPECT_EQ(listener_.wait_ready(pid, 120s), Outcome::ended) << words;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid) << "the ended child is left for its parent to reap";
  }
}

TEST_F(ServiceReady, AnotherProcesssWordIsNotTheChilds) {
  const pid_t pid = child("", true);
  setenv("NOTIFY_SOCKET", listener_.name().c_str(), 1);
  ASSERT_TRUE(acs::posix::notify_service("READY=1"));  // the test itself, not the child
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(listener_.wait_ready(pid, 200ms), Outcome::timed_out);
  end(pid);
}

}  // namespace
