// The device host's socket and the win32 client over it, with a recording device behind the host:
// what a client sends reaches the device exactly, answers come back, and a hostile or broken client
// ends only its own connection.
#include <grp.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acsifs/device/device_host.h"
#include "common/ctl_codes.h"
#include "common/device_wire.h"
#include "platform/win32/device.h"
#include "platform/win32/drives.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A device that records every call and answers as scripted.
class RecordingDevice : public devhost::DeviceBackend {
 public:
  struct Call {
    std::uint32_t code;
    Bytes input;
    std::size_t output_size;
  };

  std::uint32_t open(std::string_view name, std::uint32_t flags, const devhost::Peer& peer,
                     devhost::HandleId* handle) override {
    std::lock_guard lock(mutex_);
    if (name != "test.vxd") return 2;
    opened_names.emplace_back(name);
    opened_flags.push_back(flags);
    last_peer = peer;
    *handle = ++next_;
    ++open_count;
    return 0;
  }
  std::uint32_t control(devhost::HandleId, std::uint32_t code, std::span<const std::uint8_t> input,
                        std::span<std::uint8_t> output, std::uint32_t* returned) override {
    std::lock_guard lock(mutex_);
    calls.push_back({code, Bytes(input.begin(), input.end()), output.size()});
    if (code == acs::LOG_READ) {
      // Answers a few recognisable bytes.
      for (std::size_t i = 0; i < 5 && i < output.size(); ++i) output[i] = static_cast<std::uint8_t>('a' + i);
      *returned = 5;
      return 0;
    }
    if (code == 0x83000099u) return 1;
    if (code == 0x830000AAu) {
      *returned = static_cast<std::uint32_t>(output.size()) + 100;  // a device that overstates
      return 0;
    }
    return 0;
  }
  void close(devhost::HandleId, devhost::CloseKind how) override {
    std::lock_guard lock(mutex_);
    --open_count;
    ++close_count;
    close_kinds.push_back(how);
    changed_.notify_all();
  }
  std::vector<devhost::CloseKind> kinds() {
    std::lock_guard lock(mutex_);
    return close_kinds;
  }

  bool wait_closes(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return close_count >= n; });
  }
  std::vector<Call> snapshot() {
    std::lock_guard lock(mutex_);
    return calls;
  }
  std::size_t opens() {
    std::lock_guard lock(mutex_);
    return opened_names.size();
  }
  int still_open() {
    std::lock_guard lock(mutex_);
    return open_count;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> opened_names;
  std::vector<std::uint32_t> opened_flags;
  std::vector<Call> calls;
  devhost::Peer last_peer;
  int open_count = 0;
  int close_count = 0;
  std::vector<devhost::CloseKind> close_kinds;
  devhost::HandleId next_ = 0;
};

class DeviceChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<testing_support::TempDir>(testing_support::TempDir::Enter::no, "acs-devchan");
    dir_ = folder_->path().string();
    socket_ = dir_ + "/host.sock";
    setenv("ACS_DEVICE_SOCKET", socket_.c_str(), 1);
    start_server();
  }
  void TearDown() override {
    server_.reset();
    unsetenv("ACS_DEVICE_SOCKET");
    win32::forget_drive_mappings();
    folder_.reset();
  }
  void start_server(std::optional<gid_t> group = std::nullopt) {
    devhost::ServerConfig config;
    config.socket_path = socket_;
    config.group = group;
    config.mount_point = "/mnt/floppy";
    config.refused_peer_timeout_ms = 500;
    server_ = std::make_unique<devhost::DeviceServer>(config, device_);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }

  // A raw connection for speaking bytes the client library never would.
  int raw_connect() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct timeval tv {
      60, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  static void raw_send(int fd, const Bytes& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The next answer's body, or nullopt when the host ended the connection.
  static std::optional<Bytes> raw_answer(int fd) {
    Bytes body;
    if (devhost::read_frame(fd, devwire::kMaxAnswer, &body) != devhost::FrameStatus::kOk) return std::nullopt;
    return body;
  }

  // Whether the host has ended the connection (rather than left it waiting): the end of the
  // stream, or a reset when the host closed with bytes of ours unread.
  static bool hung_up(int fd) {
    char c;
    const ssize_t n = recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  win32::HANDLE open_device() {
    return win32::CreateFile("\\\\.\\test.vxd", 0, 0, nullptr, 0, win32::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  }

  std::unique_ptr<testing_support::TempDir> folder_;
  std::string dir_;
  std::string socket_;
  RecordingDevice device_;
  std::unique_ptr<devhost::DeviceServer> server_;
};

TEST_F(DeviceChannelTest, OpenControlAndCloseReachTheDeviceExactly) {
  win32::HANDLE h = open_device();
  ASSERT_NE(h, win32::INVALID_HANDLE_VALUE) << win32::GetLastError();
  {
    std::lock_guard lock(device_.mutex_);
    ASSERT_EQ(device_.opened_names, std::vector<std::string>{"test.vxd"});
    EXPECT_EQ(device_.opened_flags[0], win32::FILE_FLAG_DELETE_ON_CLOSE);
    EXPECT_EQ(device_.last_peer.pid, getpid());
    EXPECT_EQ(device_.last_peer.uid, getuid());
  }

  const char path[] = "users\\ivanov";  // with its zero byte
  ASSERT_TRUE(
      win32::DeviceIoControl(h, acs::GUARD_ALLOW_PATH, path, sizeof path, nullptr, 0, nullptr, nullptr));
  std::vector<std::uint8_t> page(acs::LOG_READ_MIN_OUTPUT);
  win32::DWORD returned = 77;
  ASSERT_TRUE(win32::DeviceIoControl(h, acs::LOG_READ, nullptr, 0, page.data(),
                                     static_cast<win32::DWORD>(page.size()), &returned, nullptr));
  EXPECT_EQ(returned, 5u);
  EXPECT_EQ(std::string(page.begin(), page.begin() + 5), "abcde");

  auto calls = device_.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, acs::GUARD_ALLOW_PATH);
  EXPECT_EQ(calls[0].input, Bytes(path, path + sizeof path));
  EXPECT_EQ(calls[0].output_size, 0u);
  EXPECT_EQ(calls[1].code, acs::LOG_READ);
  EXPECT_EQ(calls[1].output_size, acs::LOG_READ_MIN_OUTPUT);

  EXPECT_TRUE(win32::CloseHandle(h));
  EXPECT_TRUE(device_.wait_closes(1));
  EXPECT_FALSE(win32::CloseHandle(h));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(win32::DeviceIoControl(h, acs::GUARD_LOCK_ALL, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_HANDLE);
}

// The device learns how each handle ended: CloseHandle (the close message) is the one close in
// order; a connection that merely ends, however it ends, is a holder that went without closing
// (a killed process's connection ends the same way), and the host's own end is neither.
TEST_F(DeviceChannelTest, OnlyTheCloseMessageClosesAHandleInOrder) {
  using devhost::CloseKind;
  auto raw_open = [&] {
    int fd = raw_connect();
    raw_send(fd, devwire::open_request(win32::FILE_FLAG_DELETE_ON_CLOSE, "test.vxd"));
    auto answer = raw_answer(fd);
    EXPECT_TRUE(answer && devwire::parse_open_answer(*answer) == 0u);
    return fd;
  };
  struct Case {
    const char* what;
    std::function<void()> end;
    CloseKind kind;
  } cases[] = {
      {"CloseHandle",
       [&] {
         win32::HANDLE h = open_device();
         ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
         EXPECT_TRUE(win32::CloseHandle(h));
       },
       CloseKind::orderly},
      {"the close message, then the host hangs up",
       [&] {
         int fd = raw_open();
         raw_send(fd, devwire::close_request());
         EXPECT_TRUE(hung_up(fd));
         close(fd);
       },
       CloseKind::orderly},
      {"the connection ends without the close message",
       [&] {
         int fd = raw_open();
         close(fd);
       },
       CloseKind::dropped},
      {"a close message with bytes after its op",
       [&] {
         int fd = raw_open();
         raw_send(fd, devwire::frame({4, 0, 0, 0, 1}));
         EXPECT_TRUE(hung_up(fd));
         close(fd);
       },
       CloseKind::dropped},
      {"a control call, then the connection ends",
       [&] {
         int fd = raw_open();
         raw_send(fd, devwire::control_request(acs::GUARD_LOCK_ALL, 0, {}));
         EXPECT_TRUE(raw_answer(fd));
         close(fd);
       },
       CloseKind::dropped},
  };
  int n = 0;
  for (const auto& c : cases) {
    c.end();
    ASSERT_TRUE(device_.wait_closes(++n)) << c.what;
    EXPECT_EQ(device_.kinds().back(), c.kind) << c.what;
  }
  // A close message on a connection that opened nothing closes nothing.
  int fd = raw_connect();
  raw_send(fd, devwire::close_request());
  EXPECT_TRUE(hung_up(fd));
  close(fd);
  // The host's end closes what is still open as its own.
  win32::HANDLE h = open_device();
  ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
  server_.reset();
  ASSERT_TRUE(device_.wait_closes(n + 1));
  EXPECT_EQ(device_.kinds().size(), static_cast<std::size_t>(n + 1));
  EXPECT_EQ(device_.kinds().back(), CloseKind::host);
  EXPECT_TRUE(win32::CloseHandle(h));
}

// Closing a handle is done when CloseHandle returns, as closing the device is: the host has closed
// it (and unloaded the driver with its last handle) by then, however busy the machine.
TEST_F(DeviceChannelTest, TheHostHasClosedTheHandleWhenCloseHandleReturns) {
  for (int round = 1; round <= 20; ++round) {
    win32::HANDLE h = open_device();
    ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
    EXPECT_EQ(device_.still_open(), 1) << round;
    EXPECT_TRUE(win32::CloseHandle(h));
    EXPECT_EQ(device_.still_open(), 0) << round;
  }
}

TEST_F(DeviceChannelTest, ErrorsReachTheCallerAsLastError) {
  win32::HANDLE h = open_device();
  ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
  // The device's own answer.
  EXPECT_FALSE(win32::DeviceIoControl(h, 0x83000099u, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(win32::GetLastError(), 1u);
  // A short input is answered by the host; the device never sees it.
  EXPECT_FALSE(win32::DeviceIoControl(h, acs::GUARD_SET_DRIVE, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
  const char unterminated[] = {'A', 'C', 'S'};
  EXPECT_FALSE(
      win32::DeviceIoControl(h, acs::GUARD_SET_PROGRAM, unterminated, 3, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
  std::vector<std::uint8_t> filter(acs::FILTER_BLOCK_SIZE - 1);
  EXPECT_FALSE(win32::DeviceIoControl(h, acs::LOG_SET_FILTER, filter.data(),
                                      static_cast<win32::DWORD>(filter.size()), nullptr, 0, nullptr,
                                      nullptr));
  EXPECT_EQ(device_.snapshot().size(), 1u);
  // A device that claims more than the buffer: only the buffer's worth comes back.
  std::uint8_t out[8];
  win32::DWORD returned = 0;
  EXPECT_TRUE(win32::DeviceIoControl(h, 0x830000AAu, nullptr, 0, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(returned, 8u);
  // The handle still works after all of that.
  EXPECT_TRUE(win32::DeviceIoControl(h, acs::GUARD_LOCK_ALL, nullptr, 0, nullptr, 0, nullptr, nullptr));
  win32::CloseHandle(h);
}

TEST_F(DeviceChannelTest, OpenFailuresSayWhy) {
  struct Case {
    const char* path;
    win32::DWORD error;
  } cases[] = {
      {"\\\\.\\other.vxd", win32::ERROR_FILE_NOT_FOUND},  {"\\\\.\\", win32::ERROR_INVALID_NAME},
      {"\\\\.\\..\\test.vxd", win32::ERROR_INVALID_NAME}, {"\\\\.\\a/b.vxd", win32::ERROR_INVALID_NAME},
      {"C:\\file.txt", win32::ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win32::CreateFile(c.path, 0, 0, nullptr, 0, 0, nullptr), win32::INVALID_HANDLE_VALUE) << c.path;
    EXPECT_EQ(win32::GetLastError(), c.error) << c.path;
  }
  // No host at all.
  server_.reset();
  EXPECT_EQ(open_device(), win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
}

TEST_F(DeviceChannelTest, SocketIsGroupOnlyAndStaleOnesAreReplaced) {
  struct stat st {};
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  // A second host on the same path refuses to start while the first one serves.
  devhost::ServerConfig config;
  config.socket_path = socket_;
  RecordingDevice other;
  devhost::DeviceServer second(config, other);
  std::string error;
  EXPECT_FALSE(second.start(&error));
  EXPECT_NE(error.find("already"), std::string::npos) << error;

  // A socket left behind by a dead host (nobody listening) is replaced.
  server_.reset();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  start_server();
  win32::HANDLE h = open_device();
  EXPECT_NE(h, win32::INVALID_HANDLE_VALUE);
  win32::CloseHandle(h);

  // Any other file at the path is left alone.
  server_.reset();
  { std::ofstream(socket_) << "keep me"; }
  devhost::DeviceServer third(config, other);
  EXPECT_FALSE(third.start(&error));
  std::ifstream in(socket_);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(DeviceChannelTest, BadClientsEndOnlyTheirOwnConnection) {
  win32::HANDLE good = open_device();
  ASSERT_NE(good, win32::INVALID_HANDLE_VALUE);

  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"a length over the cap", {0xFF, 0xFF, 0xFF, 0x7F, 2, 0, 0, 0}},
      {"an unknown op", devwire::frame({9, 0, 0, 0})},
      {"a control before any open", devwire::control_request(acs::GUARD_LOCK_ALL, 0, {})},
      {"an empty message", devwire::frame({})},
  };
  for (const auto& c : cases) {
    int fd = raw_connect();
    raw_send(fd, c.bytes);
    EXPECT_FALSE(raw_answer(fd)) << c.what;
    EXPECT_TRUE(hung_up(fd)) << c.what << ": the host kept the connection";
    close(fd);
  }

  // Opened, then hostile: the host closes that handle.
  int fd = raw_connect();
  raw_send(fd, devwire::open_request(0, "test.vxd"));
  auto answer = raw_answer(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(devwire::parse_open_answer(*answer), 0u);
  raw_send(fd, devwire::open_request(0, "test.vxd"));  // a second open on one handle
  EXPECT_FALSE(raw_answer(fd));
  close(fd);
  EXPECT_TRUE(device_.wait_closes(1));

  // A client that dies in the middle of a message: its handle is closed, nothing else happens.
  fd = raw_connect();
  raw_send(fd, devwire::open_request(0, "test.vxd"));
  ASSERT_TRUE(raw_answer(fd));
  Bytes partial = devwire::control_request(acs::GUARD_SET_DRIVE, 0, Bytes{'A'});
  partial.resize(partial.size() - 3);
  raw_send(fd, partial);
  pid_t child = fork();
  if (child == 0) _exit(0);  // the message stays unfinished
  close(fd);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(device_.wait_closes(2));

  // The well-behaved client never noticed.
  EXPECT_TRUE(win32::DeviceIoControl(good, acs::GUARD_LOCK_ALL, nullptr, 0, nullptr, 0, nullptr, nullptr));
  for (const auto& call : device_.snapshot()) EXPECT_EQ(call.code, acs::GUARD_LOCK_ALL);
  EXPECT_TRUE(win32::CloseHandle(good));
  EXPECT_TRUE(device_.wait_closes(3));
  EXPECT_EQ(device_.still_open(), 0);
  // The hostile and the dead went without closing; the good client closed in order.
  using devhost::CloseKind;
  EXPECT_EQ(device_.kinds(), (std::vector<CloseKind>{CloseKind::dropped, CloseKind::dropped, CloseKind::orderly}));
}

TEST_F(DeviceChannelTest, DriveLettersMapInsideTheDrive) {
  struct Case {
    const char* path;
    const char* native;  // nullptr: refused
    win32::DWORD error;
  } cases[] = {
      {"A:\\", "/mnt/floppy", 0},
      {"A:", "/mnt/floppy", 0},
      {"a:\\users\\ivanov\\f.txt", "/mnt/floppy/users/ivanov/f.txt", 0},
      {"A:/USERS/./IVANOV/", "/mnt/floppy/USERS/IVANOV", 0},
      {"A:F.TXT", "/mnt/floppy/F.TXT", 0},
      {"A:\\USERS\\..\\KEYS", "/mnt/floppy/KEYS", 0},
      {"A:\\USERS\\IVANOV\\..\\..", "/mnt/floppy", 0},
      {"A:\\..", nullptr, win32::ERROR_BAD_PATHNAME},
      {"A:\\USERS\\..\\..\\etc\\passwd", nullptr, win32::ERROR_BAD_PATHNAME},
      {"A:..\\x", nullptr, win32::ERROR_BAD_PATHNAME},
      {"A:\\...", "/mnt/floppy/...", 0},  // just a name here, never a way up
      {"B:\\X", nullptr, win32::ERROR_INVALID_DRIVE},
      {"keys\\keys.lst", "keys/keys.lst", 0},
      {"/etc/hosts", "/etc/hosts", 0},
  };
  for (const auto& c : cases) {
    std::string native;
    bool ok = win32::native_path(c.path, &native);
    if (c.native) {
      EXPECT_TRUE(ok) << c.path;
      EXPECT_EQ(native, c.native) << c.path;
    } else {
      EXPECT_FALSE(ok) << c.path << " gave " << native;
      EXPECT_EQ(win32::GetLastError(), c.error) << c.path;
    }
  }
  std::string native;
  EXPECT_FALSE(win32::native_path(std::string_view("A:\\x\0y", 6), &native));
  // No host: the drive is not ready.
  server_.reset();
  win32::forget_drive_mappings();
  EXPECT_FALSE(win32::native_path("A:\\X", &native));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_NOT_READY);
}

// Peers are checked by their kernel credentials, not only by the socket file's mode. Needs root to
// act as another user.
TEST_F(DeviceChannelTest, PeersOutsideTheGroupAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  const gid_t group = 4242;                 // a group only the child below joins
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // the folder lets everybody reach the socket file

  // Runs an open as nobody (optionally in `group`) and answers the error it got.
  auto open_as_nobody = [&](bool in_group) -> int {
    pid_t child = fork();
    if (child == 0) {
      gid_t groups[] = {group};
      if (setgroups(in_group ? 1 : 0, groups) != 0) _exit(100);
      if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(101);
      win32::HANDLE h = open_device();
      if (h != win32::INVALID_HANDLE_VALUE) _exit(0);
      _exit(static_cast<int>(win32::GetLastError()));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  // Mode 0660 already keeps others from connecting.
  EXPECT_EQ(open_as_nobody(false), static_cast<int>(win32::ERROR_ACCESS_DENIED));
  // Even with the socket file opened up to everybody, the host itself refuses a stranger.
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
  EXPECT_EQ(open_as_nobody(false), static_cast<int>(win32::ERROR_ACCESS_DENIED));
  EXPECT_EQ(open_as_nobody(true), static_cast<int>(win32::ERROR_ACCESS_DENIED));  // no group set
  EXPECT_EQ(device_.opens(), 0u);

  // With the group set, its members get in; strangers still do not.
  server_.reset();
  start_server(group);
  struct stat st {};
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(open_as_nobody(true), 0);
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
  EXPECT_EQ(open_as_nobody(false), static_cast<int>(win32::ERROR_ACCESS_DENIED));
  EXPECT_EQ(device_.opens(), 1u);
}

// A recording channel in place of the socket: what acsdesk's tests use to read what was sent.
class Recorder : public win32::DeviceChannel {
 public:
  win32::DWORD open(std::string_view name, win32::DWORD open_flags, std::uint64_t* c) override {
    opened = std::string(name);
    flags = open_flags;
    *c = 42;
    return 0;
  }
  win32::DWORD control(std::uint64_t c, win32::DWORD code, std::span<const std::uint8_t> in,
                       std::span<std::uint8_t>, win32::DWORD*) override {
    EXPECT_EQ(c, 42u);
    codes.push_back(code);
    inputs.emplace_back(in.begin(), in.end());
    return 0;
  }
  void close(std::uint64_t) override { ++closes; }
  win32::DWORD query_drive(char, std::string* m) override {
    *m = "/x/";
    return 0;
  }
  std::string opened;
  win32::DWORD flags = 0;
  std::vector<win32::DWORD> codes;
  std::vector<Bytes> inputs;
  int closes = 0;
};

TEST(DeviceChannelSeam, AReplacedChannelSeesEveryCall) {
  Recorder recorder;
  win32::set_device_channel(&recorder);
  win32::forget_drive_mappings();
  win32::HANDLE h =
      win32::CreateFile("\\\\.\\acsentry.vxd", 0, 0, nullptr, 0, win32::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
  std::uint8_t letter = 'A';
  EXPECT_TRUE(win32::DeviceIoControl(h, acs::GUARD_SET_DRIVE, &letter, 1, nullptr, 0, nullptr, nullptr));
  EXPECT_TRUE(win32::CloseHandle(h));
  std::string native;
  EXPECT_TRUE(win32::native_path("A:\\B", &native));
  EXPECT_EQ(native, "/x/B");
  win32::set_device_channel(nullptr);
  win32::forget_drive_mappings();
  EXPECT_EQ(recorder.opened, "acsentry.vxd");
  EXPECT_EQ(recorder.flags, win32::FILE_FLAG_DELETE_ON_CLOSE);
  EXPECT_EQ(recorder.codes, std::vector<win32::DWORD>{acs::GUARD_SET_DRIVE});
  EXPECT_EQ(recorder.inputs[0], Bytes{'A'});
  EXPECT_EQ(recorder.closes, 1);
}

}  // namespace

namespace {

// A host that accepts one connection, reads its first request, answers it as told (or not at all,
// or with half an answer) and then never says anything again until the client hangs up.
class SilentHost {
 public:
  enum class Answer { none, open_only, half };

  SilentHost(const std::string& path, Answer answer) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    thread_ = std::thread([this, answer] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      connection_ = fd;
      Bytes request;
      if (devhost::read_frame(fd, devwire::kMaxRequest, &request) == devhost::FrameStatus::kOk) {
        if (answer == Answer::open_only) {
          const Bytes opened = {4, 0, 0, 0, 0, 0, 0, 0};  // length 4, error 0
          send(fd, opened.data(), opened.size(), MSG_NOSIGNAL);
        } else if (answer == Answer::half) {
          const Bytes half = {12, 0, 0, 0, 0, 0};  // promises 12 bytes, sends 2
          send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        }
      }
      // Reads whatever comes and answers nothing, until the client closes.
      std::uint8_t sink[256];
      while (recv(fd, sink, sizeof sink, 0) > 0) {
      }
      connection_ = -1;
      close(fd);
    });
  }
  ~SilentHost() {
    // The client has hung up by now; should a failed test not have, this ends the wait.
    shutdown(listener_, SHUT_RDWR);
    if (const int fd = connection_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

 private:
  int listener_ = -1;
  std::atomic<int> connection_{-1};
  std::thread thread_;
};

// A host that stops answering ends every kind of call in the error its callers handle, after the
// bounded wait and not before; the window of acsdesk never waits for ever.
TEST(DeviceReplyTimeout, AHostThatNeverAnswersGivesTheDeviceErrorWithinTheBound) {
  enum class Call { open, control, drive };
  struct Case {
    const char* what;
    SilentHost::Answer answer;
    Call call;
    win32::DWORD error;
  } cases[] = {
      {"open never answered", SilentHost::Answer::none, Call::open, win32::ERROR_GEN_FAILURE},
      {"open answered by half", SilentHost::Answer::half, Call::open, win32::ERROR_GEN_FAILURE},
      {"control never answered", SilentHost::Answer::open_only, Call::control, win32::ERROR_GEN_FAILURE},
      {"drive query never answered", SilentHost::Answer::none, Call::drive, win32::ERROR_NOT_READY},
      {"drive query answered by half", SilentHost::Answer::half, Call::drive, win32::ERROR_NOT_READY},
  };
  char tmpl[] = "/tmp/acs-silent-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string socket_path = std::string(tmpl) + "/host.sock";
  setenv("ACS_DEVICE_SOCKET", socket_path.c_str(), 1);
  const auto bound = std::chrono::milliseconds(300);
  win32::set_device_reply_timeout(bound);
  for (const auto& c : cases) {
    unlink(socket_path.c_str());
    win32::forget_drive_mappings();
    SilentHost host(socket_path, c.answer);
    // The open the host does answer may take its time on a busy machine: only the call that is
    // never answered runs under the short bound.
    if (c.call == Call::control) win32::set_device_reply_timeout(std::chrono::seconds(60));
    auto start = std::chrono::steady_clock::now();
    win32::DWORD error = 0;
    win32::HANDLE h = win32::INVALID_HANDLE_VALUE;
    if (c.call == Call::drive) {
      std::string native;
      EXPECT_FALSE(win32::native_path("A:\\X", &native)) << c.what;
      error = win32::GetLastError();
    } else {
      h = win32::CreateFile("\\\\.\\test.vxd", 0, 0, nullptr, 0, win32::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (c.call == Call::open) {
        EXPECT_EQ(h, win32::INVALID_HANDLE_VALUE) << c.what;
        error = win32::GetLastError();
      } else {
        ASSERT_NE(h, win32::INVALID_HANDLE_VALUE) << c.what;
        win32::set_device_reply_timeout(bound);
        start = std::chrono::steady_clock::now();
        std::uint8_t out[8];
        win32::DWORD returned = 0;
        EXPECT_FALSE(
            win32::DeviceIoControl(h, acs::LOG_READ, nullptr, 0, out, sizeof out, &returned, nullptr));
        error = win32::GetLastError();
      }
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_GE(waited, bound) << c.what;  // it did wait for the host, as long as the bound
    if (h != win32::INVALID_HANDLE_VALUE) {
      // The handle is dead from then on, and closing it hangs up.
      std::uint8_t out[8];
      win32::DWORD returned = 0;
      EXPECT_FALSE(win32::DeviceIoControl(h, acs::LOG_READ, nullptr, 0, out, sizeof out, &returned, nullptr));
      EXPECT_EQ(win32::GetLastError(), win32::ERROR_GEN_FAILURE);
      EXPECT_TRUE(win32::CloseHandle(h));
    }
  }
  win32::set_device_reply_timeout(std::chrono::seconds(10));
  win32::forget_drive_mappings();
  unsetenv("ACS_DEVICE_SOCKET");
  fs::remove_all(tmpl);
}

// A program that holds the device can hear at once that its host went away: the handle's end
// descriptor becomes readable only then (the host never speaks unasked), and device_has_ended
// tells that end from a wake-up for nothing.
TEST_F(DeviceChannelTest, AHandleTellsWhenItsHostHasGone) {
  win32::HANDLE h = open_device();
  ASSERT_NE(h, win32::INVALID_HANDLE_VALUE) << win32::GetLastError();
  const int fd = win32::device_end_descriptor(h);
  ASSERT_GE(fd, 0);
  const auto readable = [fd](int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
  };
  EXPECT_FALSE(win32::device_has_ended(h));
  // A call's answer is read by the call itself: nothing is left to wake a watcher.
  ASSERT_TRUE(win32::DeviceIoControl(h, acs::GUARD_LOCK_ALL, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_FALSE(readable(0));
  EXPECT_FALSE(win32::device_has_ended(h));

  server_.reset();
  EXPECT_TRUE(readable(60000));
  EXPECT_TRUE(win32::device_has_ended(h));
  EXPECT_FALSE(win32::DeviceIoControl(h, acs::GUARD_LOCK_ALL, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_TRUE(win32::device_has_ended(h));
  EXPECT_TRUE(win32::CloseHandle(h));

  // Nothing to watch for a handle that is no device's.
  EXPECT_EQ(win32::device_end_descriptor(h), -1);
  EXPECT_FALSE(win32::device_has_ended(h));
  EXPECT_EQ(win32::device_end_descriptor(win32::INVALID_HANDLE_VALUE), -1);
}

// A host that sends what nobody asked for is out of step with the handle: that is its end too.
TEST_F(DeviceChannelTest, BytesNobodyAskedForEndTheHandle) {
  // A host of the test's own that answers the open and then speaks unasked.
  server_.reset();
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_.c_str());
  fs::remove(socket_);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  std::thread host([listener] {
    const int peer = accept(listener, nullptr, nullptr);
    Bytes request;
    devhost::read_frame(peer, devwire::kMaxRequest, &request);
    Bytes opened = {4, 0, 0, 0, 0, 0, 0, 0};  // a frame of four bytes: error code 0
    send(peer, opened.data(), opened.size(), MSG_NOSIGNAL);
    const Bytes unasked = {4, 0, 0, 0, 9, 9, 9, 9};
    send(peer, unasked.data(), unasked.size(), MSG_NOSIGNAL);
    // Stays connected until the client closes.
    char c;
    while (recv(peer, &c, 1, 0) > 0) {
    }
    close(peer);
  });
  win32::HANDLE h = open_device();
  ASSERT_NE(h, win32::INVALID_HANDLE_VALUE) << win32::GetLastError();
  pollfd p{win32::device_end_descriptor(h), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 60000), 1);
  EXPECT_TRUE(win32::device_has_ended(h));
  EXPECT_TRUE(win32::CloseHandle(h));
  host.join();
  close(listener);
}

}  // namespace
