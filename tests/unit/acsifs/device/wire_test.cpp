// The device channel's wire format and the host's checks of peers and control inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acsifs/device/device_host.h"
#include "common/ctl_codes.h"
#include "common/device_wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes body_of(const Bytes& frame) {
  EXPECT_GE(frame.size(), 4u);
  EXPECT_EQ(devwire::get_u32(frame.data()), frame.size() - 4);
  return Bytes(frame.begin() + 4, frame.end());
}

Bytes le(std::initializer_list<std::uint32_t> words, std::string_view tail = {}) {
  Bytes b;
  for (auto w : words) devwire::put_u32(b, w);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(DeviceWire, RequestsHaveTheDocumentedBytes) {
  // open: op 1, the flags, the name; all integers little-endian behind a length.
  Bytes open = devwire::open_request(0x04000000, "acsentry.vxd");
  Bytes expect = {20, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4};
  std::string name = "acsentry.vxd";
  expect.insert(expect.end(), name.begin(), name.end());
  EXPECT_EQ(open, expect);

  std::uint8_t in[] = {'A'};
  Bytes control = devwire::control_request(0x83000050, 0, in);
  EXPECT_EQ(control, (Bytes{13, 0, 0, 0, 2, 0, 0, 0, 0x50, 0, 0, 0x83, 0, 0, 0, 0, 'A'}));

  EXPECT_EQ(devwire::drive_request('A'), (Bytes{5, 0, 0, 0, 3, 0, 0, 0, 'A'}));

  EXPECT_EQ(devwire::close_request(), (Bytes{4, 0, 0, 0, 4, 0, 0, 0}));
}

TEST(DeviceWire, ParsesEveryRequestShape) {
  auto open = devwire::parse_request(body_of(devwire::open_request(7, "x.vxd")));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->op, devwire::kOpOpen);
  EXPECT_EQ(open->flags, 7u);
  EXPECT_EQ(open->name, "x.vxd");

  std::uint8_t in[] = {1, 2, 3};
  auto control = devwire::parse_request(body_of(devwire::control_request(0x8300000B, 0x3FFF7, in)));
  ASSERT_TRUE(control);
  EXPECT_EQ(control->code, 0x8300000Bu);
  EXPECT_EQ(control->output_size, 0x3FFF7u);
  EXPECT_EQ(control->input, (Bytes{1, 2, 3}));

  auto drive = devwire::parse_request(body_of(devwire::drive_request('a')));
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->letter, 'a');

  auto close = devwire::parse_request(body_of(devwire::close_request()));
  ASSERT_TRUE(close);
  EXPECT_EQ(close->op, devwire::kOpClose);
}

TEST(DeviceWire, RefusesMalformedBodies) {
  struct Case {
    const char* what;
    Bytes body;
  } cases[] = {
      {"empty", {}},
      {"short op", {1, 0, 0}},
      {"unknown op", le({9, 0, 0})},
      {"open without flags", le({1})},
      {"open without a name", le({1, 0})},
      {"open with an overlong name", le({1, 0}, std::string(256, 'x'))},
      {"control without code and size", le({2, 0x83000048})},
      {"drive query without a letter", le({3})},
      {"drive query with two letters", le({3}, "AB")},
      {"close with bytes after its op", le({4}, "x")},
  };
  for (const auto& c : cases) EXPECT_FALSE(devwire::parse_request(c.body)) << c.what;
}

TEST(DeviceWire, ControlAnswerMustAgreeWithItsLengthAndTheBuffer) {
  std::uint8_t out[] = {9, 8, 7};
  auto ok = devwire::parse_control_answer(body_of(devwire::control_answer(0, out)), 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->output, (Bytes{9, 8, 7}));
  // More bytes than the caller's buffer holds.
  EXPECT_FALSE(devwire::parse_control_answer(body_of(devwire::control_answer(0, out)), 2));
  // A count that disagrees with the bytes that follow.
  EXPECT_FALSE(devwire::parse_control_answer(le({0, 5}, "ab"), 100));
  EXPECT_FALSE(devwire::parse_control_answer(le({0}), 100));

  EXPECT_EQ(devwire::parse_open_answer(body_of(devwire::open_answer(5))), 5u);
  EXPECT_FALSE(devwire::parse_open_answer(le({0, 0})));
  auto drive = devwire::parse_drive_answer(body_of(devwire::drive_answer(0, "/media/A")));
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->mount_point, "/media/A");
  EXPECT_FALSE(devwire::parse_drive_answer(le({0}, std::string("/a\0b", 4))));
}

