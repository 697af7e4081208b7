// The cost of making the kernel drop what it holds of drive A:'s files before a change of the
// guard's state is answered, with many nodes known to the kernel.
//
//   sudo page_drop_bench [FILES [REPEATS]]   (default 100000 files, 5 repeats; ACS_BENCH_DIR=folder)
//
// It serves a backing folder of FILES files (in folders of 1,000) from this process, looks every
// file up through the mount (so the kernel knows FILES nodes) and times, each REPEATS times:
//   known      a drop with every file known and none opened (nothing to drop);
//   opened     a drop with every file opened and closed once (each one remembered: the worst case
//              of the rule, as dear as dropping every known node);
//   paged      the same with 1,000 of the files also read through a private map (pages to drop);
//   lock call  GUARD_LOCK_ALL as a whole control call through the device channel with the driver
//              loaded (it answers after the drop), every file remembered and 1,000 of them paged;
//   open call  GUARD_OPEN_ALL the same way (it narrows nothing, so it drops nothing).
// Prints the median and the slowest of each.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acsifs/device/device_service.h"
#include "acsifs/fuse/fuse_front.h"
#include "acsifs/manager/ifsmgr.h"
#include "common/ctl_codes.h"
#include "platform/win32/device.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void report(const char* what, std::vector<double> ms, std::size_t dropped) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-10s median %9.2f ms   slowest %9.2f ms   (%zu files dropped)\n", what, ms[ms.size() / 2],
              ms.back(), dropped);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  if (geteuid() != 0) {
    std::fprintf(stderr, "page_drop_bench: run as root (it mounts)\n");
    return 2;
  }
  const char* base = std::getenv("ACS_BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/acs-drop-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl, backing = dir / "backing", mnt = dir / "A";
  fs::create_directories(backing);
  chmod(backing.c_str(), 0700);
  fs::create_directories(mnt);
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    const std::string folder = "D" + std::to_string(i / 1000);
    if (i % 1000 == 0) fs::create_directory(backing / folder);
    const std::string rel = folder + "/F" + std::to_string(i) + ".TXT";
    int fd = open((backing / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, "0123456789", 10) != 10) return 1;
    close(fd);
    names.push_back((mnt / rel).string());
  }

  acs::ifs::FuseFront front;
  acs::ifs::FrontOptions o;
  o.backing = backing;
  o.mountpoint = mnt;
  std::string error;
  if (front.start(o, error) != 0) {
    std::fprintf(stderr, "page_drop_bench: %s\n", error.c_str());
    return 1;
  }
  std::thread loop([&front] { front.run(); });

  auto t = Clock::now();
  struct stat st;
  for (const auto& n : names) stat(n.c_str(), &st);
  std::printf("%d files looked up in %.0f ms; remembered: %zu\n", files, ms_since(t),
              front.pages_remembered());

  auto time_drops = [&](const char* what) {
    std::vector<double> ms;
    std::size_t dropped = 0;
    for (int r = 0; r < repeats; ++r) {
      auto t0 = Clock::now();
      dropped = front.drop_kernel_pages();
      ms.push_back(ms_since(t0));
    }
    report(what, ms, dropped);
  };
  time_drops("known");

  t = Clock::now();
  for (const auto& n : names) {
    int fd = open(n.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
  }
  std::printf("%d files opened in %.0f ms; remembered: %zu\n", files, ms_since(t), front.pages_remembered());
  time_drops("opened");

  auto map_some = [&] {
    for (int i = 0; i < std::min(files, 1000); ++i) {
      int fd = open(names[static_cast<std::size_t>(i) * files / std::min(files, 1000)].c_str(), O_RDONLY);
      if (fd < 0) continue;
      void* m = mmap(nullptr, 10, PROT_READ, MAP_PRIVATE, fd, 0);
      if (m != MAP_FAILED) {
        volatile char c = *static_cast<char*>(m);
        (void)c;
        munmap(m, 10);
      }
      close(fd);
    }
  };
  {
    std::vector<double> ms;
    std::size_t dropped = 0;
    for (int r = 0; r < repeats; ++r) {
      map_some();
      auto t0 = Clock::now();
      dropped = front.drop_kernel_pages();
      ms.push_back(ms_since(t0));
    }
    report("paged", ms, dropped);
  }

  // The whole control call, through the device channel with the driver loaded.
  const std::string sock = (dir / "device.sock").string();
  devhost::ServiceOptions d{sock, "",           MODULE_FOLDER,
                            'A',  mnt.string(), [&front] { front.drop_kernel_pages(); }};
  acs::ifs::register_hook_chain();  // the loaded driver's hook goes into this program's chain
  std::unique_ptr<devhost::DeviceService> service = devhost::DeviceService::start(d, &error);
  if (!service) {
    std::fprintf(stderr, "page_drop_bench: device channel: %s (no control call timed)\n", error.c_str());
  } else {
    setenv("ACS_DEVICE_SOCKET", sock.c_str(), 1);
    win32::HANDLE h =
        win32::CreateFile("\\\\.\\acsentry.vxd", 0, 0, nullptr, 0, win32::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == win32::INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "page_drop_bench: the driver did not load (error %u)\n", win32::GetLastError());
    } else {
      win32::DWORD returned = 0;
      win32::DeviceIoControl(h, acs::GUARD_SET_DRIVE, "A", 1, nullptr, 0, &returned, nullptr);
      std::vector<double> lock_ms, open_ms;
      for (int r = 0; r < repeats; ++r) {
        map_some();
        auto t0 = Clock::now();
        win32::DeviceIoControl(h, acs::GUARD_LOCK_ALL, nullptr, 0, nullptr, 0, &returned, nullptr);
        lock_ms.push_back(ms_since(t0));
        t0 = Clock::now();
        win32::DeviceIoControl(h, acs::GUARD_OPEN_ALL, nullptr, 0, nullptr, 0, &returned, nullptr);
        open_ms.push_back(ms_since(t0));
      }
      report("lock call", lock_ms, front.pages_remembered());
      report("open call", open_ms, 0);
      win32::CloseHandle(h);
    }
    service.reset();
  }

  front.stop();
  loop.join();
  std::error_code ec;
  // stop() has detached the mount already; nothing is walked below a live mount.
  umount2(mnt.c_str(), MNT_DETACH);
  fs::remove_all(dir, ec);
  return 0;
}
