// The host's own work per call, without FUSE: the IFS calls of drive A:'s file system beneath,
// through the hook chain with no hook, on a backing folder. What the mount run (host_bench) adds to
// this is the kernel's round trip per request.
//
//   volume_bench [--benchmark_...]       (ACS_BENCH_DIR=folder: where to work, default /tmp)
//
// stat: FILEATTRIB of an existing file by path (what every stat on the mount becomes).
// cycle: the calls of one small-file cycle as the front end makes them: OPEN (create), WRITE of
// 100 bytes, final CLOSE, FILEATTRIB, OPEN, READ, final CLOSE, DELETE.
// cyrillic_stat: the stat of a file with a Cyrillic name in a Cyrillic folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "acsifs/backing/backing_fs.h"
#include "acsifs/backing/backing_volume.h"
#include "acsifs/manager/ifsmgr.h"
#include "platform/vxd/ifs.h"
#include "platform/vxd/parsed_path.h"

namespace {

namespace fs = std::filesystem;
using namespace acs::ifs;

constexpr int kDrive = 1;

std::string g_root;
std::unique_ptr<Volume> g_volume;

// One call with the path (in UTF-8, from the drive's root), upper-cased as the front end sends it
// with the caller's spelling beside it.
struct Request {
  ifsreq req = make_request();
  acs::vxd::ParsedPathBuilder parsed, spelled;
  explicit Request(const std::string& path) {
    parsed.assign_utf8(path, true);
    spelled.assign_utf8(path, false);
    req.ifsir.ir_ppath = parsed.get();
    req.ifsir.ir_upath = spelled.get();
  }
};

int call(int fn, ifsreq& r) { return call_drive(kDrive, fn, IFSFH_RES_LOCAL, BCS_WANSI, &r); }

// OPEN, answering the handle's number (kNoSfn when it failed).
std::uint16_t open_file(const std::string& path, std::uint8_t access, std::uint16_t action) {
  Request r(path);
  r.req.ifsir.ir_flags = static_cast<std::uint8_t>(access | SHARE_DENYNONE);
  r.req.ifsir.ir_options = action;
  r.req.ifsir.ir_sfn = kNoSfn;
  if (call(IFSFN_OPEN, r.req) != 0) return kNoSfn;
  return r.req.ifsir.ir_sfn;
}

int on_handle(std::uint16_t sfn, int fn, ifsreq& r) {
  if (!g_volume->handles().prepare(sfn, &r)) return ERROR_INVALID_HANDLE;
  return call(fn, r);
}

void final_close(std::uint16_t sfn) {
  HandleInfo info;
  g_volume->handles().lookup(sfn, &info);
  ifsreq r = make_request();
  r.ifsir.ir_flags = CLOSE_FINAL;
  on_handle(sfn, IFSFN_CLOSE, r);
  if (r.ifsir.ir_fh != nullptr) g_volume->discard(info.fh);
  g_volume->handles().close(sfn);
}

bool stat_path(const std::string& path) {
  Request r(path);
  AttribBlock block;
  r.req.ifsir.ir_flags = GET_ATTRIBUTES;
  r.req.ifsir.ir_data = &block;
  return call(IFSFN_FILEATTRIB, r.req) == 0;
}

void stat_by_path(benchmark::State& state, std::string path) {
  for (auto _ : state)
    if (!stat_path(path)) state.SkipWithError("stat failed");
  state.SetItemsProcessed(state.iterations());
}

void cycle(benchmark::State& state) {
  char data[100];
  std::fill(std::begin(data), std::end(data), 'x');
  char buf[200];
  for (auto _ : state) {
    const std::string path = "\\Folder\\cycle.txt";
    std::uint16_t w = open_file(path, ACCESS_WRITEONLY, ACTION_CREATENEW);
    if (w == kNoSfn) {
      state.SkipWithError("create failed");
      return;
    }
    ifsreq wr = make_request();
    wr.ifsir.ir_data = data;
    wr.ifsir.ir_length = sizeof data;
    if (on_handle(w, IFSFN_WRITE, wr) != 0) state.SkipWithError("write failed");
    final_close(w);
    if (!stat_path(path)) state.SkipWithError("stat failed");
    std::uint16_t rd = open_file(path, ACCESS_READONLY, ACTION_OPENEXISTING);
    ifsreq rr = make_request();
    rr.ifsir.ir_data = buf;
    rr.ifsir.ir_length = sizeof buf;
    if (rd == kNoSfn || on_handle(rd, IFSFN_READ, rr) != 0 || rr.ifsir.ir_length != sizeof data)
      state.SkipWithError("read failed");
    if (rd != kNoSfn) final_close(rd);
    Request del(path);
    if (call(IFSFN_DELETE, del.req) != 0) state.SkipWithError("delete failed");
  }
  state.SetItemsProcessed(state.iterations() * 8);
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("ACS_BENCH_DIR");
  g_root = std::string(base != nullptr ? base : "/tmp") + "/acs-volume-bench-XXXXXX";
  if (mkdtemp(g_root.data()) == nullptr) return 1;
  fs::create_directory(g_root + "/Folder");
  fs::create_directory(g_root + "/\xd0\x9f\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0");  // "Папка"
  for (const std::string f :
       {"/Folder/Existing.txt",
        "/\xd0\x9f\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0/\xd0\xa4\xd0\xb0\xd0\xb9\xd0\xbb.txt"})
    close(open((g_root + f).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  std::unique_ptr<BackingFs> backing;
  auto e = BackingFs::create(g_root, backing);
  if (e != decltype(e){} || !backing) {
    std::fprintf(stderr, "cannot open the backing folder %s\n", g_root.c_str());
    return 1;
  }
  g_volume = std::make_unique<Volume>(std::move(backing), kDrive);
  if (!g_volume->mount()) return 1;

  benchmark::RegisterBenchmark("stat", stat_by_path, std::string("\\folder\\existing.txt"));
  benchmark::RegisterBenchmark(
      "cyrillic_stat", stat_by_path,
      std::string("\\\xd0\x9f\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0\\\xd0\xa4\xd0\xb0\xd0\xb9\xd0\xbb.txt"));
  benchmark::RegisterBenchmark("cycle", cycle);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  g_volume.reset();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
