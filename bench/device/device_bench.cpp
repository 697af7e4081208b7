// File calls on a folder of a mounted drive, to compare acsifs without the driver, with the driver
// loaded (logging off) and with every call logged while acsmon drains the log. run.sh mounts the
// drive and sets ACS_BENCH_DIR to a folder on it; without it the benchmarks use a temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string folder() {
  const char* dir = std::getenv("ACS_BENCH_DIR");
  return dir ? dir : "/tmp";
}

// One small file's life: create and write, stat, open-read-close, delete.
void BM_SmallFileCycle(benchmark::State& state) {
  std::string path = folder() + "/F" + std::to_string(getpid()) + ".TXT";
  char data[100] = {};
  char buf[100];
  for (auto _ : state) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data, sizeof data) != sizeof data) state.SkipWithError("create");
    close(fd);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) state.SkipWithError("stat");
    fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || read(fd, buf, sizeof buf) != sizeof buf) state.SkipWithError("read");
    close(fd);
    if (unlink(path.c_str()) != 0) state.SkipWithError("unlink");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallFileCycle)->UseRealTime();

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kFileSize = 64 << 20;

void BM_SequentialWrite(benchmark::State& state) {
  std::string path = folder() + "/SEQ" + std::to_string(getpid()) + ".BIN";
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    for (std::size_t done = 0; done < kFileSize; done += kChunk) {
      if (write(fd, chunk.data(), kChunk) != static_cast<ssize_t>(kChunk)) state.SkipWithError("write");
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_SequentialWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SequentialRead(benchmark::State& state) {
  std::string path = folder() + "/SEQ" + std::to_string(getpid()) + ".BIN";
  std::vector<char> chunk(kChunk, 'x');
  {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    for (std::size_t done = 0; done < kFileSize; done += kChunk) {
      if (write(fd, chunk.data(), kChunk) != static_cast<ssize_t>(kChunk)) state.SkipWithError("prepare");
    }
    close(fd);
  }
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    while (read(fd, chunk.data(), kChunk) > 0) {
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  unlink(path.c_str());
}
BENCHMARK(BM_SequentialRead)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
