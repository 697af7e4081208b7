// The device host: the control socket of acsifs, through which programs open a driver's device path,
// send it DeviceIoControl calls and close it again, and ask which mount point serves a drive letter.
//
// The socket is as powerful as the guard itself, so:
//   - it is created with mode 0660 and its group is a host setting;
//   - every peer is checked by its kernel credentials (SO_PEERCRED and SO_PEERGROUPS): root, the
//     socket's owner and members of the configured group get in, nobody else (with no group set, only
//     root and the owner); a refused peer gets one "not allowed" answer and its connection ends;
//   - a message over the size cap or of no known shape ends that connection and no other; each
//     connection is served on a thread of its own, so a stalled or hostile client disturbs nobody;
//   - each control code's input is checked against what the driver reads for that code before the
//     call reaches the driver.
//
// What a device does with opens and control calls is the backend's business (DeviceBackend); the
// real one loads driver modules (device_modules.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/posix/fd.h"

namespace devhost {

// The kernel's credentials of a connected peer.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, when the kernel reports them
};

struct AccessPolicy {
  uid_t owner = 0;             // the socket's owner: the host's effective user
  std::optional<gid_t> group;  // the group whose members may connect, if any
};

// Root, the owner and members of the policy's group (primary or supplementary); nobody else.
bool peer_allowed(const Peer& peer, const AccessPolicy& policy);

// The credentials of the peer of a connected Unix socket; false when the kernel gives none.
bool peer_credentials(int fd, Peer* peer);

// A group setting given by name or by number; an error text when it names no group.
std::optional<gid_t> resolve_group(std::string_view text, std::string* error);

// 0 when the input is long enough for what the driver reads for this code, else the error code to
// answer (the call then never reaches the driver). Codes that read no input accept any input.
std::uint32_t check_control_input(std::uint32_t code, std::span<const std::uint8_t> input);

// May a server start at this socket path? Its folder must exist and no host may be listening there
// already; a stale socket (left by a host that died) passes and is replaced at start. False with
// the reason.
bool check_socket_path(const std::string& path, std::string* error);

using HandleId = std::uint64_t;

// How a handle came to be closed.
enum class CloseKind {
  orderly,  // its holder closed it (CloseHandle: the channel's close message)
  dropped,  // its connection ended without that message: the holder was killed, crashed, broke
            // the protocol, or stopped reading its answers
  host,     // the host itself is ending and closes every handle
};

// The devices behind the socket. Calls may come from several connection threads at once.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  // Opens the device file name for the peer with the CreateFile flags; answers 0 and sets *handle,
  // or answers the error code (2 no such device, 5 not allowed).
  virtual std::uint32_t open(std::string_view name, std::uint32_t flags, const Peer& peer,
                             HandleId* handle) = 0;
  // One DeviceIoControl call. `output` is sized to the output buffer; *returned is what the device
  // wrote into it. Answers the call's result code.
  virtual std::uint32_t control(HandleId handle, std::uint32_t code, std::span<const std::uint8_t> input,
                                std::span<std::uint8_t> output, std::uint32_t* returned) = 0;
  // Closes the handle, in the way it came to be closed; it is never used again.
  virtual void close(HandleId handle, CloseKind how) = 0;
};

struct ServerConfig {
  std::string socket_path;
  std::optional<gid_t> group;
  char drive_letter = 'A';
  std::string mount_point;             // answered to a drive query for drive_letter
  unsigned max_connections = 64;       // connections beyond this are closed at once
  int refused_peer_timeout_ms = 2000;  // how long a refused peer may take to send its one message
};

class DeviceServer {
 public:
  DeviceServer(ServerConfig config, DeviceBackend& backend);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Creates the socket (mode 0660, the configured group) and starts accepting. A stale socket left
  // by a dead host is replaced; a live one or any other file at the path is an error.
  bool start(std::string* error);
  // Ends every connection (closing its handle), stops accepting and removes the socket.
  void stop();

  const ServerConfig& config() const { return config_; }

 private:
  struct Connection {
    acs::posix::Fd fd;  // closed when the connection is reaped
    std::atomic<bool> done{false};
    std::thread thread;
  };

  void accept_loop();
  void serve(Connection* connection);
  void serve_refused(int fd);
  void reap_finished();

  ServerConfig config_;
  DeviceBackend& backend_;
  AccessPolicy policy_;
  acs::posix::Fd listen_fd_;
  acs::posix::Fd wake_read_, wake_write_;  // wakes the acceptor to stop
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex connections_mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
};

// Reading and writing whole frames on a blocking socket, shared by the host's connections.
enum class FrameStatus { kOk, kClosed, kTooLong, kError };
FrameStatus read_frame(int fd, std::uint32_t max_length, std::vector<std::uint8_t>* body);
bool write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace devhost
