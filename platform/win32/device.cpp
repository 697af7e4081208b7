#include "platform/win32/device.h"

#include <poll.h>
#include <sys/socket.h>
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
#include "platform/win32/internal.h"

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

DeviceChannel& channel_in_use() {
  std::lock_guard lock(state_mutex);
  return current_channel ? *current_channel : socket_channel();
}

// ---- handles ----

using internal::HandleEntry;

std::mutex handles_mutex;
std::map<std::uintptr_t, HandleEntry> handles;
std::uintptr_t next_handle = 0x100;

bool find_handle(HANDLE h, HandleEntry* out) {
  std::lock_guard lock(handles_mutex);
  auto it = handles.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == handles.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace

namespace internal {

HANDLE add_handle(const HandleEntry& h) {
  std::lock_guard lock(handles_mutex);
  std::uintptr_t id = next_handle;
  next_handle += 4;
  handles[id] = h;
  return reinterpret_cast<HANDLE>(id);
}

DeviceChannel& current_channel() { return channel_in_use(); }

}  // namespace internal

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
    return internal::open_held_file(name, share_mode);
  }
  std::string_view device = name.substr(prefix.size());
  if (device.empty() || device.size() > devwire::kMaxDeviceName ||
      device.find_first_of("\\/") != std::string_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  DeviceChannel& ch = channel_in_use();
  std::uint64_t connection = 0;
  if (DWORD e = ch.open(device, flags, &connection)) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = internal::add_handle(HandleEntry{&ch, connection, -1});
  SetLastError(ERROR_SUCCESS);
  return h;
}

bool DeviceIoControl(HANDLE device, DWORD control_code, const void* in_buffer, DWORD in_size,
                     void* out_buffer, DWORD out_size, DWORD* bytes_returned, void* overlapped) {
  HandleEntry h;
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
  HandleEntry h;
  if (!find_handle(device, &h) || !h.channel) return -1;
  return h.channel->end_descriptor(h.connection);
}

bool device_has_ended(HANDLE device) {
  HandleEntry h;
  if (!find_handle(device, &h) || !h.channel) return false;
  return h.channel->has_ended(h.connection);
}

bool CloseHandle(HANDLE handle) {
  HandleEntry h;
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

}  // namespace win32
