#include "acsifs/device/device_modules.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "acsifs/device/guard_view.h"
#include "acsifs/journal/host_log.h"
#include "common/ctl_codes.h"
#include "common/device_wire.h"
#include "platform/posix/trusted_path.h"
#include "platform/text/text.h"
#include "platform/vxd/ddb.h"
#include "platform/vxd/vxd.h"
#include "platform/vxd/vxd_host.h"

namespace devhost {

using namespace acs::winerror;

struct ModuleDevices::Module {
  void* library = nullptr;
  DDB* ddb = nullptr;
  std::string path;
  int handles = 0;
  bool delete_on_close = false;  // a handle of this load asked for unloading at the last close
  // The guard's mode as the control codes this load accepted have set it: a load starts open,
  // and only GUARD_OPEN_ALL, GUARD_LOCK_ALL and GUARD_ALLOW_PATH change the mode.
  GuardMode mode = GuardMode::open;
};

struct ModuleDevices::Handle {
  Module* module = nullptr;
  acs::vxd::ProcessIdentity process;
  std::string process_name;
};

namespace {

constexpr std::uint32_t kDeleteOnClose = 0x04000000;

// A module runs with the host's rights, so only a file that nobody but root and the host's own user
// could have put there is loaded: the module, its folder and every folder above it must pass the
// trusted-path rule with the host's user trusted beside root, and the module must be a plain file,
// not a link. The folder is checked as its real path, with every link resolved, and the module is
// loaded through that path, so no link can be swapped afterwards.
bool trusted_module(const std::string& folder, std::string* real_folder, const std::string& file_name,
                    std::string* path, std::string* why) {
  std::unique_ptr<char, void (*)(void*)> real(realpath(folder.c_str(), nullptr), std::free);
  struct stat st {};
  if (!real || stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "the module folder " + folder + " is not a folder";
    return false;
  }
  *real_folder = real.get();
  const acs::posix::TrustRule rule{geteuid()};
  if (!acs::posix::trusted_path(*real_folder, acs::posix::TrustedKind::folder, rule, why)) return false;
  *path = *real_folder + "/" + file_name;
  if (lstat(path->c_str(), &st) != 0) {
    *why = "no driver module at " + *path;
    return false;
  }
  return acs::posix::trusted_path(*path, acs::posix::TrustedKind::file, rule, why);
}

// One call of the control procedure with a parameter block, acting for the handle's process.
std::uint32_t device_io(DDB* ddb, std::uint64_t handle_id, std::uint32_t code, const void* in,
                        std::uint32_t in_size, void* out, std::uint32_t out_size, std::uint32_t* returned) {
  DIOCParams params{};
  params.vm = Get_Sys_VM_Handle();
  params.ddb = ddb;
  params.io_code = code;
  params.in_buffer = in_size ? in : nullptr;
  params.in_size = in_size;
  params.out_buffer = out_size ? out : nullptr;
  params.out_size = out_size;
  params.bytes_returned = returned;
  params.overlapped = nullptr;
  params.device_handle = handle_id;
  params.process = VWIN32_GetCurrentProcessHandle();
  const std::uint32_t result = ddb->control_proc(W32_DEVICEIOCONTROL, params.vm, &params);
  // What the driver accepted is what the host's lookups follow.
  if (result == 0) acs::ifs::guard_view().accepted(code, in, in_size);
  return result;
}

// The guard codes after which less may pass than before: all but GUARD_OPEN_ALL. (A code that
// narrows nothing in the state it meets costs only a drop of what the kernel holds.)
bool narrows(std::uint32_t code) {
  switch (code) {
    case acs::GUARD_LOCK_ALL:
    case acs::GUARD_ALLOW_PATH:
    case acs::GUARD_CLEAR_PATHS:
    case acs::GUARD_SET_DRIVE:
    case acs::GUARD_SET_PROGRAM: return true;
    default: return false;
  }
}

}  // namespace

bool check_modules(const ModuleConfig& config, std::string* why) {
  for (const auto& entry : config.modules) {
    std::string real_folder, path;
    if (!trusted_module(config.folder, &real_folder, entry.file_name, &path, why)) return false;
  }
  return true;
}

ModuleDevices::ModuleDevices(ModuleConfig config) : config_(std::move(config)) {}

ModuleDevices::~ModuleDevices() {
  std::lock_guard lock(mutex_);
  while (!handles_.empty()) close_locked(handles_.begin()->first, CloseKind::host);
  for (auto& [name, module] : modules_) {
    if (module->library) unload(module.get());
  }
}

void ModuleDevices::log(const std::string& text) {
  if (config_.log) {
    config_.log(text);
  } else {
    acs::ifs::log_line(acs::ifs::LogLevel::warning, "device: " + text);
  }
}

std::uint32_t ModuleDevices::load(const ModuleEntry& entry, Module* module, std::string* reason_out) {
  const auto refuse = [&](const std::string& reason) {
    log(reason);
    if (reason_out) *reason_out = reason;
    return ERROR_FILE_NOT_FOUND;
  };
  std::string why, real_folder;
  if (!trusted_module(config_.folder, &real_folder, entry.file_name, &module->path, &why))
    return refuse("refused to load " + entry.file_name + ": " + why);
  void* library = dlopen(module->path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = dlerror();
    return refuse("cannot load " + module->path + ": " + (reason ? reason : "unknown error"));
  }
  DDB* ddb = static_cast<DDB*>(dlsym(library, "_The_DDB"));
  if (!ddb || !vxd_ddb_check(ddb) || entry.ddb_name.size() != DDB_NAME_SIZE ||
      std::memcmp(ddb->name, entry.ddb_name.data(), DDB_NAME_SIZE) != 0) {
    dlclose(library);
    return refuse(module->path + " has no valid descriptor block named \"" + entry.ddb_name + "\"");
  }
  if (ddb->control_proc(Sys_Dynamic_Device_Init, Get_Sys_VM_Handle(), nullptr) != 1) {
    dlclose(library);
    return refuse(module->path + " failed its initialisation");
  }
  module->library = library;
  module->ddb = ddb;
  module->handles = 0;
  module->delete_on_close = false;
  module->mode = GuardMode::open;
  acs::ifs::guard_view().loaded();
  acs::ifs::log_line(acs::ifs::LogLevel::notice, "device: driver loaded from " + module->path);
  return 0;
}

void ModuleDevices::unload(Module* module) {
  acs::ifs::guard_view().unloaded();
  module->ddb->control_proc(Sys_Dynamic_Device_Exit, Get_Sys_VM_Handle(), nullptr);
  dlclose(module->library);
  // A module that stayed resident would keep its state into the next load; say so.
  if (void* still = dlopen(module->path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    log(module->path + " is still resident after unloading");
  }
  module->library = nullptr;
  module->ddb = nullptr;
  module->handles = 0;
  module->delete_on_close = false;
  acs::ifs::log_line(acs::ifs::LogLevel::notice, "device: driver unloaded: " + module->path);
}

std::uint32_t ModuleDevices::open(std::string_view name, std::uint32_t flags, const Peer& peer,
                                  HandleId* handle) {
  const ModuleEntry* entry = nullptr;
  for (const auto& s : config_.modules) {
    if (acs::text::same_latin_case_folded(s.file_name, name)) entry = &s;
  }
  if (!entry) return ERROR_FILE_NOT_FOUND;

  // Who is opening: the holder the services layer is told about, and the process the driver's
  // calls act for.
  acs::vxd::ProcessIdentity who;
  char process_name[VXD_MODULE_NAME_ROOM];
  if (acs::vxd::query_process(peer.pid, &who, process_name, sizeof process_name) != 0) {
    // The process is gone already (or cannot be read): it holds nothing.
    return ERROR_ACCESS_DENIED;
  }

  std::lock_guard lock(mutex_);
  auto& slot = modules_[entry->file_name];
  if (!slot) slot = std::make_unique<Module>();
  Module* module = slot.get();
  bool loaded_now = false;
  if (!module->library) {
    if (std::uint32_t e = load(*entry, module)) return e;
    loaded_now = true;
  }

  HandleId id = next_handle_++;
  std::uint32_t answer;
  {
    acs::vxd::ActingFor acting(who, process_name);
    std::uint32_t returned = 0;
    answer = device_io(module->ddb, id, DIOC_OPEN, nullptr, 0, nullptr, 0, &returned);
  }
  if (answer != 0) {
    // The driver refused this open; a load made only for it is undone.
    if (loaded_now) unload(module);
    return ERROR_ACCESS_DENIED;
  }
  auto h = std::make_unique<Handle>();
  h->module = module;
  h->process = who;
  h->process_name = process_name;
  handles_[id] = std::move(h);
  ++module->handles;
  if (flags & kDeleteOnClose) module->delete_on_close = true;
  acs::vxd::handle_opened(who);
  *handle = id;
  return 0;
}

std::uint32_t ModuleDevices::control(HandleId handle, std::uint32_t code, std::span<const std::uint8_t> input,
                                     std::span<std::uint8_t> output, std::uint32_t* returned) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return ERROR_INVALID_HANDLE;
  Handle& h = *it->second;
  acs::vxd::ActingFor acting(h.process, h.process_name.c_str());
  std::uint32_t count = 0;
  std::uint32_t result =
      device_io(h.module->ddb, handle, code, input.data(), static_cast<std::uint32_t>(input.size()),
                output.data(), static_cast<std::uint32_t>(output.size()), &count);
  *returned = count > output.size() ? static_cast<std::uint32_t>(output.size()) : count;
  if (result == 0) {
    if (code == acs::GUARD_OPEN_ALL)
      h.module->mode = GuardMode::open;
    else if (code == acs::GUARD_LOCK_ALL)
      h.module->mode = GuardMode::locked;
    else if (code == acs::GUARD_ALLOW_PATH)
      h.module->mode = GuardMode::list;
    if (narrows(code) && config_.state_narrowed) config_.state_narrowed();
  }
  return result;
}

void ModuleDevices::close(HandleId handle, CloseKind how) {
  std::lock_guard lock(mutex_);
  close_locked(handle, how);
}

void ModuleDevices::close_locked(HandleId id, CloseKind how) {
  auto it = handles_.find(id);
  if (it == handles_.end()) return;
  std::unique_ptr<Handle> h = std::move(it->second);
  handles_.erase(it);
  // The exemption ends before the driver hears of the close.
  acs::vxd::handle_closed(h->process);
  Module* module = h->module;
  const std::string holder = h->process_name + ", pid " + std::to_string(h->process.pid);
  if (how == CloseKind::dropped) {
    // A holder that went without closing (killed, crashed, its display lost) must not leave the
    // drive as its session had it: the guard locks, whatever the mode was.
    std::uint32_t result;
    {
      acs::vxd::ActingFor acting(h->process, h->process_name.c_str());
      std::uint32_t returned = 0;
      result = device_io(module->ddb, id, acs::GUARD_LOCK_ALL, nullptr, 0, nullptr, 0, &returned);
    }
    if (result == 0) module->mode = GuardMode::locked;
    const std::string text =
        module->path + ": the holder of a handle (" + holder + ") went without closing it; " +
        (result == 0 ? std::string("the guard is locked")
                     : "the driver refused to lock (error " + std::to_string(result) + ")");
    if (config_.log) config_.log(text);
    acs::ifs::log_line(acs::ifs::LogLevel::warning, "device: " + text, true);
  }
  {
    acs::vxd::ActingFor acting(h->process, h->process_name.c_str());
    std::uint32_t returned = 0;
    device_io(module->ddb, id, DIOC_CLOSEHANDLE, nullptr, 0, nullptr, 0, &returned);
  }
  // The holder's exemption is over: what its calls let the kernel keep goes too.
  if (module->mode != GuardMode::open && config_.state_narrowed) config_.state_narrowed();
  if (--module->handles != 0 || !module->delete_on_close) return;
  // Only a close in order with the drive open unloads; a holder that vanished never does.
  if (module->mode == GuardMode::open && how != CloseKind::dropped) {
    unload(module);
    return;
  }
  if (how == CloseKind::host) return;  // the host is ending: its end unloads every module
  // The guard fails closed: a holder that was killed (or crashed, or was ended with its session)
  // must not open the drive by its end. The driver stays loaded with its state, and the next open
  // finds this same instance.
  const std::string text = module->path + ": the last handle closed while the drive is " +
                           (module->mode == GuardMode::locked ? "locked"
                            : module->mode == GuardMode::list ? "in list mode"
                                                              : "open") +
                           " (by " + holder +
                           "); the driver stays loaded with its state until a holder opens the drive";
  if (config_.log) config_.log(text);
  acs::ifs::log_line(acs::ifs::LogLevel::warning, "device: " + text, true);
}

bool ModuleDevices::start_locked(std::string_view file_name, std::string_view program, char drive,
                                 std::string* why) {
  const ModuleEntry* entry = nullptr;
  for (const auto& s : config_.modules) {
    if (acs::text::same_latin_case_folded(s.file_name, file_name)) entry = &s;
  }
  if (!entry) {
    *why = "no driver module is named " + std::string(file_name);
    return false;
  }
  // The codes go out for the host's own process, which holds no handle.
  acs::vxd::ProcessIdentity self;
  char self_name[VXD_MODULE_NAME_ROOM];
  if (acs::vxd::query_process(getpid(), &self, self_name, sizeof self_name) != 0) {
    *why = "the host cannot read its own process";
    return false;
  }
  std::lock_guard lock(mutex_);
  auto& slot = modules_[entry->file_name];
  if (!slot) slot = std::make_unique<Module>();
  Module* module = slot.get();
  bool loaded_now = false;
  if (!module->library) {
    if (load(*entry, module, why) != 0) return false;
    loaded_now = true;
  }
  std::vector<std::uint8_t> name(program.begin(), program.end());
  name.push_back(0);
  const std::vector<std::uint8_t> letter{static_cast<std::uint8_t>(drive)};
  const struct {
    const char* what;
    std::uint32_t code;
    const std::vector<std::uint8_t>* input;
  } steps[] = {{"GUARD_SET_PROGRAM", acs::GUARD_SET_PROGRAM, &name},
               {"GUARD_SET_DRIVE", acs::GUARD_SET_DRIVE, &letter},
               {"GUARD_LOCK_ALL", acs::GUARD_LOCK_ALL, nullptr}};
  {
    acs::vxd::ActingFor acting(self, self_name);
    for (const auto& step : steps) {
      std::uint32_t returned = 0;
      const void* in = step.input ? step.input->data() : nullptr;
      const auto in_size = static_cast<std::uint32_t>(step.input ? step.input->size() : 0);
      const std::uint32_t result = device_io(module->ddb, 0, step.code, in, in_size, nullptr, 0, &returned);
      if (result != 0) {
        *why = module->path + " refused " + step.what + " (error " + std::to_string(result) + ")";
        log(*why);
        if (loaded_now) unload(module);
        return false;
      }
    }
  }
  module->mode = GuardMode::locked;
  module->delete_on_close = true;
  if (config_.state_narrowed) config_.state_narrowed();
  acs::ifs::log_line(acs::ifs::LogLevel::notice,
                     "device: " + module->path + " is loaded and locked for " + std::string(program) +
                         " on drive " + std::string(1, acs::text::upper_latin(drive)) + ": until it opens the device, nobody is exempt",
                     true);
  return true;
}

GuardMode ModuleDevices::mode(std::string_view file_name) {
  std::lock_guard lock(mutex_);
  for (auto& [name, module] : modules_) {
    if (acs::text::same_latin_case_folded(name, file_name) && module->library) return module->mode;
  }
  return GuardMode::open;
}

bool ModuleDevices::loaded(std::string_view file_name) {
  std::lock_guard lock(mutex_);
  for (auto& [name, module] : modules_) {
    if (acs::text::same_latin_case_folded(name, file_name)) return module->library != nullptr;
  }
  return false;
}

std::size_t ModuleDevices::open_handles() {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

}  // namespace devhost
