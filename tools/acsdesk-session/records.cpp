/*
 * Keeps one small text record per launcher and an empty mark file per key in a folder that must be
 * root's alone, and answers from them who still runs. Records::open sets the paths and must
 * succeed before the other methods are used. clear_stale and others_alive both go through alive,
 * which counts a record as live only when its pid and start time agree with /proc. None of these
 * methods takes the lock itself, so a caller that needs several of them undisturbed holds a Locked
 * around the sequence. Folders are deleted by /bin/rm, run as a helper.
 */
#include "tools/acsdesk-session/records.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/acsdesk-session/options.h"
#include "tools/acsdesk-session/process.h"

namespace acs::session {

namespace {

constexpr int kLockWaitSeconds = 30;

// Empty, but needed: an ignored SIGALRM would not interrupt flock, and the default action would
// end the process.
void on_alarm(int) {}

// A file that cannot be opened reads as empty text, which callers take as a process that is gone
// or a record with too few fields.
std::string read_small(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A short write or a failing close counts as failure. Empty text succeeds, since writing 0 bytes
// returns 0, and mark() relies on that.
bool write_text(const std::string& path, const std::string& text) {
  posix::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  const bool whole = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return fd.close() == 0 && whole;
}

// The fields of a record: pid, start time, private folder, bus.
std::vector<std::string> fields_of(const std::string& record) {
  std::istringstream in(read_small(record));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

}  // namespace

std::string start_time_of(pid_t pid) {
  const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  // The program's name stands in parentheses and may itself hold blanks or ")", so the search runs
  // from the end: in "7 (a) b) S 1" the last ") " is the one before S.
  const std::size_t close = stat.rfind(") ");
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // The state is field 3; the start time field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return "";
  return field;
}

bool private_folder_form(const std::string& path) {
  // The 6 is the length of XXXXXX. "/tmp/acsdesk-session.a1B2c3" passes;
  // "/tmp/acsdesk-session.a1/2c3" has the right length but fails on the slash. clear_stale deletes
  // as root whatever folder passes here.
  const std::string stem = std::string(kPrivatePattern).substr(0, std::strlen(kPrivatePattern) - 6);
  return path.size() == stem.size() + 6 && path.compare(0, stem.size(), stem) == 0 &&
         path.find('/', stem.size()) == std::string::npos;
}

bool Records::open(const std::string& folder, const std::string& key, pid_t me, std::string* why) {
  folder_ = folder;
  key_ = key;
  me_ = me;
  // With key "k" and pid 812 the name ends in "/k.launcher.812". The scans below find records by
  // the part before the pid and skip this one.
  own_ = folder + "/" + key + ".launcher." + std::to_string(me);
  mark_ = folder + "/" + key + ".grant";
  struct stat st {};
  // An existing entry is accepted from mkdir, so lstat decides; a symbolic link to a folder is
  // refused.
  if ((mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) || lstat(folder.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    *why = "cannot make the folder " + folder;
    return false;
  }
  if (st.st_uid != 0 || (st.st_mode & 07777) != 0700) {
    *why = folder + " must be root's with mode 0700: chown root: " + folder + " && chmod 700 " + folder;
    return false;
  }
  return true;
}

Records::Locked::Locked(Records& r) : r_(r) {
  // A nested Locked leaves took_ false, so its destructor does not release the outer one's lock.
  // Opening the file again and locking it would wait on this process's own lock.
  if (r_.lock_held_) return;
  took_ = true;
  r_.lock_held_ = true;
  const std::string path = r_.folder_ + "/lock";
  r_.lock_ = posix::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!r_.lock_.valid()) return;
  // The wait is bounded by an alarm that interrupts it.
  struct sigaction alarm_action {}, before {};
  alarm_action.sa_handler = on_alarm;
  sigemptyset(&alarm_action.sa_mask);
  // sa_flags is zero, so without SA_RESTART the alarm makes flock return with EINTR instead of
  // resuming its wait.
  sigaction(SIGALRM, &alarm_action, &before);
  itimerval bound{}, old{};
  bound.it_value.tv_sec = kLockWaitSeconds;
  setitimer(ITIMER_REAL, &bound, &old);
  const bool locked = flock(r_.lock_.get(), LOCK_EX) == 0;
  itimerval off{};
  // The timer is stopped before the former handler returns; a late alarm would otherwise meet that
  // one, by default ending the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &before, nullptr);
  if (!locked)
    std::fprintf(stderr, "%s: %s is held for long by another launcher; going on without it\n", kMe, path.c_str());
}

Records::Locked::~Locked() {
  if (!took_) return;
  // Closing the descriptor is what releases the flock.
  r_.lock_.reset();
  r_.lock_held_ = false;
}

bool Records::alive(const std::string& record) const {
  const std::vector<std::string> f = fields_of(record);
  if (f.size() < 2) return false;
  char* end = nullptr;
  const long pid = std::strtol(f[0].c_str(), &end, 10);
  // The whole field must be a positive number: "812x", "0" and "-5" all count as not alive.
  if (end == f[0].c_str() || *end != '\0' || pid <= 0) return false;
  const std::string when = start_time_of(static_cast<pid_t>(pid));
  return !when.empty() && when == f[1];
}

void Records::clear_stale() const {
  posix::Dir dir = posix::Dir::of(posix::Fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!dir.valid()) return;
  const std::string prefix = key_ + ".launcher.";
  // Stale records are gathered first, so the folder is not changed while it is still being read.
  std::vector<std::string> stale;
  while (dirent* e = dir.next()) {
    const std::string name = e->d_name;
    const std::string path = folder_ + "/" + name;
    if (name.compare(0, prefix.size(), prefix) != 0 || path == own_) continue;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || alive(path)) continue;
    stale.push_back(path);
  }
  for (const auto& record : stale) {
    const std::vector<std::string> f = fields_of(record);
    // A record cut short, or naming a path of another form, loses only its own file; nothing it
    // points to is touched.
    if (f.size() >= 3 && private_folder_form(f[2])) {
      struct stat st {};
      if (lstat(f[2].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_tree(f[2]);
    }
    // The record goes after the folder, so a launcher killed in between still leaves the next one
    // the path to clean up.
    unlink(record.c_str());
  }
}

bool Records::others_alive() const {
  posix::Dir dir = posix::Dir::of(posix::Fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!dir.valid()) return false;
  const std::string prefix = key_ + ".launcher.";
  while (dirent* e = dir.next()) {
    const std::string name = e->d_name;
    const std::string path = folder_ + "/" + name;
    if (name.compare(0, prefix.size(), prefix) != 0 || path == own_) continue;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && alive(path)) return true;
  }
  return false;
}

// Gives, for example, "812 99120 /tmp/acsdesk-session.a1B2c3 820". alive reads the first two
// fields and clear_stale the third, so their order must stay.
bool Records::write_own(const std::string& private_folder, pid_t bus) const {
  std::string line = std::to_string(me_) + " " + start_time_of(me_) + " " + private_folder;
  if (bus > 0) line += " " + std::to_string(bus);
  return write_text(own_, line + "\n");
}

bool Records::own_exists() const { return access(own_.c_str(), F_OK) == 0; }
void Records::remove_own() const { unlink(own_.c_str()); }
bool Records::marked() const { return access(mark_.c_str(), F_OK) == 0; }
bool Records::mark() const { return write_text(mark_, ""); }
void Records::unmark() const { unlink(mark_.c_str()); }

bool remove_tree(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  Spawn rm;
  rm.argv = {"/bin/rm", "-rf", "--one-file-system", "--", path};
  rm.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  // The helper gets at most a minute, and its exit status is not used: the second lstat gives the
  // answer.
  run_helper(rm, 60000);
  return lstat(path.c_str(), &st) != 0;
}

}  // namespace acs::session
