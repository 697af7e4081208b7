/*
 * Serves a device backend to local clients over a Unix stream socket. One thread accepts
 * connections and gives each its own thread, which identifies the peer, checks it against the
 * policy and then answers length-prefixed requests in turn. A connection holds at most one backend
 * handle, opened before any control call and closed when the connection ends. The list of
 * connections is shared under a mutex, while the stop flag and a wake pipe end the accepting
 * thread. Shutting a socket down is what frees a connection thread blocked on it.
 */
#include "acsifs/device/device_host.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "acsifs/journal/host_log.h"
#include "common/ctl_codes.h"
#include "common/device_wire.h"
#include "platform/text/text.h"

namespace devhost {

using namespace acs::winerror;

// Root and the host's own user pass without a group. Anyone else needs a configured group, matched
// by the primary group or by a supplementary one; with no group configured they are refused.
bool peer_allowed(const Peer& peer, const AccessPolicy& policy) {
  if (peer.uid == 0 || peer.uid == policy.owner) return true;
  if (!policy.group) return false;
  if (peer.gid == *policy.group) return true;
  for (gid_t g : peer.groups) {
    if (g == *policy.group) return true;
  }
  return false;
}

// The kernel supplies these values, recorded when the peer connected, so nothing the client sends
// can influence them. False means the peer is unknown, and serve() then drops the connection
// without an answer.
bool peer_credentials(int fd, Peer* peer) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  peer->groups.clear();
#ifdef SO_PEERGROUPS
  // Room for 64 groups at first. When that is too little the kernel fails with ERANGE and puts the
  // needed byte count in glen: for 100 groups that is 400 bytes, so the next try has 100 + 16 =
  // 116 entries. If no try succeeds the list stays empty and the call still returns true.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      peer->groups = std::move(groups);
      break;
    }
    if (errno != ERANGE) break;  // an older kernel: the primary group alone decides
    groups.resize(glen / sizeof(gid_t) + 16);
  }
#endif
  return true;
}

std::optional<gid_t> resolve_group(std::string_view text, std::string* error) {
  if (text.empty()) {
    if (error) *error = "empty group";
    return std::nullopt;
  }
  unsigned long number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Only a text that is a number to its last character counts as one: "27" is a group number,
  // while "27x" is looked up as a name.
  if (ec == std::errc() && end == text.data() + text.size()) {
    // The all-ones value is excluded because chown() takes it to mean "leave the group unchanged";
    // start() would then set no group at all.
    if (number >= static_cast<unsigned long>(static_cast<gid_t>(-1))) {
      if (error) *error = "group number out of range: " + std::string(text);
      return std::nullopt;
    }
    return static_cast<gid_t>(number);
  }
  std::string name(text);
  // The strings of the entry found lie in this buffer, so only the number is taken out of it
  // before it goes.
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  int rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr) {
    if (error) *error = "no such group: " + name;
    return std::nullopt;
  }
  return found->gr_gid;
}

// Tests the input's size or terminator before a control call reaches the backend; 0 means
// acceptable. Codes not listed here pass with any input, so a new code whose handler relies on a
// minimum size needs a case.
std::uint32_t check_control_input(std::uint32_t code, std::span<const std::uint8_t> input) {
  auto has_terminator = [&](std::size_t room) {
    std::size_t n = std::min(input.size(), room);
    for (std::size_t i = 0; i < n; ++i) {
      if (input[i] == 0) return true;
    }
    return false;
  };
  switch (code) {
    case acs::LOG_SET_FILTER: return input.size() >= acs::FILTER_BLOCK_SIZE ? 0 : ERROR_INVALID_PARAMETER;
    case acs::LOG_SET_TIMING:
    case acs::GUARD_SET_DRIVE: return input.size() >= 1 ? 0 : ERROR_INVALID_PARAMETER;
    case acs::GUARD_ALLOW_PATH:
      // The driver reads up to the zero byte: one must be there.
      return has_terminator(input.size()) ? 0 : ERROR_INVALID_PARAMETER;
    case acs::GUARD_SET_PROGRAM: return has_terminator(input.size()) ? 0 : ERROR_INVALID_PARAMETER;
    default: return 0;
  }
}

