#include "platform/win32/device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/device_wire.h"
#include "common/share_ioctl.h"
#include "platform/rtl/error.h"
#include "platform/rtl/file_names.h"

namespace win32 {

namespace {

thread_local DWORD last_error = 0;

// ---- the host's socket ----

std::atomic<std::int64_t> reply_timeout_ms{10000};

using Clock = std::chrono::steady_clock;

// When one exchange with the host (a request and its whole answer) must be over.
Clock::time_point exchange_deadline() {
  return Clock::now() + std::chrono::milliseconds(reply_timeout_ms.load(std::memory_order_relaxed));
}

// Waits until the socket is ready for `events` (or has failed, which the next call reports); false
// when the deadline has passed first.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 60000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, const std::vector<std::uint8_t>& bytes, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t r = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool recv_exact(int fd, std::uint8_t* p, std::size_t n, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, p + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool recv_frame(int fd, std::vector<std::uint8_t>* body, Clock::time_point deadline) {
  std::uint8_t head[4];
  if (!recv_exact(fd, head, 4, deadline)) return false;
  std::uint32_t n = devwire::get_u32(head);
  if (n > devwire::kMaxAnswer) return false;
  body->resize(n);
  return n == 0 || recv_exact(fd, body->data(), n, deadline);
}

// One request and its answer within one bounded wait.
bool exchange(int fd, const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>* answer) {
  const Clock::time_point deadline = exchange_deadline();
  return send_all(fd, request, deadline) && recv_frame(fd, answer, deadline);
}

// Connects to the host; 0 and the socket, or the error a caller sees.
DWORD connect_host(int* out) {
  std::string path = device_socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return ERROR_FILE_NOT_FOUND;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ERROR_GEN_FAILURE;
  // A host whose queue of connections is full would keep connect waiting: it waits as long as a
  // reply may take, at most.
  const std::int64_t ms = reply_timeout_ms.load(std::memory_order_relaxed);
  timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    if (e == EACCES || e == EPERM) return ERROR_ACCESS_DENIED;
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) return ERROR_FILE_NOT_FOUND;
    return ERROR_GEN_FAILURE;
  }
  *out = fd;
  return 0;
}

class SocketChannel final : public DeviceChannel {
 public:
  DWORD open(std::string_view device_name, DWORD flags, std::uint64_t* connection) override {
    int fd = -1;
    if (DWORD e = connect_host(&fd)) return e;
    std::vector<std::uint8_t> body;
    std::optional<std::uint32_t> answer;
    if (exchange(fd, devwire::open_request(flags, device_name), &body))
      answer = devwire::parse_open_answer(body);
    if (!answer || *answer != 0) {
      close(fd);
      return answer ? *answer : ERROR_GEN_FAILURE;
    }
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_id_++;
    connections_[id] = std::make_shared<Connection>(fd);
    *connection = id;
    return 0;
  }

  DWORD control(std::uint64_t connection, DWORD code, std::span<const std::uint8_t> input,
                std::span<std::uint8_t> output, DWORD* returned) override {
    std::shared_ptr<Connection> c = find(connection);
    if (!c) return ERROR_INVALID_HANDLE;
    if (input.size() + 12 > devwire::kMaxRequest) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(c->mutex);  // one call at a time on one handle: answers come in order
    if (c->broken) return ERROR_GEN_FAILURE;
    std::uint32_t out_size = static_cast<std::uint32_t>(output.size());
    std::vector<std::uint8_t> body;
    std::optional<devwire::ControlAnswer> answer;
    if (exchange(c->fd, devwire::control_request(code, out_size, input), &body))
      answer = devwire::parse_control_answer(body, out_size);
    if (!answer) {
      // The host went away, broke the protocol or did not answer in time: the handle is dead from
      // here on (a late answer would be taken for the next call's).
      c->broken = true;
      return ERROR_GEN_FAILURE;
    }
    if (!answer->output.empty()) std::memcpy(output.data(), answer->output.data(), answer->output.size());
    *returned = static_cast<DWORD>(answer->output.size());
    return answer->result;
  }

  int end_descriptor(std::uint64_t connection) override {
    std::shared_ptr<Connection> c = find(connection);
    return c ? c->fd : -1;
  }

