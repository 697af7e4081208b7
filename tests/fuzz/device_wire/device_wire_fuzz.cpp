// Feeds arbitrary bytes to both ends of the device channel.
//
// The host's end: the bytes arrive on a socket as a client would send them; the host reads them
// frame by frame with its own read_frame and parses each body as a request. The client's end: the
// same bytes, taken as an answer body, go through the parsers of the open, control and drive answers.
//
// Whatever parses must be built again, byte for byte, by the encoder of its shape: no two different
// messages mean the same, and nothing is read beyond the body (ASan watches every read). A frame over
// the cap ends the reading without allocating its length; a malformed body is refused, never a crash.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "acsifs/device/device_host.h"
#include "common/device_wire.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The body of a frame built by an encoder (the encoders answer whole frames).
std::vector<std::uint8_t> body_of(const std::vector<std::uint8_t>& frame) {
  check(frame.size() >= 4, "a frame has its length");
  check(devwire::get_u32(frame.data()) == frame.size() - 4, "a frame's length is its body's");
  return {frame.begin() + 4, frame.end()};
}

void check_request(std::span<const std::uint8_t> body) {
  const auto request = devwire::parse_request(body);
  if (!request) return;
  const std::vector<std::uint8_t> original(body.begin(), body.end());
  switch (request->op) {
    case devwire::kOpOpen:
      check(!request->name.empty() && request->name.size() <= devwire::kMaxDeviceName, "device name length");
      check(body_of(devwire::open_request(request->flags, request->name)) == original,
            "open request round trip");
      break;
    case devwire::kOpControl:
      check(
          body_of(devwire::control_request(request->code, request->output_size, request->input)) == original,
          "control request round trip");
      // The host's input check answers for any input, and a refusal is an error code.
      devhost::check_control_input(request->code, request->input);
      break;
    case devwire::kOpDriveQuery:
      check(body_of(devwire::drive_request(request->letter)) == original, "drive request round trip");
      break;
    case devwire::kOpClose: check(body_of(devwire::close_request()) == original, "close request round trip"); break;
    default: check(false, "only the four known operations parse");
  }
}

void check_answers(std::span<const std::uint8_t> body) {
  const std::vector<std::uint8_t> original(body.begin(), body.end());
  if (const auto open = devwire::parse_open_answer(body)) {
    check(body_of(devwire::open_answer(*open)) == original, "open answer round trip");
  }
  // The output size the caller asked for: one that fits the answer and one that is a byte short.
  const std::uint32_t returned = body.size() >= 8 ? devwire::get_u32(body.data() + 4) : 0;
  for (std::uint32_t asked : {returned, returned == 0 ? 0u : returned - 1, devwire::kMaxOutput}) {
    if (const auto control = devwire::parse_control_answer(body, asked)) {
      check(control->output.size() <= asked, "no more output than asked for");
      check(body_of(devwire::control_answer(control->result, control->output)) == original,
            "control answer round trip");
    }
  }
  if (const auto drive = devwire::parse_drive_answer(body)) {
    check(drive->mount_point.find('\0') == std::string::npos, "a mount point holds no zero byte");
    check(body_of(devwire::drive_answer(drive->error, drive->mount_point)) == original,
          "drive answer round trip");
  }
}

// The host's reader on a socket the bytes were written to, then closed; every frame it reads whole
// is parsed as the host parses it.
void check_host_reader(const std::uint8_t* data, std::size_t size) {
  int pair[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socketpair");
  // The fuzzer's inputs are capped far below a socket's buffer, so the write never blocks.
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
    check(n > 0, "send to the socket pair");
    sent += static_cast<std::size_t>(n);
  }
  close(pair[1]);
  std::size_t consumed = 0;
  for (;;) {
    std::vector<std::uint8_t> body;
    const devhost::FrameStatus status = devhost::read_frame(pair[0], devwire::kMaxRequest, &body);
    if (status == devhost::FrameStatus::kClosed) {
      check(consumed == size, "a clean end comes only after the last whole frame");
      break;
    }
    if (status != devhost::FrameStatus::kOk) {
      if (status == devhost::FrameStatus::kTooLong) {
        check(size - consumed >= 4 && devwire::get_u32(data + consumed) > devwire::kMaxRequest,
              "only a length over the cap is too long");
      }
      break;
    }
    check(size - consumed >= 4 + body.size(), "a frame comes from the bytes sent");
    check(devwire::get_u32(data + consumed) == body.size(), "the frame is as long as its prefix says");
    check(std::equal(body.begin(), body.end(), data + consumed + 4), "the frame's body is the bytes sent");
    consumed += 4 + body.size();
    check_request(body);
  }
  close(pair[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const std::span<const std::uint8_t> bytes(data, size);
  check_request(bytes);
  check_answers(bytes);
  check_host_reader(data, size);
  return 0;
}
