// Drive A: speed: the same work on the native backing folder, on bindfs with the same strictness
// (direct I/O, zero timeouts), on acsifs with no hook and on acsifs with a trivial hook.
//
//   sudo host_bench [--benchmark_...]       (ACS_BENCH_DIR=folder: where to work, default /tmp)
//
// metadata: create (with 100 bytes), stat, open-read-close and delete of 10,000 small files.
// seq_write / seq_read: one 1 GiB file in 1 MiB blocks (the read follows the write, so it reads
// from the backing folder's page cache, as the native run does).
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "acsifs/fuse/fuse_front.h"
#include "acsifs/manager/ifsmgr.h"
#include "platform/vxd/ifs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr std::size_t kBlock = 1 << 20;
// Must stay a whole multiple of kBlock: seq_write advances by kBlock, so 2^30 / 2^20 = 1024 writes
// end exactly on kBig, the total that seq_read then insists on.
constexpr std::size_t kBig = 1ull << 30;

// What install_hook returned for the run in progress. It points to a function pointer, so
// trivial_hook dereferences it at each call to pass the request on unchanged; it has to be set
// before a hooked run makes its first file call.
ppIFSFileHookFunc g_prev = nullptr;
int trivial_hook(pIFSFunc fsd, int fn, int drive, int rk, int cp, pioreq pir) {
  return (*g_prev)(fsd, fn, drive, rk, cp, pir);
}

// One place to measure. The acsifs and acsifs+hook targets share the same mount folder and differ
// only in the hook flag, so the gap between their figures is the price of the hook.
struct Target {
  std::string name, dir;
  bool hook = false;
};

// Four passes, each over the whole set of files, and each needing what the one before left behind.
// The last pass empties the folder again, which the O_EXCL creates of the next run in that folder
// depend on.
void metadata(benchmark::State& state, Target t) {
  if (t.hook) g_prev = acs::ifs::install_hook(trivial_hook);
  char data[100];
  std::memset(data, 'x', sizeof data);
  std::vector<std::string> names;
  // The names are built ahead of the loop, so that string work stays out of the timing.
  for (int i = 0; i < kFiles; ++i) names.push_back(t.dir + "/f" + std::to_string(i) + ".txt");
  for (auto _ : state) {
    for (auto& n : names) {
      int fd = open(n.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
      if (fd < 0 || write(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data)) {
        state.SkipWithError("create failed");
        return;
      }
      close(fd);
    }
    struct stat st;
    for (auto& n : names)
      if (stat(n.c_str(), &st) != 0) state.SkipWithError("stat failed");
    // Larger than the 100 bytes written, so a file that came back too long would fail the test for
    // exactly 100 as well as one too short.
    char buf[200];
    for (auto& n : names) {
      int fd = open(n.c_str(), O_RDONLY);
      if (fd < 0 || read(fd, buf, sizeof buf) != 100) state.SkipWithError("read failed");
      close(fd);
    }
    for (auto& n : names)
      if (unlink(n.c_str()) != 0) state.SkipWithError("unlink failed");
  }
  // One item is one pass's work on one file, so open, read and close together count once: 10,000
  // files by 4 passes make 40,000 items per iteration.
  state.SetItemsProcessed(state.iterations() * kFiles * 4);
  if (t.hook) acs::ifs::remove_hook(trivial_hook);
}

void seq_write(benchmark::State& state, Target t) {
  if (t.hook) g_prev = acs::ifs::install_hook(trivial_hook);
  std::vector<char> block(kBlock, 'y');
  std::string path = t.dir + "/big.bin";
  for (auto _ : state) {
    // On the acsifs+hook run the file left by the acsifs run is still here, as both use one
    // folder. On a first run there is nothing to remove and the failure is ignored.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    for (std::size_t done = 0; done < kBig; done += kBlock)
      if (write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock))
        state.SkipWithError("write failed");
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
  if (t.hook) acs::ifs::remove_hook(trivial_hook);
}

// Reads the big.bin that seq_write left in the same folder, so a benchmark filter has to keep
// both. Without the file, open gives -1, the first read fails, total stays 0 and the run is
// reported as a short read.
void seq_read(benchmark::State& state, Target t) {
  if (t.hook) g_prev = acs::ifs::install_hook(trivial_hook);
  std::vector<char> block(kBlock);
  std::string path = t.dir + "/big.bin";
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    std::size_t total = 0;
    for (;;) {
      ssize_t n = read(fd, block.data(), kBlock);
      // End of file and a read error both leave the loop; the comparison of total with kBig tells
      // them apart. Reads of less than a block are simply added up.
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    close(fd);
    if (total != kBig) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
  if (t.hook) acs::ifs::remove_hook(trivial_hook);
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "host_bench mounts file systems: run it as root with /dev/fuse\n");
    return 1;
  }
  const char* base = std::getenv("ACS_BENCH_DIR");
  std::string root = std::string(base != nullptr ? base : "/tmp") + "/acs-host-bench-XXXXXX";
  // mkdtemp replaces the X's inside root itself, so the folder paths can be put together only
  // after it.
  if (mkdtemp(root.data()) == nullptr) return 1;
  std::string native = root + "/native", acs_b = root + "/acs-backing", acs_m = root + "/acs-mount",
              bind_b = root + "/bind-backing", bind_m = root + "/bind-mount";
  for (auto& d : {native, acs_b, acs_m, bind_b, bind_m}) mkdir(d.c_str(), 0700);

  acs::ifs::FuseFront front;
  acs::ifs::FrontOptions o;
  o.backing = acs_b;
  o.mountpoint = acs_m;
  std::string error;
  if (front.start(o, error) != 0) {
    std::fprintf(stderr, "acsifs: %s\n", error.c_str());
    return 1;
  }
  // Requests are served on a thread of their own, because the benchmarks on the main thread block
  // in file calls until the front end answers them.
  std::thread loop([&] { front.run(); });
  std::string bind =
      "bindfs -o direct_io,entry_timeout=0,attr_timeout=0,negative_timeout=0 " + bind_b + " " + bind_m;
  // bindfs goes into the background once mounted, so the command returns. Any status but 0,
  // including the shell not finding the program, drops this target.
  bool have_bind = std::system(bind.c_str()) == 0;
  if (!have_bind) std::fprintf(stderr, "bindfs is not there: its runs are left out\n");

  std::vector<Target> targets = {{"native", native}};
  if (have_bind) targets.push_back({"bindfs", bind_m});
  targets.push_back({"acsifs", acs_m});
  targets.push_back({"acsifs+hook", acs_m, true});
  for (const auto& t : targets) {
    // Registration order is run order, which puts seq_write before seq_read for each target. A
    // single iteration stops the library from repeating the work to fill its minimum time. Real
    // time is needed since much of the work happens in other threads or processes, which the main
    // thread's CPU time would miss.
    benchmark::RegisterBenchmark(("metadata/" + t.name).c_str(), metadata, t)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("seq_write/" + t.name).c_str(), seq_write, t)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("seq_read/" + t.name).c_str(), seq_read, t)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Both mounts have to be gone before the folder tree is deleted, or remove_all would walk into
  // them. stop comes before join, which waits for run to return.
  if (have_bind) std::system(("fusermount3 -u " + bind_m).c_str());
  front.stop();
  loop.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
