#include "acsifs/device/guard_view.h"

#include <cstring>

#include "common/ctl_codes.h"

namespace acs::ifs {

namespace {

constexpr std::size_t kMaxFolders = 30;     // the driver's list holds at most this many
constexpr std::size_t kProgramRoom = 264;   // the driver's program field, with its zero byte
constexpr std::size_t kShownNameRoom = 8;   // a program's name as the driver reads it

void upper_in_place(std::string& s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// The text at the start of the input up to its zero byte, when the zero lies within `room` bytes.
bool input_text(const void* input, std::size_t size, std::size_t room, std::string& out) {
  if (input == nullptr || size == 0) return false;
  const auto* in = static_cast<const char*>(input);
  const void* zero = std::memchr(in, 0, size < room ? size : room);
  if (zero == nullptr) return false;
  out.assign(in, static_cast<const char*>(zero));
  return true;
}

// Does the driver let a call on this path text through in list mode? The folder itself or
// anything below it, never a sibling whose name merely begins the same.
bool under_folder(std::string_view rest, std::string_view folder) {
  if (rest.substr(0, folder.size()) != folder) return false;
  return rest.size() == folder.size() || rest[folder.size()] == '\\' || folder.empty() ||
         folder.back() == '\\';
}

// Is the entry a folder on the way to the granted folder: does the folder's path begin with the
// entry's path and a backslash?
bool on_the_way_to(std::string_view rest, std::string_view folder) {
  return folder.size() > rest.size() && folder.substr(0, rest.size()) == rest && folder[rest.size()] == '\\';
}

}  // namespace

GuardView::GuardView() : state_(new State) {}

GuardView::~GuardView() { delete state_.load(); }

void GuardView::publish(State next) {
  current_ = std::move(next);
  const char drive = current_.loaded && current_.mode != Mode::open ? current_.drive : 0;
  const State* old = state_.exchange(new State(current_));
  guarded_drive_.store(drive, std::memory_order_release);
  readers_.wait_for_readers();
  delete old;
}

void GuardView::loaded() {
  std::lock_guard g(mu_);
  State s;
  s.loaded = true;
  publish(std::move(s));
}

void GuardView::unloaded() {
  std::lock_guard g(mu_);
  publish(State{});
}

void GuardView::accepted(std::uint32_t code, const void* input, std::size_t input_size) {
  std::lock_guard g(mu_);
  if (!current_.loaded) return;
  State s = current_;
  const auto* in = static_cast<const unsigned char*>(input);
  std::string text;
  switch (code) {
    case GUARD_OPEN_ALL: s.mode = Mode::open; break;
    case GUARD_LOCK_ALL: s.mode = Mode::locked; break;
    case GUARD_SET_DRIVE:
      if (in == nullptr || input_size < 1) return;
      s.drive = static_cast<char>(in[0] >= 'a' && in[0] <= 'z' ? in[0] - 'a' + 'A' : in[0]);
      break;
    case GUARD_ALLOW_PATH:
      if (!input_text(input, input_size, input_size, text)) return;
      s.mode = Mode::list;
      upper_in_place(text);
      if (s.folders.size() < kMaxFolders) s.folders.push_back(std::move(text));
      break;
    case GUARD_CLEAR_PATHS: s.folders.clear(); break;
    case GUARD_SET_PROGRAM:
      if (!input_text(input, input_size, kProgramRoom, text)) return;
      upper_in_place(text);
      s.program = std::move(text);
      break;
    default: return;  // the logging codes change nothing here
  }
  publish(std::move(s));
}

LookupVerdict GuardView::lookup(std::string_view path) const {
  const char drive = guarded_drive_.load(std::memory_order_acquire);
  if (drive == 0 || path.empty() || path[0] != drive) return LookupVerdict::pass;
  gate_pass pass(readers_);
  const State& s = *state_.load();
  if (!s.loaded || s.mode == Mode::open || path[0] != s.drive) return LookupVerdict::pass;
  if (s.mode == Mode::locked || path.size() < 3 || path[1] != ':' || path[2] != '\\')
    return LookupVerdict::own_program_only;
  const std::string_view rest = path.substr(3);
  for (const std::string& f : s.folders)
    if (under_folder(rest, f) || on_the_way_to(rest, f)) return LookupVerdict::pass;
  return LookupVerdict::own_program_only;
}

bool GuardView::is_own_program(std::string_view name) const {
  // The driver reads "???" for a program whose name it cannot read or that does not begin with a
  // letter from A to y, and at most 8 characters of any other.
  std::string shown;
  const auto first = name.empty() ? 0 : static_cast<unsigned char>(name[0]);
  if (first < 0x41 || first >= 0x7A)
    shown = "???";
  else
    shown = std::string(name.substr(0, kShownNameRoom));
  upper_in_place(shown);
  gate_pass pass(readers_);
  const State& s = *state_.load();
  return !s.program.empty() && s.program.size() <= kShownNameRoom && s.program == shown;
}

GuardView& guard_view() {
  // Never destroyed: a worker may still read it while the process ends.
  static GuardView* view = new GuardView;
  return *view;
}

}  // namespace acs::ifs
