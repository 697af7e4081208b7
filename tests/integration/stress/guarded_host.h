// A real drive A: for the stress tests: the shared guarded drive (acsifs run as its own program, so
// that it can be killed, on a fresh backing folder, with its device channel), served open until a
// test opens the guard driver by a real open of its device path and holds its control handle.
// Needs root and /dev/fuse.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win32/device.h"
#include "tests/support/guarded_drive.h"

namespace stress {

namespace fs = std::filesystem;

class GuardedHost : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts acsifs and waits until the drive and the socket are there.
  void start_host();
  // Ends acsifs with SIGTERM (SIGKILL after 60 s) and takes the mount down.
  void stop_host();
  // Kills acsifs with SIGKILL and reaps it; the mount stays behind.
  void kill_host();
  bool mounted() const { return drive_->mounted(); }

  // The driver's control handle for this test, with drive A set and nobody's program named.
  void open_driver();
  // One control call: 0 or the error code.
  std::uint32_t send(std::uint32_t code, std::string_view input = {}, bool with_zero = false);

  std::string on_drive(const std::string& rel) const { return (mount_ / rel).string(); }
  void write_backing(const std::string& rel, const std::string& text);
  std::string read_backing(const std::string& rel) const;

  std::unique_ptr<acs::test::GuardedDrive> drive_;
  fs::path dir_, backing_, mount_;
  win32::HANDLE driver_ = win32::INVALID_HANDLE_VALUE;
};

// The whole content of a file read with read(2), or "error N".
std::string read_file(const std::string& path);

}  // namespace stress
