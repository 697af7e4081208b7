// Saves killed at random moments: save_users, save_keys and the in-place encryption run in a
// program that is killed with SIGKILL again and again. After every kill each file is whole, the
// old content or the new, and the next save leaves no scratch file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/core/file_routines.h"
#include "tests/integration/saves/save_sets.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testing_support::names_in;
using testing_support::read_bytes;
using testing_support::write_bytes;

namespace {

constexpr int kKills = 40;  // per kind of save

struct SaveRun {
  pid_t pid = -1;
  int out = -1;  // its standard output: a byte once it saves
};

SaveRun start(const std::vector<std::string>& args) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(SAVE_LOOP));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SAVE_LOOP, argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

// Exit status of a run that was let finish.
int finish(const SaveRun& run) {
  int status = 0;
  waitpid(run.pid, &status, 0);
  close(run.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class KillLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::current_path();
    for (const char* folder : {"keys", "stats", "users"}) fs::create_directory(folder);
    saves::use_test_settings();
  }
  void TearDown() override { rtl::set_clock(nullptr); }

  // Kills the saving program `kKills` times at random moments while it saves; after each kill the
  // file at `file` must be one of `contents`. Then one more save, which must leave `folders`
  // holding just what they held before the first.
  void kill_while_saving(const std::vector<std::string>& args, const std::string& file,
                         const std::set<std::string>& contents, const std::vector<fs::path>& folders) {
    std::vector<std::set<std::string>> before;
    for (const auto& f : folders) before.push_back(names_in(f));
    std::mt19937 random(20261221);
    std::uniform_int_distribution<int> moment_us(0, 30000);
    int left_behind = 0;
    for (int k = 0; k < kKills; ++k) {
      const SaveRun run = start(args);
      char ready = 0;
      ASSERT_EQ(read(run.out, &ready, 1), 1) << "the saving program did not start";
      std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
      kill(run.pid, SIGKILL);
      EXPECT_EQ(finish(run), 128 + SIGKILL);
      ASSERT_EQ(contents.count(read_bytes(file)), 1u)
          << "a torn file after kill " << k << ": " << read_bytes(file).size() << " bytes";
      for (std::size_t i = 0; i < folders.size(); ++i) {
        if (names_in(folders[i]) != before[i]) ++left_behind;
      }
    }
    std::printf("after %d of %d kills scratch files were left\n", left_behind, kKills);
    std::vector<std::string> once = args;
    once.push_back("--once");
    EXPECT_EQ(finish(start(once)), 0);
    EXPECT_EQ(contents.count(read_bytes(file)), 1u);
    for (std::size_t i = 0; i < folders.size(); ++i) EXPECT_EQ(names_in(folders[i]), before[i]) << folders[i];
  }

  testing_support::TempDir dir_;
  fs::path data_;
};

TEST_F(KillLoop, SaveUsers) {
  write_bytes("users/users.lst", "");
  write_bytes("users/questions", "one?\r\ntwo?\r\nthree?\r\n");
  write_bytes("users/answers", "");
  // Enough accounts that a save takes a while; their hashes made once, so each save of one
  // variant writes the same bytes.
  std::vector<user> users;
  for (int i = 0; i < 1000; ++i) {
    user u;
    u.username = "user" + std::to_string(i);
    u.password = "password" + std::to_string(i);
    u.role = i == 0 ? "administrator" : "user";
    u.questions = {1, 2, 3};
    u.answers = {"a1", "a2", "a3"};
    u.last_login = rtl::now();
    u.allowed = {"common", "_"};
    u.allowed_files = {"_", "_"};
    u.file1 = {"r", "_"};
    u.file2 = {"r", "_"};
    users.push_back(u);
  }
  std::set<std::string> contents;
  for (const bool second : {true, false}) {
    for (user& u : users) u.home_path = saves::home_of(second);
    save_users(users, static_cast<int>(users.size()) - 1);
    if (second) {
      load_users();  // the stored forms, kept from here on
      users = globals::user_list;
    }
    contents.insert(read_bytes("users/users.lst"));
  }
  for (user& u : users) u.home_path = saves::home_of(false);
  save_users(users, static_cast<int>(users.size()) - 1);
  ASSERT_EQ(contents.size(), 2u);
  ASSERT_EQ(contents.count(read_bytes("users/users.lst")), 1u);
  fs::permissions("users/users.lst", fs::perms(0640));
  kill_while_saving({"users", data_.string()}, "users/users.lst", contents, {"users"});
  EXPECT_EQ(fs::status("users/users.lst").permissions(), fs::perms(0640));
}

TEST_F(KillLoop, SaveKeys) {
  write_bytes("keys/keys.lst", "");
  std::set<std::string> contents;
  for (const bool second : {true, false}) {
    saves::use_key_set(second);
    save_keys();
    contents.insert(read_bytes("keys/keys.lst"));
  }
  ASSERT_EQ(contents.size(), 2u);
  kill_while_saving({"keys", data_.string()}, "keys/keys.lst", contents, {"keys"});
}

TEST_F(KillLoop, EncryptionInPlace) {
  // The file on a memory file system, the working folder here: the encrypted form moves across
  // file systems through a scratch file beside the file.
  char shm[] = "/dev/shm/acs-kill-XXXXXX";
  if (!mkdtemp(shm)) GTEST_SKIP() << "no /dev/shm";
  const fs::path there = shm;
  write_bytes("keys/keys.lst", "");
  gen_keys();
  save_keys();
  load_keys();
  std::string plain;
  for (int i = 0; i < 200000; ++i) plain += static_cast<char>('a' + i % 26);
  write_bytes("plain.ref", plain);
  const std::string file = (there / "secret.txt").string();
  encrypt_file("plain.ref", file);
  const std::set<std::string> contents{plain, read_bytes(file)};
  ASSERT_EQ(contents.size(), 2u);
  decrypt_file(file, "round.ref");
  ASSERT_EQ(read_bytes("round.ref"), plain) << "the keys do not take the file back";
  write_bytes(file, plain);
  kill_while_saving({"crypt", data_.string(), file}, file, contents, {there, data_});
  fs::remove_all(there);
}

}  // namespace
