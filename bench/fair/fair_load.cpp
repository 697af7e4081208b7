// The workloads of the fair benchmark (run.sh drives it): each subcommand runs one workload on a
// folder of one file system and prints one figure, operations (or bytes) per second, higher is
// better. Nothing here knows which file system it runs on.
//
//   fair_load prepare DIR MIB             a data file DIR/data.bin of MIB MiB, a 10-deep folder chain
//   fair_load manyfiles DIR COUNT         COUNT empty files in DIR (made in a backing folder)
//   fair_load tree DIR ENTRIES            a tree of about ENTRIES folders and small files in DIR
//   fair_load meta DIR JOBS SECONDS       create, stat, unlink cycles per second, JOBS threads
//   fair_load randread FILE JOBS SECONDS [processes]
//                                         4 KiB preads at random offsets per second, JOBS threads
//                                         of this process, or JOBS processes of their own (as fio
//                                         runs its jobs), each with its own descriptor
//   fair_load seqread FILE BLOCK          bytes per second reading FILE in BLOCK-byte reads
//   fair_load seqwrite FILE BLOCK MIB     bytes per second writing MIB MiB in BLOCK-byte writes
//   fair_load grow SMALL LARGE SECONDS    create, stat, unlink cycles per second of new names, one
//                                         job, in folder SMALL and in folder LARGE by turns: run
//                                         on folders of 100 and of 100,000 entries, the two rates
//                                         show whether a folder's size costs anything
//   fair_load statdeep DIR SECONDS        stats per second of the file at the end of the chain
//   fair_load firstcall PATH...           stats each PATH once (a warm-up of this process), then
//                                         for each line read on standard input stats each path the
//                                         line names (blank-separated) once, printing the
//                                         microseconds of each stat on one line (-1: it failed)
//   fair_load list DIR                    entries per second of one listing of DIR (names only)
//   fair_load statall DIR                 entries per second of a listing that stats every entry
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fair_load: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The chain of ten folders under DIR and the file at its end.
std::string deep_folder(const std::string& dir) {
  std::string p = dir;
  for (int i = 0; i < 10; ++i) p += "/LEVEL" + std::to_string(i);
  return p;
}

void make_folder(const std::string& p) {
  if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + p);
}

void write_file(const std::string& p, std::size_t bytes) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("create " + p);
  std::vector<char> block(1 << 20);
  std::mt19937 rng(7);
  for (auto& c : block) c = static_cast<char>(rng());
  while (bytes > 0) {
    std::size_t n = bytes < block.size() ? bytes : block.size();
    if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("write " + p);
    bytes -= n;
  }
  if (close(fd) != 0) die("close " + p);
}

int prepare(const std::string& dir, long mib) {
  write_file(dir + "/data.bin", static_cast<std::size_t>(mib) << 20);
  std::string p = dir;
  for (int i = 0; i < 10; ++i) {
    p += "/LEVEL" + std::to_string(i);
    make_folder(p);
  }
  write_file(p + "/END.TXT", 100);
  return 0;
}

int manyfiles(const std::string& dir, long count) {
  make_folder(dir);
  for (long i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/F%07ld.TXT", i);
    int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) die("create in " + dir);
    close(fd);
  }
  return 0;
}

// About ENTRIES entries: folders of 40 files of 1 to 8 KiB, 3 levels deep, like a source tree.
int tree(const std::string& dir, long entries) {
  make_folder(dir);
  std::mt19937 rng(11);
  std::vector<char> data(8192, 'x');
  long made = 0;
  for (int a = 0; made < entries; ++a) {
    std::string pa = dir + "/MOD" + std::to_string(a);
    make_folder(pa);
    ++made;
    for (int b = 0; b < 4 && made < entries; ++b) {
      std::string pb = pa + "/SUB" + std::to_string(b);
      make_folder(pb);
      ++made;
      for (int f = 0; f < 40 && made < entries; ++f) {
        std::string pf = pb + "/file" + std::to_string(f) + ".c";
        int fd = open(pf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) die("create " + pf);
        std::size_t n = 1024 + rng() % 7168;
        if (write(fd, data.data(), n) != static_cast<ssize_t>(n)) die("write " + pf);
        close(fd);
        ++made;
      }
    }
  }
  return 0;
}

// Runs body(job, stop) on JOBS threads for SECONDS; body answers the operations it made.
template <typename Body>
double timed_jobs(int jobs, double secs, Body body) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int j = 0; j < jobs; ++j) {
    threads.emplace_back([&, j] { total += body(j, stop); });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(total.load()) / seconds_since(start);
}