// Reads a four-byte length and then that many bytes. A peer that closes before the first byte of
// the length gives kClosed; an end anywhere later, a failure or an expired receive timeout gives
// kError. A length of 0 is a valid frame with an empty body.
FrameStatus read_frame(int fd, std::uint32_t max_length, std::vector<std::uint8_t>* body) {
  auto read_exact = [fd](std::uint8_t* p, std::size_t n, bool* clean_eof) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd, p + got, n - got, 0);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (clean_eof) *clean_eof = (r == 0 && got == 0);
      return false;
    }
    return true;
  };
  std::uint8_t head[4];
  bool clean = false;
  if (!read_exact(head, 4, &clean)) return clean ? FrameStatus::kClosed : FrameStatus::kError;
  std::uint32_t n = devwire::get_u32(head);
  // Tested before the resize, so a length sent by the peer cannot make the host allocate more than
  // max_length. The body is left unread, so the stream cannot be used for another frame
  // afterwards.
  if (n > max_length) return FrameStatus::kTooLong;
  body->resize(n);
  if (n != 0 && !read_exact(body->data(), n, nullptr)) return FrameStatus::kError;
  return FrameStatus::kOk;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
    // vanished peer into an error here instead of a SIGPIPE, which by default would end the whole
    // process.
    ssize_t r = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

