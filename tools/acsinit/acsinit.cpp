// acsinit: prepares a new data folder for acsdesk, which never creates its own files.
//
//   acsinit [--password-stdin] FOLDER ADMIN-NAME
//
// FOLDER gets the keys, stats and users folders with every file the program needs before its first
// start and its first administrator login: a fresh key set, an empty event log and a time stamp,
// the user database with one administrator account, the question and answer files, and the two
// administrator copies, encrypted under the new keys as an administrator's logout leaves them.
//
// The folder is made whole or not at all: everything is written in a temporary folder beside it,
// which is renamed to FOLDER at the end, and only if FOLDER still does not exist. An existing folder
// is never touched. The folder is its owner's only (0700), and so is every file in it (0600).
//
// Everything is written through acsdesk's own units (save_users, save_keys, gen_keys, ...), so the
// files have exactly the form the program reads.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/core/file_routines.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/error.h"
#include "platform/rtl/text_file.h"
#include "tools/command_line.h"

namespace {

constexpr std::size_t kMinPassword = 4;  // the login refuses anything shorter

// The default challenge questions, numbered from 0. The add-user dialog offers 1, 2 and 3, so at
// least four are needed.
const char* const kQuestions[] = {
    "Девичья фамилия вашей матери?",      "Кличка вашего первого домашнего животного?",
    "В каком городе вы родились?",        "Как звали вашего лучшего школьного друга?",
    "Как называется ваша любимая книга?", "На какой улице вы жили в детстве?",
};

constexpr char kProgram[] = "acsinit";

void usage(FILE* out) {
  std::fputs(
      "Usage: acsinit [--password-stdin] FOLDER ADMIN-NAME\n"
      "Makes FOLDER, a new data folder for acsdesk with one administrator, ADMIN-NAME;\n"
      "start acsdesk with FOLDER as its working folder. FOLDER must not exist (acsinit\n"
      "never touches a folder that does); it is made whole or not at all, readable by\n"
      "its owner only. The password is asked twice on the terminal, without echo.\n"
      "\n"
      "What the new folder holds:\n"
      "  keys/keys.lst         a fresh key set\n"
      "  stats/stats.log       an empty event log; stats/analyze.time, a time stamp\n"
      "  users/users.lst       one administrator account named ADMIN-NAME\n"
      "  users/questions       the default challenge questions; users/answers, empty\n"
      "  users/users_admin.lst, stats/stats_admin.log\n"
      "                        the administrator copies, encrypted\n"
      "\n"
      "Options:\n"
      "      --password-stdin  read the password from the first line of standard input\n"
      "  -h, --help            this text\n"
      "  -V, --version         the version\n"
      "\n"
      "Exit status:\n"
      "  0  when the folder was made\n"
      "  1  when it was refused or failed (nothing is left of it)\n"
      "  2  when the command line is wrong\n",
      out);
}

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "acsinit: %s\n", why.c_str());
  std::exit(1);
}

// Clears a secret before its memory is given back.
void wipe(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

// ---- the administrator's record

user administrator(const std::string& name) {
  user u;
  u.username = name;
  u.role = "administrator";
  u.home_path = "_";
  u.allowed = {"_", "_"};
  u.allowed_files = {"_", "_"};
  u.file1 = {"_", "_"};
  u.file2 = {"_", "_"};
  u.questions = {0, 1, 2};
  u.last_login = rtl::now();
  return u;
}

// Why the name cannot be an account name, or nothing when it can.
std::optional<std::string> name_problem(const std::string& name) {
  if (name.empty()) return "the administrator's name is empty";
  // The user database drops blanks before a value when it reads it back, so the name the login
  // compares would not be the one given.
  if (name[0] == ' ')
    return "the administrator's name begins with a blank, which the user database "
           "does not keep: the login would never find it";
  const std::string refused = user_value_error(administrator(name));
  if (!refused.empty()) return "the user database cannot hold this name: " + refused;
  return std::nullopt;
}

// ---- where the folder goes

struct Target {
  std::string path;    // FOLDER as given, without trailing slashes
  std::string parent;  // the absolute path of the folder it goes in
  std::string full;    // its absolute path: parent and the last name of FOLDER
};

Target locate(std::string folder) {
  if (folder.empty()) refuse("the data folder's name is empty");
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  struct stat st {};
  if (lstat(folder.c_str(), &st) == 0) {
    refuse(folder +
           " already exists; acsinit makes a new data folder and leaves an existing one "
           "as it is");
  }
  if (errno != ENOENT) refuse("cannot look at " + folder + ": " + std::strerror(errno));
  const std::size_t slash = folder.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
  char resolved[PATH_MAX];
  if (realpath(parent.c_str(), resolved) == nullptr) {
    refuse("the folder " + parent + " that is to hold " + folder +
           " cannot be reached: " + std::strerror(errno));
  }
  const std::string base = slash == std::string::npos ? folder : folder.substr(slash + 1);
  const std::string at(resolved);
  return {folder, at, (at == "/" ? "" : at) + "/" + base};
}

// ---- the password

struct termios saved_terminal;
volatile sig_atomic_t echo_off = 0;

void restore_terminal() {
  if (echo_off) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    echo_off = 0;
  }
}

