// The two contents the kill-loop test's saves alternate between, shared by the saving program and
// the test that checks every file it leaves.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/core/file_routines.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/date_time.h"

namespace saves {

// A fixed clock (the key file holds the time of its save) and a cheap hash cost.
inline void use_test_settings() {
  rtl::set_clock([] { return rtl::encode_date_time(2026, 12, 21, 14, 5, 9); });
  stored_form_cost() = {8, 1};
}

inline std::string home_of(bool second) { return second ? "TWO" : "ONE"; }

// qq, key_o, key_c of key set one or two (the key file's content only: not keys to encrypt with).
inline std::array<std::int64_t, 3> key_set(bool second) {
  if (second) return {4294049777, 65537, 1234567};
  return {3233, 17, 2753};
}

inline void use_key_set(bool second) {
  const auto k = key_set(second);
  globals::qq = k[0];
  globals::key_o = k[1];
  globals::key_c = k[2];
}

}  // namespace saves
