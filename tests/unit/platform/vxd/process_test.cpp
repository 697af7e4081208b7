// The calling process: records as a driver reads them, module names from /proc, handle holders.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/vxd/vxd.h"
#include "platform/vxd/vxd_host.h"

namespace {

using acs::vxd::ActingFor;
using acs::vxd::ProcessIdentity;

// The module name exactly as a driver finds it: the 32-bit value at 0x38 of the process record,
// low bits set, mapped for the system virtual machine; the name 0xF2 bytes in. "" for a failed map.
std::string name_as_driver_reads() {
  const auto* record = reinterpret_cast<const unsigned char*>(VWIN32_GetCurrentProcessHandle());
  std::uint32_t selector;
  std::memcpy(&selector, record + 0x38, 4);
  const std::uintptr_t flat = _SelectorMapFlat(Get_Sys_VM_Handle(), selector | 7, 0);
  if (flat == SELECTOR_MAP_FAILED) return "<failed>";
  return std::string(reinterpret_cast<const char*>(flat) + 0xF2);
}

TEST(ProcessRecord, DriverFindsTheNameOfTheProcessTheThreadActsFor) {
  EXPECT_EQ(name_as_driver_reads(), "<failed>") << "a new thread acts for no process";
  {
    ActingFor scope(ProcessIdentity{1234, 99}, "ACSDESK");
    EXPECT_EQ(name_as_driver_reads(), "ACSDESK");
    EXPECT_EQ(VWIN32_GetCurrentProcessHandle()->pr_pid, 1234);
    {
      ActingFor inner(ProcessIdentity{77, 1}, "\xCF\xF0\xEE\xE2\xE5\xF0\xEA\xE0 long name");
      EXPECT_EQ(name_as_driver_reads(), "\xCF\xF0\xEE\xE2\xE5\xF0\xEA\xE0 long name");
      EXPECT_EQ(acs::vxd::current_process().pid, 77);
    }
    EXPECT_EQ(name_as_driver_reads(), "ACSDESK") << "the outer scope again";
    // Another thread has records of its own.
    std::string other;
    std::thread([&] {
      ActingFor mine(ProcessIdentity{5, 5}, "EXPLORER");
      other = name_as_driver_reads();
    }).join();
    EXPECT_EQ(other, "EXPLORER");
    EXPECT_EQ(name_as_driver_reads(), "ACSDESK");
  }
  EXPECT_EQ(name_as_driver_reads(), "<failed>");
  EXPECT_NE(VWIN32_GetCurrentProcessHandle(), nullptr);
}

TEST(ProcessRecord, NamesAreCutToTheirField) {
  const std::string longer(400, 'N');
  ActingFor scope(ProcessIdentity{1, 1}, longer.c_str());
  EXPECT_EQ(name_as_driver_reads(), std::string(VXD_MODULE_NAME_ROOM - 1, 'N'));
}

TEST(ProcessRecord, EmptyNameMapsToNothing) {
  ActingFor scope(ProcessIdentity{1, 1}, "");
  EXPECT_EQ(name_as_driver_reads(), "<failed>");
}

TEST(SelectorMapFlat, RefusesWhatSelectsNothing) {
  ActingFor scope(ProcessIdentity{1, 1}, "NAME");
  const std::uint32_t sel = VWIN32_GetCurrentProcessHandle()->pr_module_selector;
  ASSERT_NE(_SelectorMapFlat(Get_Sys_VM_Handle(), sel, 0), SELECTOR_MAP_FAILED);
  struct Case {
    const char* why;
    VMHANDLE vm;
    std::uint32_t selector;
    std::uint32_t offset;
  };
  const Case cases[] = {
      {"no vm", nullptr, sel, 0},
      {"another vm", reinterpret_cast<VMHANDLE>(&scope), sel, 0},
      {"null selector", Get_Sys_VM_Handle(), 0, 0},
      {"null selector with low bits", Get_Sys_VM_Handle(), 7, 0},
      {"unknown selector", Get_Sys_VM_Handle(), 0xFFFF0007u, 0},
      {"offset past the record", Get_Sys_VM_Handle(), sel, 0x10000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_SelectorMapFlat(c.vm, c.selector, c.offset), SELECTOR_MAP_FAILED) << c.why;
  }
  EXPECT_EQ(_SelectorMapFlat(Get_Sys_VM_Handle(), sel, 0xF2),
            _SelectorMapFlat(Get_Sys_VM_Handle(), sel, 0) + 0xF2);
}

// A copy of a small program under a chosen file name, started and stopped by the test.
class ChildProgram {
 public:
  explicit ChildProgram(const std::string& file_name) {
    dir_ = std::filesystem::temp_directory_path() / ("vxd_proc_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / file_name;
    std::filesystem::copy_file("/bin/sleep", path_, std::filesystem::copy_options::overwrite_existing);
    pid_ = fork();
    if (pid_ == 0) {
      execl(path_.c_str(), path_.c_str(), "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait until the child runs the copy (its exe link names it), a minute at most.
    for (int i = 0; i < 30000; ++i) {
      char buf[4096];
      const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
      const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(file_name) != std::string::npos) break;
      usleep(2000);
    }
  }
  ~ChildProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& path() const { return path_; }
  void stop() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path dir_, path_;
  pid_t pid_ = -1;
};

TEST(QueryProcess, ModuleNameIsTheFileNameWithoutFolderAndExtension) {
  struct Case {
    const char* file;
    const char* name;  // Windows-1251
  };
  const Case cases[] = {
      {"acsdesk", "acsdesk"},
      {"Notepad.exe", "Notepad"},
      {"tar.gz.old", "tar.gz"},
      {".hidden", ".hidden"},
      {"\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82.prog", "\xD2\xE5\xF1\xF2"},  // UTF-8 "Тест" -> 1251
      {"\xE4\xB8\xAD-x", "?-x"},
      // An overlong form of "A" is no letter: each of its bytes is a "?".
      {"\xC1\x81"
       "CSDESK",
       "??CSDESK"},
      {"\xE0\x81\x81"
       "B",
       "???B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ChildProgram child(c.file);
    ProcessIdentity id;
    char name[VXD_MODULE_NAME_ROOM];
    ASSERT_EQ(acs::vxd::query_process(child.pid(), &id, name, sizeof name), 0);
    EXPECT_EQ(id.pid, child.pid());
    EXPECT_NE(id.start_time, 0u);
    EXPECT_STREQ(name, c.name);
  }
}

TEST(QueryProcess, DeletedExecutableKeepsItsName) {
  ChildProgram child("vanish.bin");
  std::filesystem::remove(child.path());
  ProcessIdentity id;
  char name[64];
  ASSERT_EQ(acs::vxd::query_process(child.pid(), &id, name, sizeof name), 0);
  EXPECT_STREQ(name, "vanish");
}

TEST(QueryProcess, ThreadResolvesToItsProcess) {
  ProcessIdentity own;
  char own_name[64];
  ASSERT_EQ(acs::vxd::query_process(getpid(), &own, own_name, sizeof own_name), 0);
  EXPECT_STREQ(own_name, "vxd_services_test");
  ProcessIdentity from_thread;
  char name[64];
  int rc = -1;
  std::thread([&] {
    rc = acs::vxd::query_process(static_cast<std::int32_t>(syscall(SYS_gettid)), &from_thread, name,
                                 sizeof name);
  }).join();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(from_thread, own);
  EXPECT_STREQ(name, own_name);
}

TEST(QueryProcess, GoneOrBadProcessesAreUnknown) {
  ChildProgram child("shortlived");
  const pid_t pid = child.pid();
  child.stop();
  ProcessIdentity id{42, 42};
  char name[16] = "junk";
  EXPECT_EQ(acs::vxd::query_process(pid, &id, name, sizeof name), ESRCH);
  EXPECT_EQ(id, ProcessIdentity{});
  EXPECT_STREQ(name, "");
  EXPECT_EQ(acs::vxd::query_process(0, &id, name, sizeof name), ESRCH);
  EXPECT_EQ(acs::vxd::query_process(-5, &id, name, sizeof name), ESRCH);
  EXPECT_EQ(acs::vxd::query_process(getpid(), &id, name, 0), EINVAL);
}

TEST(QueryProcess, NameIsCutToTheRoomGiven) {
  ChildProgram child("averyveryverylongname");
  ProcessIdentity id;
  char name[6];
  ASSERT_EQ(acs::vxd::query_process(child.pid(), &id, name, sizeof name), 0);
  EXPECT_STREQ(name, "avery");
}

TEST(HandleHolders, CountedPerProcessIdentity) {
  const ProcessIdentity desk{4000, 1111};
  const ProcessIdentity reused_pid{4000, 2222};  // a later process that got the same pid
  acs::vxd::handle_opened(desk);
  acs::vxd::handle_opened(desk);
  {
    ActingFor scope(desk, "ACSDESK");
    EXPECT_EQ(VXD_Current_Process_Holds_Handle(), 1);
  }
  {
    ActingFor scope(reused_pid, "ACSDESK");
    EXPECT_EQ(VXD_Current_Process_Holds_Handle(), 0);
  }
  EXPECT_EQ(acs::vxd::handles_held(desk), 2);
  acs::vxd::handle_closed(desk);
  {
    ActingFor scope(desk, "ACSDESK");
    EXPECT_EQ(VXD_Current_Process_Holds_Handle(), 1) << "one handle is still open";
  }
  acs::vxd::handle_closed(desk);
  acs::vxd::handle_closed(desk);  // one close too many changes nothing
  EXPECT_EQ(acs::vxd::handles_held(desk), 0);
  {
    ActingFor scope(desk, "ACSDESK");
    EXPECT_EQ(VXD_Current_Process_Holds_Handle(), 0);
  }
  EXPECT_EQ(VXD_Current_Process_Holds_Handle(), 0) << "no process";
}

}  // namespace