  bool has_ended(std::uint64_t connection) override {
    std::shared_ptr<Connection> c = find(connection);
    if (!c) return true;
    std::lock_guard lock(c->mutex);
    if (c->broken) return true;
    std::uint8_t byte = 0;
    for (;;) {
      const ssize_t r = recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      // The end of the stream or a reset; and bytes nobody asked for (the host never speaks
      // unasked) leave the handle out of step with its host, which is as good as its end.
      return r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  void close(std::uint64_t connection) override {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mutex_);
      auto it = connections_.find(connection);
      if (it == connections_.end()) return;
      c = std::move(it->second);
      connections_.erase(it);
    }
    // The last reference closes the socket, here or when a call under way on another thread ends;
    // never under the lock, since it waits for the host.
  }

  DWORD query_drive(char letter, std::string* mount_point) override {
    int fd = -1;
    DWORD e = connect_host(&fd);
    if (e == ERROR_FILE_NOT_FOUND) return ERROR_NOT_READY;
    if (e) return e;
    std::vector<std::uint8_t> body;
    std::optional<devwire::DriveAnswer> answer;
    if (exchange(fd, devwire::drive_request(letter), &body)) answer = devwire::parse_drive_answer(body);
    ::close(fd);
    if (!answer) return ERROR_NOT_READY;
    if (answer->error != 0) return answer->error;
    if (answer->mount_point.empty() || answer->mount_point[0] != '/') return ERROR_NOT_READY;
    *mount_point = answer->mount_point;
    return 0;
  }

 private:
  struct Connection {
    explicit Connection(int f) : fd(f) {}
    // The close message tells the host that the handle is closed in order (a connection that
    // merely ends is a holder that vanished, which locks the guard). The host closes the handle
    // (and unloads the driver with its last one) and then ends its side: waiting for that end,
    // within the bound of a reply, makes the close done when it returns, as closing the device
    // is. A broken connection is neither told nor waited for: its host meets it as a holder gone.
    ~Connection() {
      const Clock::time_point deadline = exchange_deadline();
      if (!broken && send_all(fd, devwire::close_request(), deadline) && shutdown(fd, SHUT_WR) == 0) {
        std::uint8_t sink[64];
        for (;;) {
          const ssize_t r = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
          if (r == 0) break;
          if (r > 0 || (r < 0 && errno == EINTR)) continue;
          if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN, deadline))
            continue;
          break;
        }
      }
      ::close(fd);
    }
    int fd;
    bool broken = false;
    std::mutex mutex;
  };

  std::shared_ptr<Connection> find(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second;
  }

  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
};

SocketChannel& socket_channel() {
  static SocketChannel channel;
  return channel;
}

std::mutex state_mutex;
DeviceChannel* current_channel = nullptr;

DeviceChannel& channel() {
  std::lock_guard lock(state_mutex);
  return current_channel ? *current_channel : socket_channel();
}

// ---- handles ----

// A handle is a device connection or an open file (fd >= 0).
struct DeviceHandle {
  DeviceChannel* channel = nullptr;
  std::uint64_t connection = 0;
  int fd = -1;
};

std::mutex handles_mutex;
std::map<std::uintptr_t, DeviceHandle> handles;
std::uintptr_t next_handle = 0x100;

bool find_handle(HANDLE h, DeviceHandle* out) {
  std::lock_guard lock(handles_mutex);
  auto it = handles.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == handles.end()) return false;
  *out = it->second;
  return true;
}

HANDLE add_handle(const DeviceHandle& h) {
  std::lock_guard lock(handles_mutex);
  std::uintptr_t id = next_handle;
  next_handle += 4;
  handles[id] = h;
  return reinterpret_cast<HANDLE>(id);
}

// The share mode of the drive's file system for a Windows share mode.
std::uint32_t dos_share_mode(DWORD share_mode) {
  switch (share_mode & (FILE_SHARE_READ | FILE_SHARE_WRITE)) {
    case 0: return acs::ifs::share_deny_read_write;
    case FILE_SHARE_READ: return acs::ifs::share_deny_write;
    case FILE_SHARE_WRITE: return acs::ifs::share_deny_read;
    default: return acs::ifs::share_deny_none;
  }
}