int meta(const std::string& dir, int jobs, double secs) {
  for (int j = 0; j < jobs; ++j) make_folder(dir + "/JOB" + std::to_string(j));
  double rate = timed_jobs(jobs, secs, [&](int j, std::atomic<bool>& stop) {
    const std::string base = dir + "/JOB" + std::to_string(j) + "/F";
    long n = 0;
    struct stat st;
    while (!stop.load(std::memory_order_relaxed)) {
      const std::string p = base + std::to_string(n % 64) + ".TXT";
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) die("create " + p);
      close(fd);
      if (stat(p.c_str(), &st) != 0) die("stat " + p);
      if (unlink(p.c_str()) != 0) die("unlink " + p);
      ++n;
    }
    return n;
  });
  for (int j = 0; j < jobs; ++j) rmdir((dir + "/JOB" + std::to_string(j)).c_str());
  std::printf("%.1f\n", rate);
  return 0;
}

// The cycle of meta, one job, in two folders that already hold entries, a small one and a large
// one, taken in turns of a twentieth of SECONDS each so that whatever else the machine does falls on
// both alike: names neither folder has held (a create cannot be answered from an entry found
// before), each removed again, so the folders keep their sizes. Prints both rates, small first.
int grow(const std::string& small, const std::string& large, double secs) {
  const std::string dirs[2] = {small, large};
  long cycles[2] = {0, 0};
  double spent[2] = {0, 0};
  const double slice = secs / 20;
  struct stat st;
  char name[32];
  long n = 0;
  for (int turn = 0; turn < 20; ++turn) {
    const int which = turn % 2;
    const Clock::time_point start = Clock::now();
    do {
      std::snprintf(name, sizeof name, "/N%07ld.TXT", n++);
      const std::string p = dirs[which] + name;
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) die("create " + p);
      close(fd);
      if (stat(p.c_str(), &st) != 0) die("stat " + p);
      if (unlink(p.c_str()) != 0) die("unlink " + p);
      ++cycles[which];
    } while (seconds_since(start) < slice);
    spent[which] += seconds_since(start);
  }
  std::printf("%.1f %.1f\n", static_cast<double>(cycles[0]) / spent[0],
              static_cast<double>(cycles[1]) / spent[1]);
  return 0;
}

// One random reader's loop on its own descriptor until `done` says stop; answers the reads made.
template <typename Done>
long random_reads(const std::string& file, long blocks, int job, Done done) {
  int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) die("open " + file);
  std::mt19937_64 rng(static_cast<unsigned>(job) * 7919u + 1);
  char buf[4096];
  long n = 0;
  while (!done()) {
    off_t at = static_cast<off_t>(rng() % static_cast<unsigned long>(blocks)) * 4096;
    if (pread(fd, buf, sizeof buf, at) != static_cast<ssize_t>(sizeof buf)) die("pread " + file);
    ++n;
  }
  close(fd);
  return n;
}

// JOBS processes of their own: each is forked and waits for the word to start, reads for SECONDS
// by its own clock and writes its count to a pipe. The rate is the reads of all over the time from
// the word to the last count.
double random_reads_processes(const std::string& file, long blocks, int jobs, double secs) {
  int go[2], counts[2];
  if (pipe(go) != 0 || pipe(counts) != 0) die("pipe");
  std::vector<pid_t> children;
  for (int j = 0; j < jobs; ++j) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(go[1]);
      close(counts[0]);
      char word;
      if (read(go[0], &word, 1) < 0) _exit(1);  // the end of the pipe is the word
      const Clock::time_point start = Clock::now();
      long n = random_reads(file, blocks, j, [&] { return seconds_since(start) >= secs; });
      _exit(write(counts[1], &n, sizeof n) == static_cast<ssize_t>(sizeof n) ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(counts[1]);
  const Clock::time_point start = Clock::now();
  close(go[1]);  // every child's read of the word ends at once
  long total = 0, n = 0;
  int answered = 0;
  while (read(counts[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
    total += n;
    ++answered;
  }
  const double t = seconds_since(start);
  close(counts[0]);
  bool failed = answered != jobs;
  for (pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
  }
  if (failed) {
    std::fprintf(stderr, "fair_load: %d of %d readers of %s answered\n", answered, jobs, file.c_str());
    std::exit(1);
  }
  return static_cast<double>(total) / t;
}

int randread(const std::string& file, int jobs, double secs, bool processes) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) die("stat " + file);
  const long blocks = st.st_size / 4096;
  const double rate =
      processes ? random_reads_processes(file, blocks, jobs, secs)
                : timed_jobs(jobs, secs, [&](int j, std::atomic<bool>& stop) {
                    return random_reads(file, blocks, j, [&] { return stop.load(std::memory_order_relaxed); });
                  });
  std::printf("%.1f\n", rate);
  return 0;
}

int seqread(const std::string& file, long block) {
  int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) die("open " + file);
  std::vector<char> buf(static_cast<std::size_t>(block));
  const Clock::time_point start = Clock::now();
  long total = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) die("read " + file);
    if (n == 0) break;
    total += n;
  }
  const double t = seconds_since(start);
  close(fd);
  std::printf("%.1f\n", static_cast<double>(total) / t);
  return 0;
}