// A signal while the echo is off gives the terminal back as it was, then ends the program as that
// signal would.
void on_signal(int sig) {
  restore_terminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

// One line from standard input, without its LF (and a CR before it); nothing at the end of input.
std::optional<std::string> read_line() {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks on the terminal, the echo off while the answer is typed. The echo goes off before the
// question is shown (throwing away anything typed earlier), so no answer is ever echoed.
std::optional<std::string> ask_hidden(const char* prompt) {
  struct termios quiet = saved_terminal;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  quiet.c_lflag |= ICANON;
  echo_off = 1;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
    echo_off = 0;
    refuse(std::string("cannot turn the terminal's echo off: ") + std::strerror(errno));
  }
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  std::optional<std::string> line = read_line();
  restore_terminal();
  std::fputs("\n", stderr);
  return line;
}

void check_length(std::string& password) {
  if (rtl::utf8_length(password) < kMinPassword) {
    wipe(password);
    refuse("the password is shorter than 4 characters: the login would never accept it");
  }
}

std::string read_password(bool from_stdin, const std::string& name) {
  if (from_stdin) {
    std::optional<std::string> line = read_line();
    if (!line) refuse("no password on standard input");
    check_length(*line);
    return std::move(*line);
  }
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
    refuse(
        "standard input is not a terminal, so the password cannot be asked; give "
        "--password-stdin to pass it on standard input");
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, on_signal);
  const std::string prompt = "Password for " + name + ": ";
  std::optional<std::string> first = ask_hidden(prompt.c_str());
  if (!first) refuse("no password given");
  check_length(*first);
  std::optional<std::string> second = ask_hidden("The same password again: ");
  const bool same = second && *second == *first;
  if (second) wipe(*second);
  if (!same) {
    wipe(*first);
    refuse("the two passwords differ; nothing was made");
  }
  return std::move(*first);
}

// ---- making the folder

void check_system(bool ok, const std::string& what) {
  if (!ok) throw rtl::RuntimeError(what + ": " + std::strerror(errno));
}

void make_folder(const char* name) {
  check_system(mkdir(name, 0700) == 0 && chmod(name, 0700) == 0, std::string("cannot make ") + name);
}

// An empty file of its owner's only, which the units then fill (they write only into files that
// exist, and keep a file's permissions when they replace it).
void make_empty_file(const char* name) {
  const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  check_system(fd >= 0, std::string("cannot create ") + name);
  const bool ok = fchmod(fd, 0600) == 0 && fsync(fd) == 0;
  const int err = errno;
  close(fd);
  errno = err;
  check_system(ok, std::string("cannot create ") + name);
}

void sync_folder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
}

