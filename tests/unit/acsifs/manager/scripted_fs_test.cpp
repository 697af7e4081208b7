// A small scripted file system under the chain: opens, reads, closes, finds, and the enumerate
// request a hook makes from inside a call to learn a handle's path (as the guard driver does).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "acsifs/manager/ifsmgr.h"
#include "platform/vxd/ifs.h"
#include "platform/vxd/parsed_path.h"
#include "platform/vxd/vxd_host.h"

namespace {

// --- the file system -------------------------------------------------------------------------

struct Entry {
  std::string content;
  std::uint32_t attributes;
};

struct Volume {
  std::map<std::u16string, Entry> files;  // full upper-case path "\DIR\NAME" -> entry
  std::vector<std::string> calls;         // what reached the file system, in order
};

struct OpenFile {
  std::u16string path;
};

struct Find {
  std::u16string folder;
  std::vector<std::u16string> names;
  std::size_t next = 0;
};

std::u16string path_text(const ParsedPath* p) {
  std::vector<std::u16string> names;
  if (!acs::vxd::read_parsed_path(p, &names)) return u"?";
  std::u16string out;
  for (const auto& n : names) out += u"\\" + n;
  return out.empty() ? u"\\" : out;
}

std::vector<std::u16string> split(const std::u16string& path) {
  std::vector<std::u16string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Volume* vol(pioreq pir) { return static_cast<Volume*>(pir->ir_rh); }

int fail(pioreq pir, int code) {
  pir->ir_error = static_cast<std::uint16_t>(code);
  return code;
}

int enum_handle(pioreq pir);
int file_read(pioreq pir);
int file_close(pioreq pir);
int find_next(pioreq pir);
int find_close(pioreq pir);

hndlmisc g_file_misc = [] {
  hndlmisc m{};
  m.hm_close = &file_close;
  m.hm_enumhandle = &enum_handle;
  return m;
}();
hndlfunc g_file_funcs{&file_read, nullptr, &g_file_misc};
hndlmisc g_find_misc = [] {
  hndlmisc m{};
  m.hm_close = &find_close;
  m.hm_enumhandle = &enum_handle;
  return m;
}();
hndlfunc g_find_funcs{&find_next, nullptr, &g_find_misc};

int fs_open(pioreq pir) {
  const std::u16string p = path_text(pir->ir_ppath);
  vol(pir)->calls.push_back("open sfn " + std::to_string(pir->ir_sfn));
  auto it = vol(pir)->files.find(p);
  if (it == vol(pir)->files.end()) return fail(pir, ERROR_FILE_NOT_FOUND);
  pir->ir_fh = new OpenFile{p};
  pir->ir_hfunc = &g_file_funcs;
  pir->ir_options = ACTION_OPENED;
  return fail(pir, 0);
}

int file_read(pioreq pir) {
  auto* f = static_cast<OpenFile*>(pir->ir_fh);
  const std::string& content = vol(pir)->files.at(f->path).content;
  vol(pir)->calls.push_back("read");
  const auto pos = static_cast<std::size_t>(pir->ir_pos);
  const std::size_t n =
      pos >= content.size() ? 0 : std::min<std::size_t>(pir->ir_length, content.size() - pos);
  std::memcpy(pir->ir_data, content.data() + pos, n);
  pir->ir_length = static_cast<std::uint32_t>(n);
  return fail(pir, 0);
}

int file_close(pioreq pir) {
  vol(pir)->calls.push_back("close " + std::to_string(pir->ir_flags));
  if (pir->ir_flags == CLOSE_FINAL) delete static_cast<OpenFile*>(pir->ir_fh);
  return fail(pir, 0);
}

void fill_find_data(pioreq pir, const std::u16string& name) {
  auto* fd = static_cast<vxd_find_data*>(pir->ir_data);
  std::memset(fd, 0, sizeof *fd);
  std::memcpy(fd->file_name, name.data(), name.size() * 2);
}

int fs_find_open(pioreq pir) {
  const std::u16string p = path_text(pir->ir_ppath);
  vol(pir)->calls.push_back("findopen sfn " + std::to_string(pir->ir_sfn));
  const std::u16string folder = p.substr(0, p.rfind(u'\\'));
  auto* find = new Find{folder, {}};
  for (const auto& [path, entry] : vol(pir)->files) {
    if (path.rfind(folder + u"\\", 0) != 0 || path.find(u'\\', folder.size() + 1) != std::u16string::npos)
      continue;
    // DOS semantics: hidden entries only when the attribute word asks for them.
    if ((entry.attributes & FILE_ATTRIBUTE_HIDDEN) != 0 && (pir->ir_attr & FILE_ATTRIBUTE_HIDDEN) == 0)
      continue;
    find->names.push_back(path.substr(folder.size() + 1));
  }
  if (find->names.empty()) {
    delete find;
    return fail(pir, ERROR_NO_MORE_FILES);
  }
  fill_find_data(pir, find->names[find->next++]);
  pir->ir_fh = find;
  pir->ir_hfunc = &g_find_funcs;
  return fail(pir, 0);
}

int find_next(pioreq pir) {
  auto* find = static_cast<Find*>(pir->ir_fh);
  vol(pir)->calls.push_back("findnext");
  if (find->next >= find->names.size()) return fail(pir, ERROR_NO_MORE_FILES);
  fill_find_data(pir, find->names[find->next++]);
  return fail(pir, 0);
}

int find_close(pioreq pir) {
  vol(pir)->calls.push_back("findclose");
  delete static_cast<Find*>(pir->ir_fh);
  return fail(pir, 0);
}

// The enumerate request: the handle's path into the name buffer.
int enum_handle(pioreq pir) {
  vol(pir)->calls.push_back("enumhandle " + std::to_string(pir->ir_flags));
  if (pir->ir_flags != ENUMH_GETFILENAME) return fail(pir, ERROR_INVALID_FUNCTION);
  // Which kind of handle: both tables answer here.
  const std::u16string path = ifsreq_of(pir)->ifs_hndl == &g_find_funcs
                                  ? static_cast<Find*>(pir->ir_fh)->folder + u"\\*.*"
                                  : static_cast<OpenFile*>(pir->ir_fh)->path;
  if (!acs::vxd::write_parsed_path(pir->ir_ppath, IFS_NAME_BUFFER_ROOM, split(path))) {
    return fail(pir, ERROR_MORE_DATA);
  }
  return fail(pir, 0);
}

// --- a hook that asks for handle names, as the guard does ----------------------------------------

ppIFSFileHookFunc g_prev_names;
ppIFSFileHookFunc g_prev_trace;
std::vector<std::string> g_seen;  // what the hooks saw, in order

std::string handle_name(int drive, int res_kind, int code_page, pioreq pir) {
  void* buffer = IFSMgr_GetHeap(IFS_NAME_BUFFER_ROOM);
  if (buffer == nullptr) return "no buffer";
  ifsreq local;
  std::memcpy(&local, ifsreq_of(pir), sizeof local);
  local.ifsir.ir_flags = ENUMH_GETFILENAME;
  local.ifsir.ir_ppath = static_cast<ParsedPath*>(buffer);
  const pIFSFunc enum_fn = local.ifs_hndl->hf_misc->hm_enumhandle;
  std::string out = "0x" + std::to_string(pir->ir_sfn);
  if ((*g_prev_names)(enum_fn, IFSFN_ENUMHANDLE, drive, res_kind, code_page, &local.ifsir) == 0) {
    unsigned char text[260] = {static_cast<unsigned char>('@' + drive), ':'};
    const std::uint32_t n = UniToBCSPath(text + 2, pp_elements(local.ifsir.ir_ppath), 258, BCS_WANSI);
    out = std::string(reinterpret_cast<char*>(text), n + 2);
  }
  IFSMgr_RetHeap(buffer);
  return out;
}

int names_hook(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir) {
  const int r = (*g_prev_names)(fsd_fn, fn, drive, res_kind, code_page, pir);
  switch (fn) {
    case IFSFN_OPEN:
    case IFSFN_FINDOPEN:
      g_seen.push_back("names: fn " + std::to_string(fn) + " -> " + std::to_string(r) + " sfn " +
                       std::to_string(pir->ir_sfn));
      break;
    case IFSFN_READ:
    case IFSFN_FINDNEXT:
      g_seen.push_back("names: fn " + std::to_string(fn) + " on " +
                       handle_name(drive, res_kind, code_page, pir));
      break;
    default: break;
  }
  return r;
}

// Below the names hook: sees the enumerate requests go by.
int trace_hook(pIFSFunc fsd_fn, int fn, int drive, int res_kind, int code_page, pioreq pir) {
  if (fn == IFSFN_ENUMHANDLE) g_seen.push_back("trace: enumhandle");
  return (*g_prev_trace)(fsd_fn, fn, drive, res_kind, code_page, pir);
}

class ScriptedFs : public ::testing::Test {
 protected:
  void SetUp() override {
    acs::ifs::register_hook_chain();
    volume_.files[u"\\DIR\\FILE.TXT"] = {"hello, world", FILE_ATTRIBUTE_ARCHIVE};
    volume_.files[u"\\DIR\\\u0414\u041E\u041A.TXT"] = {"x", 0};
    volume_.files[u"\\PUBLIC.TXT"] = {"p", 0};
    volume_.files[u"\\USERS"] = {"", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN};
    functions_.by_fn[IFSFN_OPEN] = &fs_open;
    functions_.by_fn[IFSFN_FINDOPEN] = &fs_find_open;
    ASSERT_TRUE(acs::ifs::mount_drive(1, &functions_, &volume_));
    g_prev_trace = IFSMgr_InstallFileSystemApiHook(&trace_hook);
    g_prev_names = IFSMgr_InstallFileSystemApiHook(&names_hook);
    ASSERT_NE(g_prev_trace, nullptr);
    ASSERT_NE(g_prev_names, nullptr);
    g_seen.clear();
  }
  void TearDown() override {
    IFSMgr_RemoveFileSystemApiHook(&names_hook);
    IFSMgr_RemoveFileSystemApiHook(&trace_hook);
    acs::ifs::unmount_drive(1);
  }

  int open(const char* path, std::uint16_t* sfn, int fn = IFSFN_OPEN, std::uint32_t attr = 0) {
    acs::vxd::ParsedPathBuilder p;
    EXPECT_TRUE(p.assign_utf8(path));
    ifsreq req = acs::ifs::make_request();
    req.ifsir.ir_ppath = p.get();
    req.ifsir.ir_attr = attr;
    req.ifsir.ir_data = &find_data_;
    const int r = acs::ifs::open_through_chain(handles_, 1, fn, IFSFH_RES_LOCAL, BCS_WANSI, &req);
    *sfn = req.ifsir.ir_sfn;
    return r;
  }
  int on_handle(std::uint16_t sfn, int fn, std::uint8_t flags = 0, void* data = nullptr,
                std::uint32_t length = 0) {
    ifsreq req = acs::ifs::make_request();
    EXPECT_TRUE(handles_.prepare(sfn, &req));
    req.ifsir.ir_flags = flags;
    req.ifsir.ir_data = data != nullptr ? data : &find_data_;
    req.ifsir.ir_length = length;
    const int r = acs::ifs::call_drive(1, fn, IFSFH_RES_LOCAL, BCS_WANSI, &req);
    last_length_ = req.ifsir.ir_length;
    return r;
  }
  std::string found_name() const {
    unsigned char out[260];
    std::size_t units = 0;
    while (find_data_.file_name[units] != 0) ++units;
    const std::uint32_t n =
        UniToBCS(out, find_data_.file_name, static_cast<std::uint32_t>(units * 2), sizeof out, BCS_WANSI);
    return std::string(reinterpret_cast<char*>(out), n);
  }

  Volume volume_;
  acs::ifs::VolumeFunctions functions_;
  acs::ifs::HandleTable handles_;
  vxd_find_data find_data_{};
  std::uint32_t last_length_ = 0;
};

TEST_F(ScriptedFs, OpenReadCloseWithTheHandleNameFromInsideTheHook) {
  std::uint16_t sfn = 0xEEEE;
  ASSERT_EQ(open("\\dir\\file.txt", &sfn), 0);
  EXPECT_EQ(sfn, 0);
  char buf[32] = {};
  EXPECT_EQ(on_handle(sfn, IFSFN_READ, 0, buf, 5), 0);
  EXPECT_EQ(std::string(buf, last_length_), "hello");
  const std::vector<std::string> seen = {"names: fn 36 -> 0 sfn 0", "trace: enumhandle",
                                         "names: fn 0 on A:\\DIR\\FILE.TXT"};
  EXPECT_EQ(g_seen, seen);
  EXPECT_EQ(volume_.calls, (std::vector<std::string>{"open sfn 0", "read", "enumhandle 1"}));

  // The final close frees the number: the next open gets it again.
  EXPECT_EQ(on_handle(sfn, IFSFN_CLOSE, CLOSE_FINAL), 0);
  EXPECT_TRUE(handles_.close(sfn));
  std::uint16_t again = 0xEEEE;
  ASSERT_EQ(open("\\PUBLIC.TXT", &again), 0);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(on_handle(again, IFSFN_CLOSE, CLOSE_FINAL), 0);
  EXPECT_TRUE(handles_.close(again));
}

TEST_F(ScriptedFs, FailedOpenGivesTheNumberBack) {
  std::uint16_t sfn = 0xEEEE;
  EXPECT_EQ(open("\\NOPE.TXT", &sfn), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(sfn, 0) << "the hooks saw the number the open was given";
  EXPECT_EQ(g_seen, std::vector<std::string>{"names: fn 36 -> 2 sfn 0"});
  EXPECT_EQ(handles_.size(), 0u);
}

TEST_F(ScriptedFs, FindListsAFolderAndNamesItsHandle) {
  std::uint16_t sfn = 0;
  ASSERT_EQ(open("\\DIR\\*.*", &sfn, IFSFN_FINDOPEN), 0);
  std::vector<std::string> names = {found_name()};
  while (on_handle(sfn, IFSFN_FINDNEXT) == 0) names.push_back(found_name());
  EXPECT_EQ(names, (std::vector<std::string>{"FILE.TXT", "\xC4\xCE\xCA.TXT"}));
  EXPECT_EQ(g_seen.at(2), "names: fn 2 on A:\\DIR\\*.*");
  EXPECT_EQ(on_handle(sfn, IFSFN_FINDCLOSE), 0);
  EXPECT_TRUE(handles_.close(sfn));
  EXPECT_EQ(volume_.calls.back(), "findclose");
}

TEST_F(ScriptedFs, RootFindLeavesHiddenEntriesOutUnlessAsked) {
  struct Case {
    std::uint32_t attr;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {0, {"PUBLIC.TXT"}},
      {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY, {"PUBLIC.TXT", "USERS"}},
  };
  for (const Case& c : cases) {
    std::uint16_t sfn = 0;
    ASSERT_EQ(open("\\*.*", &sfn, IFSFN_FINDOPEN, c.attr), 0);
    std::vector<std::string> names = {found_name()};
    while (on_handle(sfn, IFSFN_FINDNEXT) == 0) names.push_back(found_name());
    EXPECT_EQ(names, c.names) << c.attr;
    on_handle(sfn, IFSFN_FINDCLOSE);
    handles_.close(sfn);
  }
}

TEST_F(ScriptedFs, NameRequestWithoutBufferKeepsTheNumber) {
  std::uint16_t sfn = 0;
  ASSERT_EQ(open("\\DIR\\FILE.TXT", &sfn), 0);
  acs::vxd::inject_failures(acs::vxd::Resource::ifs_heap, 0, 1);
  char buf[4];
  EXPECT_EQ(on_handle(sfn, IFSFN_READ, 0, buf, 4), 0);
  acs::vxd::clear_injected_failures();
  EXPECT_EQ(g_seen.back(), "names: fn 0 on no buffer");
  on_handle(sfn, IFSFN_CLOSE, CLOSE_FINAL);
  handles_.close(sfn);
}

}  // namespace
