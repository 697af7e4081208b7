// A test drive A:: the drive query of the device channel answers a folder of the test as the
// drive's mount point (or an error), and each test runs in a fresh folder made current.
#pragma once

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/rtl/error.h"
#include "platform/win32/device.h"
#include "platform/win32/drives.h"
#include "tests/support/temp_dir.h"

namespace win32_test {

namespace fs = std::filesystem;

class DriveChannel final : public win32::DeviceChannel {
 public:
  win32::DWORD open(std::string_view, win32::DWORD, std::uint64_t*) override { return 2; }
  win32::DWORD control(std::uint64_t, win32::DWORD, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                       win32::DWORD*) override {
    return win32::ERROR_INVALID_HANDLE;
  }
  void close(std::uint64_t) override {}
  win32::DWORD query_drive(char letter, std::string* mount_point) override {
    ++queries;
    if (letter != 'A') return win32::ERROR_INVALID_DRIVE;
    if (error) return error;
    *mount_point = root;
    return 0;
  }

  std::string root;
  win32::DWORD error = 0;  // answered for A: instead of the root when set
  int queries = 0;
};

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testing_support::TempDir>();
    drive_ = dir_->path() / "floppy";
    fs::create_directory(drive_);
    channel_.root = drive_.string();
    win32::forget_drive_mappings();
    win32::set_device_channel(&channel_);
  }
  void TearDown() override {
    win32::set_device_channel(nullptr);
    win32::forget_drive_mappings();
    dir_.reset();
  }

  // A drive without its mount: the host answers the error for A:.
  void unmount(win32::DWORD error) {
    channel_.error = error;
    win32::forget_drive_mappings();
  }

  fs::path here() const { return dir_->path(); }

  static void set_attr(const fs::path& p, const std::string& value) {
    ASSERT_EQ(setxattr(p.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0) << p;
  }
  static std::string get_attr(const fs::path& p) {
    char buf[64];
    ssize_t n = getxattr(p.c_str(), "user.DOSATTRIB", buf, sizeof buf);
    return n < 0 ? std::string("(none)") : std::string(buf, static_cast<std::size_t>(n));
  }

  std::unique_ptr<testing_support::TempDir> dir_;
  fs::path drive_;
  DriveChannel channel_;
};

// The input/output code of the run-time error a call raises, 0 when it raises none.
template <typename F>
int io_code_of(F&& f) {
  try {
    f();
  } catch (const rtl::RuntimeError& e) {
    return e.io_code() ? e.io_code() : -1;
  }
  return 0;
}

template <typename F>
std::string error_text_of(F&& f) {
  try {
    f();
  } catch (const rtl::RuntimeError& e) {
    return e.what();
  }
  return "";
}

}  // namespace win32_test
