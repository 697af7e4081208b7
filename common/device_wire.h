// The wire format of the device channel between a client (acsdesk, acsmon, any program that opens a
// driver's device path) and the device host inside acsifs.
//
// One Unix stream connection is one open handle; the connection's end closes the handle. Every
// message, in both directions, is a 32-bit little-endian length N followed by N bytes. All integers
// are 32-bit little-endian.
//
//   open (client)       op 1, CreateFile flags, then the device file name (e.g. acsentry.vxd)
//   open answer         error code: 0 opened, 2 no such driver, 5 not allowed
//   control (client)    op 2, control code, output buffer size, then the input bytes
//   control answer      result (0 success, else the error code), bytes returned, the output bytes
//   drive query         op 3, the drive letter (one byte)
//   drive answer        error code, then the mount point of that drive
//   close (client)      op 4 alone: the handle is closed in order (CloseHandle); the host closes
//                       it and then ends the connection, which is all the answer there is
//
// A connection that ends without the close message (its process was killed or crashed) is a
// holder that vanished, which the host meets by locking the guard. A host that does not know the
// close message ends the connection at it, which closes the handle as well: a client that sends
// it works with every host.
//
// The error codes are the platform's error numbers (common/win_errors.h). Other programs speak this
// format too, so its messages never change shape; a new one may only be added. Header only: both the host (acsifs/device) and the client
// (platform/win32) use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/win_errors.h"

namespace devwire {

// Where the host serves the channel and where clients look for it, unless told otherwise (the
// host's --socket, the clients' ACS_DEVICE_SOCKET).
inline constexpr const char* kDefaultSocket = "/run/acsifs.sock";

constexpr std::uint32_t kOpOpen = 1;
constexpr std::uint32_t kOpControl = 2;
constexpr std::uint32_t kOpDriveQuery = 3;
constexpr std::uint32_t kOpClose = 4;

// The largest message either side accepts. A control input is at most a filter block (1,026 bytes);
// the largest answer carries one log page (below 0x3FFF7 bytes). Anything longer ends the connection.
constexpr std::uint32_t kMaxRequest = 64 * 1024;
constexpr std::uint32_t kMaxAnswer = 8 + 1024 * 1024;
// The largest output buffer the host allocates for one control call; a larger request is served
// with a buffer of this size, which still holds a whole log page.
constexpr std::uint32_t kMaxOutput = 1024 * 1024;
// The longest device file name an open may carry.
constexpr std::size_t kMaxDeviceName = 255;

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 24));
}

inline std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A whole frame: the length prefix and the body.
inline std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + body.size());
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- requests (client to host) ----

inline std::vector<std::uint8_t> open_request(std::uint32_t flags, std::string_view name) {
  std::vector<std::uint8_t> body;
  put_u32(body, kOpOpen);
  put_u32(body, flags);
  body.insert(body.end(), name.begin(), name.end());
  return frame(body);
}

inline std::vector<std::uint8_t> control_request(std::uint32_t code, std::uint32_t output_size,
                                                 std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> body;
  body.reserve(12 + input.size());
  put_u32(body, kOpControl);
  put_u32(body, code);
  put_u32(body, output_size);
  body.insert(body.end(), input.begin(), input.end());
  return frame(body);
}

inline std::vector<std::uint8_t> drive_request(char letter) {
  std::vector<std::uint8_t> body;
  put_u32(body, kOpDriveQuery);
  body.push_back(static_cast<std::uint8_t>(letter));
  return frame(body);
}

inline std::vector<std::uint8_t> close_request() {
  std::vector<std::uint8_t> body;
  put_u32(body, kOpClose);
  return frame(body);
}

// One request as the host reads it from a message body. A body that fits none of the shapes is
// malformed and ends the connection.
struct Request {
  std::uint32_t op = 0;
  std::uint32_t flags = 0;          // open
  std::string name;                 // open
  std::uint32_t code = 0;           // control
  std::uint32_t output_size = 0;    // control
  std::vector<std::uint8_t> input;  // control
  char letter = 0;                  // drive query
};

inline std::optional<Request> parse_request(std::span<const std::uint8_t> body) {
  if (body.size() < 4) return std::nullopt;
  Request r;
  r.op = get_u32(body.data());
  switch (r.op) {
    case kOpOpen: {
      if (body.size() < 8) return std::nullopt;
      r.flags = get_u32(body.data() + 4);
      std::size_t n = body.size() - 8;
      if (n == 0 || n > kMaxDeviceName) return std::nullopt;
      r.name.assign(reinterpret_cast<const char*>(body.data() + 8), n);
      return r;
    }
    case kOpControl: {
      if (body.size() < 12) return std::nullopt;
      r.code = get_u32(body.data() + 4);
      r.output_size = get_u32(body.data() + 8);
      r.input.assign(body.begin() + 12, body.end());
      return r;
    }
    case kOpDriveQuery: {
      if (body.size() != 5) return std::nullopt;
      r.letter = static_cast<char>(body[4]);
      return r;
    }
    case kOpClose: {
      if (body.size() != 4) return std::nullopt;
      return r;
    }
    default: return std::nullopt;
  }
}

// ---- answers (host to client) ----

inline std::vector<std::uint8_t> open_answer(std::uint32_t error) {
  std::vector<std::uint8_t> body;
  put_u32(body, error);
  return frame(body);
}

inline std::vector<std::uint8_t> control_answer(std::uint32_t result, std::span<const std::uint8_t> output) {
  std::vector<std::uint8_t> body;
  body.reserve(8 + output.size());
  put_u32(body, result);
  put_u32(body, static_cast<std::uint32_t>(output.size()));
  body.insert(body.end(), output.begin(), output.end());
  return frame(body);
}

inline std::vector<std::uint8_t> drive_answer(std::uint32_t error, std::string_view mount_point) {
  std::vector<std::uint8_t> body;
  put_u32(body, error);
  body.insert(body.end(), mount_point.begin(), mount_point.end());
  return frame(body);
}

struct ControlAnswer {
  std::uint32_t result = 0;
  std::vector<std::uint8_t> output;
};

// A control answer whose byte count disagrees with its length, or exceeds what the caller asked
// for, is malformed.
inline std::optional<ControlAnswer> parse_control_answer(std::span<const std::uint8_t> body,
                                                         std::uint32_t output_size) {
  if (body.size() < 8) return std::nullopt;
  ControlAnswer a;
  a.result = get_u32(body.data());
  std::uint32_t returned = get_u32(body.data() + 4);
  if (returned != body.size() - 8 || returned > output_size) return std::nullopt;
  a.output.assign(body.begin() + 8, body.end());
  return a;
}

inline std::optional<std::uint32_t> parse_open_answer(std::span<const std::uint8_t> body) {
  if (body.size() != 4) return std::nullopt;
  return get_u32(body.data());
}

struct DriveAnswer {
  std::uint32_t error = 0;
  std::string mount_point;
};

inline std::optional<DriveAnswer> parse_drive_answer(std::span<const std::uint8_t> body) {
  if (body.size() < 4) return std::nullopt;
  DriveAnswer a;
  a.error = get_u32(body.data());
  a.mount_point.assign(reinterpret_cast<const char*>(body.data() + 4), body.size() - 4);
  if (a.mount_point.find('\0') != std::string::npos) return std::nullopt;
  return a;
}

}  // namespace devwire
