// Holds files on drive A: for the mount tests, in a process of its own that never starts another
// program: a program that holds a file on the drive keeps that file's descriptor, and a child
// started meanwhile would carry it through its start.
//
//   win32_calls MOUNT-POINT      serves drive A: at MOUNT-POINT and reads commands from stdin, one a
//                                line, answering each with one line "ok [ID]" or "err ERROR":
//     open PATH SHARE   CreateFile(PATH, GENERIC_READ, SHARE, OPEN_EXISTING): the handle's number
//     close ID          CloseHandle
#include <cstdint>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "platform/win32/device.h"

namespace {

class MountChannel final : public win32::DeviceChannel {
 public:
  explicit MountChannel(std::string root) : root_(std::move(root)) {}
  win32::DWORD open(std::string_view, win32::DWORD, std::uint64_t*) override {
    return win32::ERROR_FILE_NOT_FOUND;
  }
  win32::DWORD control(std::uint64_t, win32::DWORD, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                       win32::DWORD*) override {
    return win32::ERROR_INVALID_HANDLE;
  }
  void close(std::uint64_t) override {}
  win32::DWORD query_drive(char letter, std::string* mount_point) override {
    if (letter != 'A') return win32::ERROR_INVALID_DRIVE;
    *mount_point = root_;
    return 0;
  }

 private:
  std::string root_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: win32_calls MOUNT-POINT\n";
    return 2;
  }
  MountChannel channel(argv[1]);
  win32::set_device_channel(&channel);
  std::map<int, win32::HANDLE> handles;
  int next = 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, path;
    in >> cmd;
    if (cmd == "open") {
      win32::DWORD share = 0;
      in >> path >> share;
      win32::HANDLE h = win32::CreateFile(path.c_str(), win32::GENERIC_READ, share, nullptr,
                                          win32::OPEN_EXISTING, 0, nullptr);
      if (h == win32::INVALID_HANDLE_VALUE) {
        std::cout << "err " << win32::GetLastError() << std::endl;
      } else {
        handles[next] = h;
        std::cout << "ok " << next++ << std::endl;
      }
    } else if (cmd == "close") {
      int id = 0;
      in >> id;
      auto it = handles.find(id);
      bool ok = win32::CloseHandle(it == handles.end() ? win32::INVALID_HANDLE_VALUE : it->second);
      if (it != handles.end()) handles.erase(it);
      if (ok) {
        std::cout << "ok" << std::endl;
      } else {
        std::cout << "err " << win32::GetLastError() << std::endl;
      }
    } else {
      std::cout << "err 1" << std::endl;
    }
  }
  win32::set_device_channel(nullptr);
  return 0;
}