// Fills the current folder with a new data folder's content.
void fill_data_folder(const user& admin) {
  make_folder("keys");
  make_folder("stats");
  make_folder("users");
  for (const char* name : {"keys/keys.lst", "stats/stats.log", "stats/analyze.time", "users/users.lst",
                           "users/questions", "users/answers"}) {
    make_empty_file(name);
  }

  rtl::FileReplacement questions("users\\questions", rtl::FileReplacement::Existing::required);
  for (const char* q : kQuestions) questions.write_line(q);
  questions.commit();

  gen_keys();
  save_keys();
  save_users({admin}, 0);
  write_time_stamp("stats\\analyze.time");

  // As an administrator's logout leaves them, so the first login decrypts them with these keys.
  make_admin_copies();
  encrypt_file_in_place("users/users_admin.lst");
  encrypt_file_in_place("stats/stats_admin.log");

  for (const char* folder : {"keys", "stats", "users", "."}) sync_folder(folder);
}

// Puts the finished folder in place unless something took its name meanwhile.
void put_in_place(const std::string& made, const Target& target) {
  if (renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, target.full.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  if (errno == EEXIST) {
    throw rtl::RuntimeError(target.path + " appeared while it was being made; it is left as it is");
  }
  if (errno != EINVAL && errno != ENOSYS) check_system(false, "cannot put the folder in place");
  // A file system without the no-replace rename: look once more, then rename (which would only
  // ever replace an empty folder made in between).
  struct stat st {};
  if (lstat(target.full.c_str(), &st) == 0) {
    throw rtl::RuntimeError(target.path + " appeared while it was being made; it is left as it is");
  }
  check_system(rename(made.c_str(), target.full.c_str()) == 0, "cannot put the folder in place");
}

void make_data_folder(const Target& target, std::string& password, const std::string& name) {
  user admin = administrator(name);
  admin.password = stored_form(password);
  wipe(password);
  for (std::string& answer : admin.answers) answer = stored_form("");

  std::string made = target.parent + (target.parent == "/" ? "" : "/") + ".acsinit-XXXXXX";
  if (mkdtemp(made.data()) == nullptr) {
    refuse("cannot make a folder in " + target.parent + ": " + std::strerror(errno));
  }
  try {
    check_system(chmod(made.c_str(), 0700) == 0 && chdir(made.c_str()) == 0, "cannot enter " + made);
    fill_data_folder(admin);
    check_system(chdir(target.parent.c_str()) == 0, "cannot leave " + made);
    put_in_place(made, target);
    sync_folder(target.parent);
  } catch (const std::exception& e) {
    if (chdir("/") != 0) {
      // The folder is removed by its absolute path all the same.
    }
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
    refuse(std::string("the data folder was not made: ") + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  umask(077);
  static const option long_options[] = {
      {"password-stdin", no_argument, nullptr, 'p'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // getopt names the program by argv[0] in what it says of a wrong option: the bare name, as the
  // help line gives it.
  argv[0] = const_cast<char*>(kProgram);
  bool from_stdin = false;
  int c;
  while ((c = getopt_long(argc, argv, "hV", long_options, nullptr)) != -1) {
    switch (c) {
      case 'p': from_stdin = true; break;
      case 'h': usage(stdout); return 0;
      case 'V': std::fputs(acs::cli::version_text(kProgram).c_str(), stdout); return 0;
      default: return acs::cli::usage_error_after_getopt(kProgram);
    }
  }
  const int given = argc - optind;
  if (given == 0) return acs::cli::usage_error(kProgram, "missing the data folder and the administrator's name");
  if (given == 1) {
    return acs::cli::usage_error(kProgram, std::string("missing the administrator's name after ") + argv[optind]);
  }
  if (given > 2) {
    return acs::cli::usage_error(kProgram, std::string("unexpected argument ") + argv[optind + 2] +
                                               " (only FOLDER and ADMIN-NAME are taken)");
  }
  const std::string folder = argv[optind];
  const std::string name = argv[optind + 1];

  if (std::optional<std::string> why = name_problem(name)) refuse(*why);
  const Target target = locate(folder);
  std::string password = read_password(from_stdin, name);
  make_data_folder(target, password, name);
  std::printf(
      "acsinit: made the data folder %s with the administrator %s; start acsdesk with it "
      "as its working folder\n",
      target.path.c_str(), name.c_str());
  return 0;
}
