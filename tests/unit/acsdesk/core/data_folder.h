// A fresh working folder with the keys, stats and users folders, a fixed clock, the default
// regional settings and a cheap hash cost, for the account, key and event tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "acsdesk/core/file_routines.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/error.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// "Иванов" and "Петров" in Windows-1251.
inline const std::string kIvanovAnsi = "\xC8\xE2\xE0\xED\xEE\xE2";
inline const std::string kPetrovAnsi = "\xCF\xE5\xF2\xF0\xEE\xE2";

// 21.12.2026 14:05:09
inline rtl::TDateTime fixed_now() { return rtl::encode_date_time(2026, 12, 21, 14, 5, 9); }

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory("keys");
    std::filesystem::create_directory("stats");
    std::filesystem::create_directory("users");
    saved_settings_ = rtl::format_settings();
    saved_cost_ = stored_form_cost();
    stored_form_cost() = {8, 1};
    now_ = fixed_now();
    rtl::set_clock([this] { return now_; });
    globals::user_list.clear();
  }
  void TearDown() override {
    rtl::set_clock(nullptr);
    rtl::format_settings() = saved_settings_;
    stored_form_cost() = saved_cost_;
    globals::user_list.clear();
  }

  TempDir dir_;
  rtl::TDateTime now_ = 0;
  rtl::FormatSettings saved_settings_;
  hash_cost saved_cost_;
};

// The text and code of the run-time error raised by `f`.
inline std::pair<std::string, int> error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const rtl::RuntimeError& e) {
    return {e.what(), e.io_code()};
  }
  return {"no error", -1};
}

inline std::pair<std::string, int> io_error(const char* text, int code) { return {text, code}; }
inline std::pair<std::string, int> error(const std::string& text) { return {text, 0}; }

}  // namespace testing_support