TEST(DeviceHostChecks, ControlInputsMustHoldWhatTheDriverReads) {
  std::string path = "USERS\\IVANOV";
  Bytes with_zero(path.begin(), path.end());
  with_zero.push_back(0);
  Bytes without_zero(path.begin(), path.end());
  Bytes filter(acs::FILTER_BLOCK_SIZE, 0);
  Bytes short_filter(acs::FILTER_BLOCK_SIZE - 1, 0);
  const std::uint32_t bad = acs::winerror::ERROR_INVALID_PARAMETER;
  struct Case {
    std::uint32_t code;
    Bytes input;
    std::uint32_t expect;
  } cases[] = {
      {acs::LOG_SET_FILTER, filter, 0},
      {acs::LOG_SET_FILTER, short_filter, bad},
      {acs::LOG_SET_FILTER, {}, bad},
      {acs::LOG_SET_TIMING, {0}, 0},
      {acs::LOG_SET_TIMING, {}, bad},
      {acs::GUARD_SET_DRIVE, {'A'}, 0},
      {acs::GUARD_SET_DRIVE, {}, bad},
      {acs::GUARD_ALLOW_PATH, with_zero, 0},
      {acs::GUARD_ALLOW_PATH, {0}, 0},
      {acs::GUARD_ALLOW_PATH, without_zero, bad},
      {acs::GUARD_ALLOW_PATH, {}, bad},
      {acs::GUARD_SET_PROGRAM, with_zero, 0},
      {acs::GUARD_SET_PROGRAM, without_zero, bad},
      // Codes that read no input take any.
      {acs::GUARD_LOCK_ALL, {}, 0},
      {acs::GUARD_OPEN_ALL, {1, 2, 3}, 0},
      {acs::LOG_READ, {}, 0},
      {0x83000099u, {}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(devhost::check_control_input(c.code, c.input), c.expect)
        << std::hex << c.code << " with " << std::dec << c.input.size() << " bytes";
}

TEST(DeviceHostChecks, OnlyRootTheOwnerAndTheGroupGetIn) {
  devhost::AccessPolicy with_group{1000, 50};
  devhost::AccessPolicy no_group{1000, std::nullopt};
  struct Case {
    const char* what;
    devhost::Peer peer;
    bool with_group;
    bool no_group;
  } cases[] = {
      {"root", {1, 0, 0, {}}, true, true},
      {"the owner", {1, 1000, 1000, {}}, true, true},
      {"primary group", {1, 2000, 50, {}}, true, false},
      {"supplementary group", {1, 2000, 100, {7, 50}}, true, false},
      {"a stranger", {1, 2000, 100, {7, 8}}, false, false},
      {"a stranger in the owner's group number", {1, 2000, 1000, {}}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(devhost::peer_allowed(c.peer, with_group), c.with_group) << c.what;
    EXPECT_EQ(devhost::peer_allowed(c.peer, no_group), c.no_group) << c.what;
  }
}

TEST(DeviceHostChecks, GroupSettingByNameOrNumber) {
  std::string error;
  EXPECT_EQ(devhost::resolve_group("0", &error), 0u);
  EXPECT_EQ(devhost::resolve_group("root", &error), 0u);
  EXPECT_EQ(devhost::resolve_group("1234", &error), 1234u);
  EXPECT_FALSE(devhost::resolve_group("no-such-group-here", &error));
  EXPECT_NE(error.find("no-such-group-here"), std::string::npos);
  EXPECT_FALSE(devhost::resolve_group("", &error));
  EXPECT_FALSE(devhost::resolve_group("99999999999", &error));
}

}  // namespace