namespace {

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. For these
// socket options a time of 0 means no limit.
void set_timeout(int fd, int option, int ms) {
  struct timeval tv {};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool fill_address(const std::string& path, sockaddr_un* addr, std::string* error) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The path must leave room for its zero byte: sun_path has 108 bytes on Linux, so 107 characters
  // is the longest that fits.
  if (path.empty() || path.size() >= sizeof addr->sun_path) {
    if (error) *error = "socket path empty or too long: " + path;
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A socket file at the path: replaced when nobody answers on it (a host that died), an error when a
// host is still listening or when the file is no socket at all.
bool clear_stale_socket(const std::string& path, std::string* error, bool remove = true) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path counts as no socket and is left
  // alone. No file at all is the normal first start.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    if (error) *error = "cannot inspect " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    if (error) *error = "not a socket, left alone: " + path;
    return false;
  }
  acs::posix::Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_un addr;
  fill_address(path, &addr, nullptr);
  int rc = connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Kept because closing the probe may overwrite errno.
  int saved = errno;
  probe.reset();
  if (rc == 0) {
    if (error) *error = "another host is already serving " + path;
    return false;
  }
  // Only a refused connection shows that no one listens. Any other failure, such as missing
  // permission, proves nothing, so the file stays.
  if (saved != ECONNREFUSED) {
    if (error) *error = "cannot probe " + path + ": " + std::strerror(saved);
    return false;
  }
  if (remove && unlink(path.c_str()) != 0 && errno != ENOENT) {
    if (error) *error = "cannot remove stale socket " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// Tests a configured path in advance without changing anything: a stale socket passes and is left
// for start() to remove.
bool check_socket_path(const std::string& path, std::string* error) {
  sockaddr_un addr;
  if (!fill_address(path, &addr, error)) return false;
  if (path[0] != '/') {
    if (error) *error = "socket path must be absolute: " + path;
    return false;
  }
  // "/run/x/a.sock" gives "/run/x". For "/a.sock" the slash is at 0 and the cut would be empty, so
  // the root is named outright.
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = "the socket's folder " + folder + " is not a folder";
    return false;
  }
  return clear_stale_socket(path, error, false);
}

DeviceServer::DeviceServer(ServerConfig config, DeviceBackend& backend)
    : config_(std::move(config)), backend_(backend) {
  policy_.owner = geteuid();
  policy_.group = config_.group;
}

DeviceServer::~DeviceServer() { stop(); }

// Calling it while running changes nothing and succeeds. The listening descriptor is stored only
// after every fallible system call, because a valid listen_fd_ is what marks the server as started
// for both start() and stop().
bool DeviceServer::start(std::string* error) {
  if (listen_fd_.valid()) return true;
  sockaddr_un addr;
  if (!fill_address(config_.socket_path, &addr, error)) return false;
  if (!clear_stale_socket(config_.socket_path, error)) return false;

  acs::posix::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Created owner-only; the group and mode 0660 follow once the group is set, so no other group is
  // ever able to connect, not even for a moment.
  mode_t old_mask = umask(0177);
  // The umask belongs to the whole process, so it is narrowed for this call alone, and bind's
  // errno is saved before the mask is restored.
  int rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int saved = errno;
  umask(old_mask);
  if (rc != 0) {
    if (error) *error = "bind " + config_.socket_path + ": " + std::strerror(saved);
    return false;
  }
  // From here on the socket file exists, so each failure must remove it. The message is built
  // first, while errno still belongs to the failed call.
  auto fail = [&](const std::string& what) {
    if (error) *error = what + " " + config_.socket_path + ": " + std::strerror(errno);
    unlink(config_.socket_path.c_str());
    return false;
  };
  if (config_.group && chown(config_.socket_path.c_str(), static_cast<uid_t>(-1), *config_.group) != 0)
    return fail("chown");
  if (chmod(config_.socket_path.c_str(), 0660) != 0) return fail("chmod");
  struct stat st {};
  if (lstat(config_.socket_path.c_str(), &st) != 0) return fail("stat");
  // Identifies the file this server made, so that stop() does not remove a socket another host has
  // since put at the same path.
  socket_dev_ = st.st_dev;
  socket_ino_ = st.st_ino;
  if (listen(fd.get(), 16) != 0) return fail("listen");
  int wake[2];
  // A byte written to this pipe wakes the accepting thread out of poll().
  if (pipe2(wake, O_CLOEXEC) != 0) return fail("pipe");
  wake_read_ = acs::posix::Fd(wake[0]);
  wake_write_ = acs::posix::Fd(wake[1]);

  listen_fd_ = std::move(fd);
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

// The order matters. The accepting thread is joined first, so no connection can join the list
// afterwards; then the sockets are shut down, which ends blocked reads; then the threads are
// joined. Without a started server it does nothing.
void DeviceServer::stop() {
  if (!listen_fd_.valid()) return;
  stopping_ = true;
  char byte = 1;
  ssize_t ignored = write(wake_write_.get(), &byte, 1);
  (void)ignored;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(connections_mutex_);
    for (auto& c : connections_) shutdown(c->fd.get(), SHUT_RDWR);
  }
  // The threads end on their own once their sockets are shut down; each closes its handle.
  for (;;) {
    // Moved out under the mutex but joined outside it. The descriptor closes when c goes, after
    // its thread has ended.
    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(connections_mutex_);
      if (connections_.empty()) break;
      c = std::move(connections_.front());
      connections_.pop_front();
    }
    if (c->thread.joinable()) c->thread.join();
  }
  listen_fd_.reset();
  wake_read_.reset();
  wake_write_.reset();
  // Remove the socket only if it is still the one this server made.
  struct stat st {};
  if (lstat(config_.socket_path.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_)
    unlink(config_.socket_path.c_str());
}

// Joins the threads that have marked themselves done. They are collected under the mutex and
// joined after it is released, and their descriptors close with the local list.
void DeviceServer::reap_finished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void DeviceServer::accept_loop() {
  while (!stopping_) {
    struct pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    // The one-second limit lets finished connections be reaped even when no one new connects. On a
    // timeout revents are zero, and the loop goes round again.
    int rc = poll(fds, 2, 1000);
    reap_finished();
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stopping_ || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    acs::posix::Fd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    std::lock_guard lock(connections_mutex_);
    // Connections that have ended but are not yet reaped still count, which is why the reaping
    // comes before this test.
    if (connections_.size() >= config_.max_connections) continue;  // closed as fd goes
    auto c = std::make_unique<Connection>();
    c->fd = std::move(fd);
    Connection* raw = c.get();
    connections_.push_back(std::move(c));
    // The thread is stored while the mutex is held, so another holder of the mutex sees the entry
    // complete. The raw pointer stays valid when the list entry is moved, since only the
    // unique_ptr moves, not the Connection.
    raw->thread = std::thread([this, raw] {
      serve(raw);
      // The peer sees the end at once; the descriptor itself is closed when the thread is reaped,
      // so it can never be reused while stop() may still shut it down.
      shutdown(raw->fd.get(), SHUT_RDWR);
      raw->done = true;
    });
  }
}

void DeviceServer::serve_refused(int fd) {
  // One message, read within a short time, is answered "not allowed" in its own shape; whatever
  // it was, nothing of it reaches a device.
  set_timeout(fd, SO_RCVTIMEO, config_.refused_peer_timeout_ms);
  set_timeout(fd, SO_SNDTIMEO, config_.refused_peer_timeout_ms);
  std::vector<std::uint8_t> body;
  if (read_frame(fd, devwire::kMaxRequest, &body) != FrameStatus::kOk) return;
  auto request = devwire::parse_request(body);
  if (!request) return;
  // A close message or any other operation gets no answer; the connection just ends.
  switch (request->op) {
    case devwire::kOpOpen: write_all(fd, devwire::open_answer(ERROR_ACCESS_DENIED)); break;
    case devwire::kOpControl: write_all(fd, devwire::control_answer(ERROR_ACCESS_DENIED, {})); break;
    case devwire::kOpDriveQuery: write_all(fd, devwire::drive_answer(ERROR_ACCESS_DENIED, {})); break;
  }
}

// Runs on the connection's own thread until the peer closes, breaks the protocol, cannot be
// written to, or the server stops. The peer is checked once, before any of its bytes are read.
// Reading has no time limit for an admitted peer, so an idle client may keep its handle; stop()
// ends that wait by shutting the socket down.
void DeviceServer::serve(Connection* connection) {
  int fd = connection->fd.get();
  Peer peer;
  if (!peer_credentials(fd, &peer)) {
    acs::ifs::log_line(acs::ifs::LogLevel::warning, "socket: refused a peer whose credentials are unknown",
                       true);
    return;
  }
  if (!peer_allowed(peer, policy_)) {
    acs::ifs::log_line(acs::ifs::LogLevel::warning,
                       "socket: refused a peer: uid " + std::to_string(peer.uid) + ", gid " +
                           std::to_string(peer.gid) + ", pid " + std::to_string(peer.pid),
                       true);
    serve_refused(fd);
    return;
  }
  // A client that stops reading its answers cannot hold this thread for ever.
  set_timeout(fd, SO_SNDTIMEO, 10000);

  bool open = false;
  HandleId handle = 0;
  // Only the close message closes a handle in order; any other end of the connection is a holder
  // that went without closing.
  CloseKind how = CloseKind::dropped;
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> output;
  while (!stopping_) {
    if (read_frame(fd, devwire::kMaxRequest, &body) != FrameStatus::kOk) break;
    auto request = devwire::parse_request(body);
    if (!request) break;  // malformed: this connection ends
    if (request->op == devwire::kOpClose) {
      how = CloseKind::orderly;
      break;
    }
    bool written = true;
    if (request->op == devwire::kOpOpen) {
      // A second open ends the connection, and the handle already held is closed below as dropped.
      if (open) break;  // one handle per connection
      std::uint32_t error = backend_.open(request->name, request->flags, peer, &handle);
      // A failed open leaves the connection usable, so the client may try another name on it.
      open = (error == 0);
      written = write_all(fd, devwire::open_answer(error));
    } else if (request->op == devwire::kOpControl) {
      if (!open) break;  // a control call needs an open handle first
      std::uint32_t result = check_control_input(request->code, request->input);
      std::uint32_t returned = 0;
      if (result == 0) {
        // Filled with zeros on every call because the buffer is reused; otherwise bytes of an
        // earlier answer could reach the client. The size the client asks for is capped at
        // kMaxOutput.
        output.assign(std::min(request->output_size, devwire::kMaxOutput), 0);
        result = backend_.control(handle, request->code, request->input, output, &returned);
        // The answer spans this many bytes of output, so a larger count from the backend would
        // read past its end. When the input check fails the count stays 0 and the answer carries
        // only the error.
        if (returned > output.size()) returned = static_cast<std::uint32_t>(output.size());
      }
      written = write_all(
          fd, devwire::control_answer(result, std::span<const std::uint8_t>(output.data(), returned)));
    } else {
      // A drive query needs no open handle. The letters are compared without regard to case, and
      // without a configured mount point every letter is answered as invalid.
      bool ours = acs::text::upper_latin(request->letter) == acs::text::upper_latin(config_.drive_letter) &&
                  !config_.mount_point.empty();
      written = write_all(fd, ours ? devwire::drive_answer(0, config_.mount_point)
                                   : devwire::drive_answer(ERROR_INVALID_DRIVE, {}));
    }
    if (!written) break;
  }
  // When stop() cuts the connection the read fails just as it does for a lost client, so the stop
  // flag decides: the backend is told host instead of dropped. A close message received earlier
  // remains orderly.
  if (open) backend_.close(handle, how == CloseKind::dropped && stopping_ ? CloseKind::host : how);
}

}  // namespace devhost
