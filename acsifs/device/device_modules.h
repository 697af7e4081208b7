// The devices behind the device host's socket: driver modules loaded from the host's module folder.
//
// Opening a device file name (acsentry.vxd) loads the module of that name from the folder with
// dlopen, checks its descriptor block (_The_DDB: the mark bytes, the SDK version, a control
// procedure, and the descriptor name expected for that file), sends Sys_Dynamic_Device_Init, then
// W32_DEVICEIOCONTROL with code 0, which the driver answers 0 to accept the open. A second open
// while the module is loaded shares it and gets its own code 0. Every DeviceIoControl reaches the
// control procedure with the parameter block, on a thread that acts for the calling process.
// Closing a handle sends code 0xFFFFFFFF. When the last handle closes, at least one handle of
// this load was opened with FILE_FLAG_DELETE_ON_CLOSE and the guard is open, Sys_Dynamic_Device_Exit
// is sent and the module is unloaded, so the next open loads it afresh from its initial state. A
// handle opened without the flag keeps the module loaded while it is open: a driver is never
// unloaded under a handle that still reaches it.
//
// The guard fails closed. A handle whose connection ended without the channel's close (its holder
// was killed, crashed or lost its display) locks the guard: the host sends the driver
// GUARD_LOCK_ALL for it, whatever the mode was, and a line naming the holder's pid goes to the
// host's log and the authorization log. When the last handle goes while the drive is locked or in
// list mode, the module stays loaded with its state, a line says so, and the next open finds that
// same instance. The state then holds until a holder opens the drive (GUARD_OPEN_ALL) and closes
// in order: acsdesk's own "Выйти", or root with acsctl. The mode is followed from the control
// codes the driver accepted: a load starts open, GUARD_OPEN_ALL opens, GUARD_LOCK_ALL locks,
// GUARD_ALLOW_PATH enters list mode.
//
// A host that serves the channel for acsdesk loads the driver at its own start and locks it
// (start_locked) before its drive answers anything, so the drive is never served open before
// acsdesk's own start-up has run; the next open finds that driver, as after a killed holder.
//
// Before the answer of a guard code that may narrow what passes goes back to its caller, the
// host is told (state_narrowed), so that nothing the kernel still holds of the drive's files was
// let through under the old state.
//
// The services layer is told which processes hold the driver's handles (handle_opened and
// handle_closed), so the driver can tie its own-program exemption to a real holder. A connection
// ends when its process dies, which closes its handle like an explicit close.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acsifs/device/device_host.h"

namespace devhost {

struct ModuleEntry {
  std::string file_name;  // the device file name, compared without regard to the case of a to z
  std::string ddb_name;   // the 8 bytes the descriptor block's name must hold
};

// The guard's mode, as the last accepted control code set it.
enum class GuardMode { open, locked, list };

struct ModuleConfig {
  std::string folder;  // where module files are looked up; nothing outside it is ever loaded
  std::vector<ModuleEntry> modules{{"acsentry.vxd", "ACSNTRY "}};
  // Where the reasons of failed loads go (the open itself answers only a code); the host's log
  // by default.
  std::function<void(const std::string&)> log;
  // Called after the driver accepted a guard code that may narrow what passes (every GUARD_ code
  // but GUARD_OPEN_ALL), before that call's answer goes back, and after a handle closed while the
  // guard is not open (its holder's exemption has ended): the host makes the kernel drop what it
  // holds of the drive's files there, so that the new state decides every later touch of them.
  std::function<void()> state_narrowed;
};

// Would every module of the configuration be loaded? The checks an open makes before it loads a
// module (a folder and a file nobody else could have changed), made at start-up so a host that
// could never load its driver says so at once; false with the reason in *why.
bool check_modules(const ModuleConfig& config, std::string* why);

class ModuleDevices final : public DeviceBackend {
 public:
  explicit ModuleDevices(ModuleConfig config);
  // Closes every handle still open and unloads every module.
  ~ModuleDevices() override;

  std::uint32_t open(std::string_view name, std::uint32_t flags, const Peer& peer, HandleId* handle) override;
  std::uint32_t control(HandleId handle, std::uint32_t code, std::span<const std::uint8_t> input,
                        std::span<std::uint8_t> output, std::uint32_t* returned) override;
  void close(HandleId handle, CloseKind how) override;

  // Loads the module of that device file name, unless it is loaded, and puts it in the state of
  // acsdesk's start-up: GUARD_SET_PROGRAM with `program`, GUARD_SET_DRIVE with `drive`, then
  // GUARD_LOCK_ALL, sent for the host itself, which holds no handle (so no program is exempt
  // until one opens the device). Kept as a killed holder leaves it: the first close in order
  // with the drive open unloads it. False with the reason when it cannot be loaded or refuses a
  // code (what was loaded for it is unloaded again).
  bool start_locked(std::string_view file_name, std::string_view program, char drive, std::string* why);

  // Whether the module of that device file name is loaded now (for tests and status output).
  bool loaded(std::string_view file_name);
  // Number of open handles.
  std::size_t open_handles();
  // The guard's mode of the loaded module of that file name (open when it is not loaded).
  GuardMode mode(std::string_view file_name);

 private:
  struct Module;
  struct Handle;

  void log(const std::string& text);
  // 0, or the open's error code with the reason logged and, when asked, in *reason.
  std::uint32_t load(const ModuleEntry& entry, Module* module, std::string* reason = nullptr);
  void unload(Module* module);
  void close_locked(HandleId id, CloseKind how);

  ModuleConfig config_;
  std::mutex mutex_;  // one control-procedure call at a time; loads and unloads under it too
  std::map<std::string, std::unique_ptr<Module>> modules_;  // by the module's file name
  std::map<HandleId, std::unique_ptr<Handle>> handles_;
  HandleId next_handle_ = 1;
};

}  // namespace devhost
