// A probe for the lookup tests, copied under the names they need ("acsdesk", so the guard sees its
// own program, and another name):
//   lookup_probe [--hold] PATH...
// For each path it prints one line, "stat=R cached=C": R is "ok" or "eN" with the errno N of
// stat(2), C the size statx answers without asking the file system (AT_STATX_DONT_SYNC, what
// `stat --cached=always` asks) or "eN". With --hold it first opens the guard driver's handle (the
// socket from ACS_DEVICE_SOCKET) and keeps it to the end, as acsdesk does.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/device.h"

int main(int argc, char** argv) {
  int first = 1;
  win32::HANDLE h = win32::INVALID_HANDLE_VALUE;
  if (argc > 1 && std::strcmp(argv[1], "--hold") == 0) {
    h = win32::CreateFile("\\\\.\\acsentry.vxd", 0, 0, nullptr, 0, win32::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == win32::INVALID_HANDLE_VALUE) {
      std::printf("no driver %u\n", win32::GetLastError());
      return 2;
    }
    first = 2;
  }
  for (int i = first; i < argc; ++i) {
    struct stat st {};
    const std::string s = ::stat(argv[i], &st) == 0 ? "ok" : "e" + std::to_string(errno);
    struct statx sx {};
    const std::string c = statx(AT_FDCWD, argv[i], AT_STATX_DONT_SYNC, STATX_SIZE, &sx) == 0
                              ? std::to_string(sx.stx_size)
                              : "e" + std::to_string(errno);
    std::printf("stat=%s cached=%s\n", s.c_str(), c.c_str());
  }
  if (h != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(h);
  return 0;
}