// Opens an existing file read-only and gives its share mode to the file system; see CreateFile.
HANDLE open_held_file(std::string_view name, DWORD share_mode) {
  std::string path;
  if (!native_path(name, &path)) return INVALID_HANDLE_VALUE;
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  int fd;
  do {
    // Non-blocking, so a FIFO in the way cannot stall the program; it is refused below.
    fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    DWORD e = error_from_errno(errno);
    // A missing folder on the way is a path not found, as the system says it.
    if (e == ERROR_FILE_NOT_FOUND) {
      std::size_t slash = path.find_last_of('/');
      std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) e = ERROR_PATH_NOT_FOUND;
    }
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  std::uint32_t mode = dos_share_mode(share_mode);
  if (::ioctl(fd, ACS_IOC_SET_SHARE, &mode) != 0) {
    int e = errno;
    bool no_share_modes = e == ENOTTY || e == ENOTSUP || e == ENOSYS;
    if (!no_share_modes || is_drive_path(name)) {
      ::close(fd);
      SetLastError(no_share_modes ? ERROR_NOT_SUPPORTED : error_from_errno(e));
      return INVALID_HANDLE_VALUE;
    }
    // A file system without share modes: the file is open, not held.
  }
  HANDLE h = add_handle(DeviceHandle{nullptr, 0, fd});
  SetLastError(ERROR_SUCCESS);
  return h;
}

// ---- drive letters ----

// What the host answered for a letter: the drive's root, and whether it was a mount point then. A
// root that was mounted and no longer is means the drive has gone (its stick pulled, its host
// stopped): the letter is asked again, so the program meets "no drive" instead of the empty folder
// left behind.
struct DriveRoot {
  std::string path;
  bool mounted = false;
};
std::mutex drives_mutex;
std::map<char, DriveRoot> drive_roots;

// Turns the octal escapes of /proc/self/mountinfo's fields (\040 for a blank) back into bytes.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Whether path is a mount point of this process's mount table. It reads the table, not the path,
// so asking never reaches the drive's file system (nor its guard, nor its activity log).
bool is_mount_point(const std::string& path) {
  int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string table;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    table.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    std::string_view line(table.data() + start, end - start);
    // id parent major:minor root mount-point ...: the fifth field.
    std::size_t pos = 0;
    for (int field = 0; field < 4 && pos != std::string_view::npos; ++field) {
      pos = line.find(' ', pos);
      if (pos != std::string_view::npos) ++pos;
    }
    if (pos != std::string_view::npos) {
      std::size_t stop = line.find(' ', pos);
      if (unescape_mount_field(line.substr(pos, stop == std::string_view::npos ? stop : stop - pos)) == path)
        return true;
    }
    start = end + 1;
  }
  return false;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD error) { last_error = error; }

DWORD error_from_errno(int error_number) {
  switch (error_number) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOTCONN:
    case ENODEV:
    case ENXIO: return ERROR_NOT_READY;  // a host that went away, a drive without its medium
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENOTSUP:
    case ENOTTY:
    case ENOSYS: return ERROR_NOT_SUPPORTED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EILSEQ: return ERROR_INVALID_NAME;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_PATH_NOT_FOUND;  // links in a loop: no way to the file
    default: return ERROR_GEN_FAILURE;
  }
}

void set_device_reply_timeout(std::chrono::milliseconds timeout) {
  reply_timeout_ms.store(timeout.count() > 0 ? timeout.count() : 1, std::memory_order_relaxed);
}

std::string device_socket_path() {
  const char* env = std::getenv("ACS_DEVICE_SOCKET");
  return (env && *env) ? std::string(env) : std::string(devwire::kDefaultSocket);
}

void set_device_channel(DeviceChannel* c) {
  std::lock_guard lock(state_mutex);
  current_channel = c;
}

HANDLE CreateFile(const char* file_name, DWORD desired_access, DWORD share_mode, void*,
                  DWORD creation_disposition, DWORD flags, HANDLE) {
  std::string_view name = file_name ? file_name : "";
  constexpr std::string_view prefix = "\\\\.\\";
  if (name.substr(0, prefix.size()) != prefix) {
    if (desired_access != GENERIC_READ || creation_disposition != OPEN_EXISTING) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return INVALID_HANDLE_VALUE;
    }
    return open_held_file(name, share_mode);
  }
  std::string_view device = name.substr(prefix.size());
  if (device.empty() || device.size() > devwire::kMaxDeviceName ||
      device.find_first_of("\\/") != std::string_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  DeviceChannel& ch = channel();
  std::uint64_t connection = 0;
  if (DWORD e = ch.open(device, flags, &connection)) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = add_handle(DeviceHandle{&ch, connection, -1});
  SetLastError(ERROR_SUCCESS);
  return h;
}

