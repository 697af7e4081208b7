#include "acsdesk/driver/ip_system.h"

#include <string>

#include "common/ctl_codes.h"
#include "platform/rtl/codepage.h"

win32::HANDLE globals::driver_handle = win32::INVALID_HANDLE_VALUE;

namespace {

bool send_control(std::uint32_t code, const void* input, std::size_t size) {
  win32::DWORD returned = 0;
  return win32::DeviceIoControl(globals::driver_handle, code, input, static_cast<win32::DWORD>(size), nullptr, 0,
                                &returned, nullptr);
}

// A text with its terminating zero byte, as the driver reads it.
bool send_text(std::uint32_t code, std::string_view utf8) {
  std::string ansi = rtl::utf8_to_ansi(utf8);
  return send_control(code, ansi.c_str(), ansi.size() + 1);
}

}  // namespace

bool open_driver() {
  globals::driver_handle =
      win32::CreateFile("\\\\.\\acsentry.vxd", 0, 0, nullptr, 0, win32::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  return globals::driver_handle != win32::INVALID_HANDLE_VALUE;
}

bool driver_command(std::uint32_t code) { return send_control(code, nullptr, 0); }

bool driver_set_drive(char letter) { return send_control(acs::GUARD_SET_DRIVE, &letter, 1); }

bool driver_allow_path(std::string_view folder) { return send_text(acs::GUARD_ALLOW_PATH, folder); }

bool driver_clear_paths() { return send_control(acs::GUARD_CLEAR_PATHS, nullptr, 0); }

std::string program_name_of(std::string_view module_path) {
  // On this system module paths use "/", so it separates folders as "\" and ":" do.
  std::size_t cut = module_path.find_last_of("\\/:");
  std::string_view name = cut == std::string_view::npos ? module_path : module_path.substr(cut + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

bool driver_set_program(std::string_view module_path) {
  return send_text(acs::GUARD_SET_PROGRAM, program_name_of(module_path));
}
