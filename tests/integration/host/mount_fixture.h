// A real drive A: for a test: a temporary backing folder served by the FUSE front end in this
// process (so tests can put hooks into the chain), real programs run against it, and the mount
// taken down again whatever happens.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "acsifs/fuse/fuse_front.h"

namespace acs::test {

// Why mount tests cannot run here, or empty when they can.
std::string mount_skip_reason();

// Is something mounted at the path (from /proc/self/mountinfo)?
bool is_mounted(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs a program (found on PATH) to its end, with `input` on its stdin.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "");

// A program that keeps running: lines go to its stdin, answers come back from its stdout.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();  // closes stdin and waits (kills it after 60 s)
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Sends a line and answers the next line of output ("" when it ended or after 60 s).
  std::string ask(const std::string& line);
  std::string read_line();
  int finish();  // closes stdin, waits, answers the exit status
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Serves the backing folder at the mount point (fill the backing folder first).
  void mount();
  // Unmounts and waits for the front end to end.
  void unmount();

  std::string b(const std::string& rel) const { return backing_ + "/" + rel; }
  std::string m(const std::string& rel) const { return mnt_ + "/" + rel; }
  void write_backing(const std::string& rel, const std::string& text);
  std::string read_backing(const std::string& rel);
  void set_backing_attr(const std::string& rel, const char* value);

  std::string dir_, backing_, mnt_;
  bool tmpfs_backing_ = false;  // set before SetUp's end by tests that mount a tmpfs there
  unsigned max_threads_ = 8;    // the mount's workers at most, set before mount()
  std::unique_ptr<ifs::FuseFront> front_;
  std::thread loop_;
};

// The path of the test helper program.
std::string helper_path();
// The path of the acsifs program.
std::string acsifs_path();

}  // namespace acs::test