int seqwrite(const std::string& file, long block, long mib) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("create " + file);
  std::vector<char> buf(static_cast<std::size_t>(block), 'w');
  const long total = mib << 20;
  const Clock::time_point start = Clock::now();
  for (long done = 0; done < total; done += block) {
    if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) die("write " + file);
  }
  if (close(fd) != 0) die("close " + file);
  const double t = seconds_since(start);
  unlink(file.c_str());
  std::printf("%.1f\n", static_cast<double>(total) / t);
  return 0;
}

int statdeep(const std::string& dir, double secs) {
  const std::string p = deep_folder(dir) + "/END.TXT";
  double rate = timed_jobs(1, secs, [&](int, std::atomic<bool>& stop) {
    long n = 0;
    struct stat st;
    while (!stop.load(std::memory_order_relaxed)) {
      if (stat(p.c_str(), &st) != 0) die("stat " + p);
      ++n;
    }
    return n;
  });
  std::printf("%.1f\n", rate);
  return 0;
}

// One stat of PATH, its time in microseconds; -1 when it failed (said on standard error).
double one_stat(const std::string& path) {
  struct stat st;
  const Clock::time_point start = Clock::now();
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "fair_load: stat %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  return seconds_since(start) * 1e6;
}

// The first call after a quiet while: the process exists (and has made a call on every drive)
// before the while begins, so what a timed stat costs is the drive's, not a new caller's.
int firstcall(const std::vector<std::string>& warm) {
  for (const std::string& p : warm) {
    if (one_stat(p) < 0) return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string p;
    const char* gap = "";
    while (words >> p) {
      std::printf("%s%.1f", gap, one_stat(p));
      gap = " ";
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}

int list(const std::string& dir, bool with_stat) {
  const Clock::time_point start = Clock::now();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) die("opendir " + dir);
  long n = 0;
  struct stat st;
  while (dirent* e = readdir(d)) {
    if (with_stat && e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      die(std::string("stat ") + e->d_name);
    }
    ++n;
  }
  closedir(d);
  std::printf("%.1f\n", static_cast<double>(n) / seconds_since(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  auto num = [&](std::size_t i) { return i < a.size() ? std::atof(a[i].c_str()) : 0.0; };
  if (a.size() == 3 && a[0] == "prepare") return prepare(a[1], static_cast<long>(num(2)));
  if (a.size() == 3 && a[0] == "manyfiles") return manyfiles(a[1], static_cast<long>(num(2)));
  if (a.size() == 3 && a[0] == "tree") return tree(a[1], static_cast<long>(num(2)));
  if (a.size() == 4 && a[0] == "meta") return meta(a[1], static_cast<int>(num(2)), num(3));
  if (a.size() == 4 && a[0] == "randread") return randread(a[1], static_cast<int>(num(2)), num(3), false);
  if (a.size() == 5 && a[0] == "randread" && a[4] == "processes")
    return randread(a[1], static_cast<int>(num(2)), num(3), true);
  if (a.size() >= 2 && a[0] == "firstcall") return firstcall({a.begin() + 1, a.end()});
  if (a.size() == 3 && a[0] == "seqread") return seqread(a[1], static_cast<long>(num(2)));
  if (a.size() == 4 && a[0] == "seqwrite")
    return seqwrite(a[1], static_cast<long>(num(2)), static_cast<long>(num(3)));
  if (a.size() == 4 && a[0] == "grow") return grow(a[1], a[2], num(3));
  if (a.size() == 3 && a[0] == "statdeep") return statdeep(a[1], num(2));
  if (a.size() == 2 && a[0] == "list") return list(a[1], false);
  if (a.size() == 2 && a[0] == "statall") return list(a[1], true);
  std::fprintf(stderr, "usage: see the head of bench/fair/fair_load.cpp\n");
  return 2;
}