bool DeviceIoControl(HANDLE device, DWORD control_code, const void* in_buffer, DWORD in_size,
                     void* out_buffer, DWORD out_size, DWORD* bytes_returned, void* overlapped) {
  DeviceHandle h;
  if (!find_handle(device, &h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!h.channel) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  if (overlapped || (in_size && !in_buffer) || (out_size && !out_buffer)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD returned = 0;
  DWORD result = h.channel->control(
      h.connection, control_code,
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(in_buffer), in_size),
      std::span<std::uint8_t>(static_cast<std::uint8_t*>(out_buffer), out_size), &returned);
  if (bytes_returned) *bytes_returned = returned;
  SetLastError(result);
  return result == 0;
}

int device_end_descriptor(HANDLE device) {
  DeviceHandle h;
  if (!find_handle(device, &h) || !h.channel) return -1;
  return h.channel->end_descriptor(h.connection);
}

bool device_has_ended(HANDLE device) {
  DeviceHandle h;
  if (!find_handle(device, &h) || !h.channel) return false;
  return h.channel->has_ended(h.connection);
}

bool CloseHandle(HANDLE handle) {
  DeviceHandle h;
  {
    std::lock_guard lock(handles_mutex);
    auto it = handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    h = it->second;
    handles.erase(it);
  }
  if (h.channel) {
    h.channel->close(h.connection);
  } else if (::close(h.fd) != 0 && errno != EINTR) {
    // The handle is gone either way; the file is no longer held.
    SetLastError(error_from_errno(errno));
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

void forget_drive_mappings() {
  std::lock_guard lock(drives_mutex);
  drive_roots.clear();
}

bool is_drive_path(std::string_view path) { return path.size() >= 2 && path[1] == ':' && is_letter(path[0]); }

bool split_drive_path(std::string_view path, char* letter, std::vector<std::string>* names) {
  if (path.find('\0') != std::string_view::npos || !is_drive_path(path)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  // The names below the drive's root, with "." and ".." resolved; never above the root.
  std::vector<std::string> out;
  std::string_view rest = path.substr(2);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view name = rest.substr(start, end - start);
    if (name == "..") {
      if (out.empty()) {
        SetLastError(ERROR_BAD_PATHNAME);
        return false;
      }
      out.pop_back();
    } else if (!name.empty() && name != ".") {
      out.emplace_back(name);
    }
    start = end + 1;
  }
  *letter = upper(path[0]);
  *names = std::move(out);
  return true;
}

bool native_path(std::string_view path, std::string* native) {
  if (path.find('\0') != std::string_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (!is_drive_path(path)) {
    *native = rtl::native_path(path);
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  char letter = 0;
  std::vector<std::string> names;
  if (!split_drive_path(path, &letter, &names)) return false;
  std::string root;
  {
    std::lock_guard lock(drives_mutex);
    auto it = drive_roots.find(letter);
    if (it != drive_roots.end()) {
      if (it->second.mounted && !is_mount_point(it->second.path)) {
        drive_roots.erase(it);  // the drive has gone: ask the host again
      } else {
        root = it->second.path;
      }
    }
  }
  if (root.empty()) {
    if (DWORD e = channel().query_drive(letter, &root)) {
      SetLastError(e);
      return false;
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const bool mounted = is_mount_point(root);
    std::lock_guard lock(drives_mutex);
    drive_roots[letter] = DriveRoot{root, mounted};
  }
  std::string out = root;
  for (const std::string& name : names) {
    if (out.back() != '/') out += '/';
    out += name;
  }
  *native = std::move(out);
  SetLastError(ERROR_SUCCESS);
  return true;
}

std::string native_path_of(std::string_view path) {
  std::string native;
  if (!native_path(path, &native)) {
    int code = static_cast<int>(GetLastError());
    throw rtl::RuntimeError(rtl::io_error_text(code), code);
  }
  return native;
}

std::string drive_path_of(const std::string& native) {
  std::lock_guard lock(drives_mutex);
  for (const auto& [letter, drive] : drive_roots) {
    const std::string& root = drive.path;
    std::string rest;
    if (native == root) {
      rest = "";
    } else if (root == "/" ? native.size() > 1 && native[0] == '/'
                           : native.size() > root.size() && native.compare(0, root.size(), root) == 0 &&
                                 native[root.size()] == '/') {
      rest = native.substr(root == "/" ? 1 : root.size() + 1);
    } else {
      continue;
    }
    std::string out{letter, ':', '\\'};
    for (char c : rest) out += c == '/' ? '\\' : c;
    while (out.size() > 3 && out.back() == '\\') out.pop_back();
    return out;
  }
  return "";
}

}  // namespace win32
