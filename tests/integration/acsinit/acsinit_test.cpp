// acsinit, the real program: the refusals (each leaves nothing behind and touches nothing), the
// password asked on a real terminal, and a made data folder read back through acsdesk's own units.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/core/file_routines.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/error.h"
#include "platform/rtl/text_file.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testing_support::names_in;
using testing_support::read_bytes;
using testing_support::TempDir;
using testing_support::write_bytes;

namespace {

struct Result {
  int status = -1;  // exit status, or -1 when the program did not exit
  std::string out, err;
};

void drain(int fd, std::string& into) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
}

// Runs acsinit with the arguments, `input` on its standard input (a pipe).
Result run_acsinit(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> argv{const_cast<char*>(ACSINIT)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ACSINIT, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The input is small: it fits the pipe, so writing it all first cannot block.
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  Result r;
  drain(out[0], r.out);
  drain(err[0], r.err);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// acsinit on a terminal of its own: each answer is typed once the text before it has been shown.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& args) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> argv{const_cast<char*>(ACSINIT)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(ACSINIT, argv.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (master_ >= 0) close(master_);
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Reads until `text` has been shown (false when the program ended first, or after 60 s of silence).
  bool wait_for(const std::string& text) {
    while (screen_.find(text, seen_) == std::string::npos) {
      if (!read_some(60000)) return false;
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }
  void type(const std::string& line) {
    const std::string keys = line + "\r";
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads to the end and answers the exit status.
  int finish() {
    while (read_some(60000)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    finished_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& screen() const { return screen_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[1024];
    const ssize_t n = read(master_, buf, sizeof buf);  // EIO once the program has ended
    if (n <= 0) return false;
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool finished_ = false;
  std::string screen_;
  std::size_t seen_ = 0;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Acsinit : public ::testing::Test {
 protected:
  // Nothing was made in the parent folder: no data folder, no half-made temporary one.
  void expect_nothing_made(const std::set<std::string>& before, const char* what) {
    EXPECT_EQ(names_in(dir_.path()), before) << what;
  }

  TempDir dir_;
};

TEST_F(Acsinit, RefusesBadInputSayingWhyAndMakesNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"short password", {"--password-stdin", "data", "admin"}, "abc\n", 1, "shorter than 4"},
      // Characters are counted, not bytes: three Cyrillic letters are six bytes.
      {"short Cyrillic password", {"--password-stdin", "data", "admin"}, "абв\n", 1, "shorter than 4"},
      {"short password before CR LF", {"--password-stdin", "data", "admin"}, "abc\r\n", 1, "shorter than 4"},
      {"empty password", {"--password-stdin", "data", "admin"}, "\n", 1, "shorter than 4"},
      {"no input", {"--password-stdin", "data", "admin"}, "", 1, "no password"},
      {"name with a semicolon", {"--password-stdin", "data", "ad;min"}, "secret\n", 1, "cannot hold"},
      {"name with a colon", {"--password-stdin", "data", "ad:min"}, "secret\n", 1, "cannot hold"},
      {"name with a quote", {"--password-stdin", "data", "o'brien"}, "secret\n", 1, "cannot hold"},
      {"name of blanks", {"--password-stdin", "data", "   "}, "secret\n", 1, "begins with a blank"},
      {"name after a blank", {"--password-stdin", "data", " admin"}, "secret\n", 1, "begins with a blank"},
      {"empty name", {"--password-stdin", "data", ""}, "secret\n", 1, "name is empty"},
      {"name Windows-1251 cannot hold", {"--password-stdin", "data", "管理者"}, "secret\n", 1, "cannot hold"},
      {"name with a line break", {"--password-stdin", "data", "ad\nmin"}, "secret\n", 1, "cannot hold"},
      {"parent folder missing",
       {"--password-stdin", "missing/data", "admin"},
       "secret\n",
       1,
       "cannot be reached"},
      {"no terminal to ask on", {"data", "admin"}, "secret\nsecret\n", 1, "--password-stdin"},
      {"no arguments", {}, "", 2, "Try 'acsinit --help'"},
      {"name missing", {"--password-stdin", "data"}, "secret\n", 2, "Try 'acsinit --help'"},
      {"unknown option", {"--verbose", "data", "admin"}, "secret\n", 2, "Try 'acsinit --help'"},
  };
  const std::set<std::string> before = names_in(dir_.path());
  for (const Case& c : cases) {
    const Result r = run_acsinit(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    expect_nothing_made(before, c.what);
  }
}

TEST_F(Acsinit, NeverTouchesWhatIsAlreadyThere) {
  // A data folder with its files, a plain file, an empty folder, and a link to nowhere.
  fs::create_directories("data/users");
  write_bytes("data/users/users.lst", "username:old;\r\n");
  chmod("data", 0750);
  write_bytes("file", "a file\n");
  fs::create_directory("empty");
  fs::create_symlink("nowhere", "link");
  const std::set<std::string> before = names_in(dir_.path());
  for (const char* folder : {"data", "data/", "file", "empty", "link", ".", "/"}) {
    const Result r = run_acsinit({"--password-stdin", folder, "admin"}, "secret\n");
    EXPECT_EQ(r.status, 1) << folder;
    EXPECT_TRUE(contains(r.err, "already exists")) << folder << ": " << r.err;
    expect_nothing_made(before, folder);
  }
  EXPECT_EQ(read_bytes("data/users/users.lst"), "username:old;\r\n");
  EXPECT_EQ(names_in("data"), (std::set<std::string>{"users"}));
  EXPECT_EQ(mode_of("data"), 0750u);
  EXPECT_EQ(read_bytes("file"), "a file\n");
  EXPECT_TRUE(names_in("empty").empty());
  EXPECT_EQ(fs::read_symlink("link"), "nowhere");
}

TEST_F(Acsinit, AsksThePasswordTwiceWithoutEcho) {
  struct Case {
    const char* what;
    const char* first;
    const char* second;  // nullptr: not asked again
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"the same twice", "s3cret", "s3cret", 0, "made the data folder"},
      {"two that differ", "s3cret", "s3creT", 1, "differ"},
      {"second left empty", "s3cret", "", 1, "differ"},
      {"short, refused before the second", "abc", nullptr, 1, "shorter than 4"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all("data", ec);
    Terminal t({"data", "admin"});
    ASSERT_TRUE(t.wait_for("Password for admin: ")) << c.what << ": " << t.screen();
    t.type(c.first);
    if (c.second) {
      ASSERT_TRUE(t.wait_for("again: ")) << c.what << ": " << t.screen();
      t.type(c.second);
    }
    EXPECT_EQ(t.finish(), c.status) << c.what << ": " << t.screen();
    EXPECT_TRUE(contains(t.screen(), c.says)) << c.what << ": " << t.screen();
    // The terminal never shows what was typed.
    EXPECT_FALSE(contains(t.screen(), c.first)) << c.what << ": " << t.screen();
    if (c.second && *c.second) {
      EXPECT_FALSE(contains(t.screen(), c.second)) << c.what;
    }
    EXPECT_EQ(fs::exists("data"), c.status == 0) << c.what;
    if (c.status == 0) {
      fs::current_path("data");
      load_users();
      fs::current_path(dir_.path());
      ASSERT_EQ(globals::user_list.size(), 1u);
      EXPECT_TRUE(matches_stored(globals::user_list[0].password, c.first));
    }
    EXPECT_EQ(names_in(dir_.path()),
              (c.status == 0 ? std::set<std::string>{"data"} : std::set<std::string>{}))
        << c.what;
  }
}

// The names of everything under a folder, with their permissions.
std::set<std::pair<std::string, unsigned>> tree(const fs::path& top) {
  std::set<std::pair<std::string, unsigned>> entries;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    entries.insert({fs::relative(e.path(), top).string(), mode_of(e.path())});
  }
  return entries;
}

TEST_F(Acsinit, MakesAFolderTheProgramReadsAndTheFirstAdministratorLoginDecrypts) {
  const rtl::TDateTime start = rtl::now();
  const std::string name = "Администратор";
  const Result r = run_acsinit({"--password-stdin", "work/data", name}, "пароль1\nignored\n");
  ASSERT_EQ(r.status, 1) << "the parent folder work does not exist yet";
  fs::create_directory("work");
  const Result made = run_acsinit({"--password-stdin", "work/data", name}, "пароль1\nignored\n");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(contains(made.out, "work/data")) << made.out;
  const rtl::TDateTime end = rtl::now();

  // Owner-only throughout, and nothing else in it (no scratch file, no temporary folder).
  EXPECT_EQ(mode_of("work/data"), 0700u);
  EXPECT_EQ(names_in("work"), (std::set<std::string>{"data"}));
  const std::set<std::pair<std::string, unsigned>> expected{
      {"keys", 0700},
      {"keys/keys.lst", 0600},
      {"stats", 0700},
      {"stats/stats.log", 0600},
      {"stats/analyze.time", 0600},
      {"stats/stats_admin.log", 0600},
      {"users", 0700},
      {"users/users.lst", 0600},
      {"users/questions", 0600},
      {"users/answers", 0600},
      {"users/users_admin.lst", 0600},
  };
  EXPECT_EQ(tree("work/data"), expected);

  fs::current_path("work/data");
  // Read back through the program's own units.
  globals::user_list.clear();
  load_users();
  ASSERT_EQ(globals::user_list.size(), 1u);
  const user& admin = globals::user_list[0];
  EXPECT_EQ(admin.username, name);
  EXPECT_EQ(admin.role, "administrator");
  EXPECT_EQ(admin.home_path, "_");
  EXPECT_EQ(admin.allowed, (std::array<std::string, 2>{"_", "_"}));
  EXPECT_EQ(admin.allowed_files, (std::array<std::string, 2>{"_", "_"}));
  EXPECT_EQ(admin.file1, (std::array<std::string, 2>{"_", "_"}));
  EXPECT_EQ(admin.file2, (std::array<std::string, 2>{"_", "_"}));
  EXPECT_EQ(admin.questions, (std::array<std::int32_t, 3>{0, 1, 2}));
  EXPECT_TRUE(is_stored_form(admin.password));
  EXPECT_TRUE(matches_stored(admin.password, "пароль1"));
  EXPECT_FALSE(matches_stored(admin.password, "пароль"));
  for (const std::string& answer : admin.answers) {
    EXPECT_TRUE(is_stored_form(answer));
    EXPECT_TRUE(matches_stored(answer, ""));
  }
  // The date-time text keeps whole seconds.
  EXPECT_GE(admin.last_login, start - 1.0 / 86400);
  EXPECT_LE(admin.last_login, end);
  // The name is stored in Windows-1251, as the program writes it.
  EXPECT_TRUE(contains(read_bytes("users/users.lst"),
                       "username:\xC0\xE4\xEC\xE8\xED\xE8\xF1\xF2\xF0\xE0\xF2\xEE\xF0;\r\n"));

  // At least four questions, so the add-user dialog's numbers 1 to 3 all have one; no answers.
  ASSERT_GE(globals::question_texts.count(), 4);
  for (const std::string& q : globals::question_texts.items()) {
    // Russian, and every letter one that the question file's code page holds.
    const std::string ansi = rtl::utf8_to_ansi(q);
    EXPECT_TRUE(std::any_of(ansi.begin(), ansi.end(), [](char c) { return (c & 0xC0) == 0xC0; })) << q;
    EXPECT_EQ(rtl::ansi_to_utf8(ansi), q);
  }
  EXPECT_EQ(globals::answer_texts.count(), 0);
  EXPECT_EQ(read_bytes("users/answers"), "");
  EXPECT_EQ(read_bytes("stats/stats.log"), "");

  // A key set from key generation, dated now, that gives back what it encrypts.
  globals::qq = globals::key_o = globals::key_c = 0;
  load_keys();
  EXPECT_GT(globals::qq, 0);
  EXPECT_LT(globals::qq, std::int64_t{1} << 32);
  EXPECT_GE(globals::key_o, 20011);
  EXPECT_GE(globals::key_date, start - 1.0 / 86400);
  EXPECT_LE(globals::key_date, end);
  for (std::int64_t m : {0, 1, 2, 0x4142, 65535}) EXPECT_EQ(mod_pow(mod_pow(m, globals::key_c, globals::qq), globals::key_o, globals::qq), m);
  const rtl::TDateTime stamp = read_time_stamp("stats\\analyze.time");
  EXPECT_GE(stamp, start - 1.0 / 86400);
  EXPECT_LE(stamp, end);

  // The copies are encrypted, as an administrator's logout leaves them, and the first
  // administrator login's in-place decryption gives back the plain copies under these keys.
  const std::string users_file = read_bytes("users/users.lst");
  const std::string users_copy = read_bytes("users/users_admin.lst");
  EXPECT_EQ(users_copy.size(), 2 * users_file.size() + (users_file.size() % 2 ? 3 : 0));
  EXPECT_EQ(users_copy.find("username:"), std::string::npos);
  EXPECT_EQ(read_bytes("stats/stats_admin.log"), "");
  decrypt_file_in_place("users/users_admin.lst");
  decrypt_file_in_place("stats/stats_admin.log");
  EXPECT_EQ(read_bytes("users/users_admin.lst"), users_file);
  EXPECT_EQ(read_bytes("stats/stats_admin.log"), "");
  fs::current_path(dir_.path());
}

}  // namespace
