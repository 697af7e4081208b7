// acsmon: reads the guard driver's activity log and prints each record as it comes.
//
// It opens the driver's device path through the host's control socket (loading the driver when no
// other program holds it), sets the logging filters and the timing mode from its options, starts
// logging and drains the log with LOG_READ until it is interrupted (SIGINT, SIGTERM or SIGHUP) or
// the reader of its output goes away (a closed pipe); then it drains once more when it still can
// write, stops logging and closes its handle.
//
// Each record is printed on one line: the sequence number, the time field, then the record's own
// tab-separated fields (program, call, path, details, result), all separated by tabs, in UTF-8; or,
// with --json, as one JSON object a line. The time field is, in ticks mode, the real-time timer
// ticks the call took (1.193182 MHz, 0.838 us a tick; the 32-bit field wraps after about an hour),
// or in clock mode the date and time the call began.
//
// The driver keeps one log, one set of filters and one timing mode for every program that reads
// it: two readers take records from each other, the later one's options apply to both, and the
// first to stop stops the log for the other. acsmon says so when it starts.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ctl_codes.h"
#include "platform/rtl/codepage.h"
#include "platform/win32/device.h"
#include "tools/acsmon/log_records.h"
#include "tools/command_line.h"

namespace {

volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t hung_up = 0;
// Whether standard output was a terminal at start. A terminal that hangs up answers writes with EIO
// and signals SIGHUP, in either order, so EIO on it means the reader has gone even when the signal
// is still on its way.
bool output_is_terminal = false;

void on_signal(int sig) {
  interrupted = 1;
  if (sig == SIGHUP) hung_up = 1;
}

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

constexpr char kProgram[] = "acsmon";

void usage(FILE* out) {
  std::fputs(
      "Usage: acsmon [options]\n"
      "Prints the guard driver's activity log, one record a line, until interrupted.\n"
      "\n"
      "Each line: sequence, time, program, call, path, details, result, separated by\n"
      "tabs; a control character inside a field (a tab in a program's name) is shown\n"
      "as \\xNN. With --json, each line is one JSON object with the members sequence,\n"
      "time, program, call, path, details and result: strings but for the sequence\n"
      "and, in ticks mode, the time, which are numbers (in clock mode the time is a\n"
      "\"YYYY-MM-DD HH:MM:SS\" string).\n"
      "\n"
      "The log is shared: the driver keeps one log, one set of filters and one timing\n"
      "mode for all its readers. Two acsmon at once take records from each other (each\n"
      "record reaches one of them), the later one's filters, time mode and --clear\n"
      "apply to both, and the first to end stops the log for the other.\n"
      "\n"
      "The log lives in the driver, and the driver only while some program holds it\n"
      "open (acsmon holds it while it runs): when its last holder closes while the\n"
      "drive is open, the driver is unloaded and its log, filters and state are gone;\n"
      "while the drive is locked or in list mode the host keeps it loaded with its\n"
      "state, so the guard fails closed.\n"
      "\n"
      "Filters (each may be given several times):\n"
      "  -p, --program PATTERN   record calls of programs matching PATTERN (default *)\n"
      "  -P, --not-program PATTERN\n"
      "                          never record calls of programs matching PATTERN\n"
      "  -f, --path PATTERN      record calls on paths matching PATTERN, e.g.\n"
      "                          A:\\USERS\\* (default *)\n"
      "  -F, --not-path PATTERN  never record calls on paths matching PATTERN\n"
      "  -r, --reads             record reads as well\n"
      "  -w, --writes            record writes as well\n"
      "In a PATTERN, * stands for any run of characters, and the letters a to z match\n"
      "without regard to case.\n"
      "\n"
      "Options:\n"
      "  -t, --time ticks|clock  the time field: how long each call took in timer\n"
      "                          ticks (0.838 us each, 1.193182 MHz; the default), or\n"
      "                          the date and time of the call\n"
      "  -j, --json              one JSON object a line instead of tab-separated\n"
      "                          fields\n"
      "  -c, --clear             throw away what the log holds before starting\n"
      "  -i, --interval MS       how often the log is read when it was empty (1 to\n"
      "                          60000, default 200)\n"
      "  -s, --socket PATH       the host's control socket (default:\n"
      "                          $ACS_DEVICE_SOCKET, else /run/acsifs.sock)\n"
      "  -h, --help              this text\n"
      "  -V, --version           the version\n"
      "\n"
      "Exit status:\n"
      "  0  after an interrupt, a hangup (SIGHUP) or when the reader of the output has\n"
      "     gone (a closed pipe, as with acsmon | head)\n"
      "  1  when the host or the driver cannot be reached or fails, or the output\n"
      "     cannot be written\n"
      "  2  when the command line is wrong\n",
      out);
}

struct Options {
  std::vector<std::string> program_include, program_exclude, path_include, path_exclude;
  bool reads = false;
  bool writes = false;
  bool clock_time = false;
  bool clear = false;
  bool json = false;
  long interval_ms = 200;
};

const char* error_text(win32::DWORD e) {
  switch (e) {
    case win32::ERROR_FILE_NOT_FOUND: return "no host or no driver answers";
    case win32::ERROR_ACCESS_DENIED: return "the host does not let this user in";
    case win32::ERROR_INVALID_FUNCTION: return "the driver refused the call";
    case win32::ERROR_INVALID_PARAMETER: return "the host refused the input";
    default: return "the device channel failed";
  }
}

bool control(win32::HANDLE h, std::uint32_t code, const void* in, std::size_t in_size, const char* what) {
  win32::DWORD returned = 0;
  if (win32::DeviceIoControl(h, code, in, static_cast<win32::DWORD>(in_size), nullptr, 0, &returned, nullptr))
    return true;
  win32::DWORD e = win32::GetLastError();
  std::fprintf(stderr, "acsmon: %s: %s (error %u)\n", what, error_text(e), e);
  return false;
}

// Writes all of `text` to standard output; 0, or the errno of the failure.
int write_out(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

enum class Drained { ok, read_failed, output_gone, output_failed };

// Reads pages until the log is empty and prints their records.
Drained drain(win32::HANDLE h, std::vector<std::uint8_t>& page, const Options& o, bool* got_any) {
  *got_any = false;
  for (;;) {
    win32::DWORD returned = 0;
    if (!win32::DeviceIoControl(h, acs::LOG_READ, nullptr, 0, page.data(),
                                static_cast<win32::DWORD>(page.size()), &returned, nullptr)) {
      win32::DWORD e = win32::GetLastError();
      std::fprintf(stderr, "acsmon: reading the log: %s (error %u)\n", error_text(e), e);
      return Drained::read_failed;
    }
    if (returned == 0) return Drained::ok;
    *got_any = true;
    std::string bad, text;
    acsmon::walk_page(
        std::span<const std::uint8_t>(page.data(), returned),
        [&](const acsmon::Record& r) {
          text +=
              o.json ? acsmon::format_record_json(r, o.clock_time) : acsmon::format_record(r, o.clock_time);
          text += '\n';
        },
        &bad);
    if (int e = write_out(text)) {
      // A closed pipe, or the terminal that hung up: nobody reads any more.
      if (e == EPIPE || (e == EIO && (hung_up || output_is_terminal))) return Drained::output_gone;
      std::fprintf(stderr, "acsmon: writing the output: %s\n", std::strerror(e));
      return Drained::output_failed;
    }
    if (!bad.empty()) std::fprintf(stderr, "acsmon: %s\n", bad.c_str());
  }
}

// Waits up to ms milliseconds (0: only looks), ended early by a signal or by the output going away;
// true when the output has gone (the reading end of a pipe closed). The ending signals are blocked
// everywhere else and taken here, so none is lost between the check of `interrupted` and the wait.
bool wait_a_while(long ms, const sigset_t& unblocked) {
  pollfd out{STDOUT_FILENO, 0, 0};  // asks for nothing: only errors and hang-ups are reported
  const timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  if (ppoll(&out, 1, &ts, &unblocked) > 0 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  output_is_terminal = isatty(STDOUT_FILENO) == 1;
  Options o;
  static const option long_options[] = {
      {"program", required_argument, nullptr, 'p'},
      {"not-program", required_argument, nullptr, 'P'},
      {"path", required_argument, nullptr, 'f'},
      {"not-path", required_argument, nullptr, 'F'},
      {"reads", no_argument, nullptr, 'r'},
      {"writes", no_argument, nullptr, 'w'},
      {"time", required_argument, nullptr, 't'},
      {"clear", no_argument, nullptr, 'c'},
      {"interval", required_argument, nullptr, 'i'},
      {"socket", required_argument, nullptr, 's'},
      {"json", no_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // getopt names the program by argv[0] in what it says of a wrong option: the bare name, as the
  // help line gives it.
  argv[0] = const_cast<char*>(kProgram);
  int c;
  while ((c = getopt_long(argc, argv, "p:P:f:F:rwt:jci:s:hV", long_options, nullptr)) != -1) {
    switch (c) {
      case 'p': o.program_include.emplace_back(optarg); break;
      case 'P': o.program_exclude.emplace_back(optarg); break;
      case 'f': o.path_include.emplace_back(optarg); break;
      case 'F': o.path_exclude.emplace_back(optarg); break;
      case 'r': o.reads = true; break;
      case 'w': o.writes = true; break;
      case 't':
        if (std::strcmp(optarg, "ticks") == 0) {
          o.clock_time = false;
        } else if (std::strcmp(optarg, "clock") == 0) {
          o.clock_time = true;
        } else {
          return acs::cli::usage_error(kProgram, std::string("--time takes ticks or clock, not ") + optarg);
        }
        break;
      case 'j': o.json = true; break;
      case 'c': o.clear = true; break;
      case 'i': {
        char* end = nullptr;
        errno = 0;
        o.interval_ms = std::strtol(optarg, &end, 10);
        if (errno || !end || *end || o.interval_ms < 1 || o.interval_ms > 60000) {
          return acs::cli::usage_error(kProgram,
                                       std::string("--interval takes 1 to 60000 milliseconds, not ") + optarg);
        }
        break;
      }
      case 's': setenv("ACS_DEVICE_SOCKET", optarg, 1); break;
      case 'h': usage(stdout); return kExitOk;
      case 'V': std::fputs(acs::cli::version_text(kProgram).c_str(), stdout); return kExitOk;
      default: return acs::cli::usage_error_after_getopt(kProgram);
    }
  }
  if (optind < argc) {
    return acs::cli::usage_error(kProgram, std::string("unexpected argument ") + argv[optind] +
                                               " (acsmon takes only options)");
  }
  if (o.program_include.empty()) o.program_include.emplace_back("*");
  if (o.path_include.empty()) o.path_include.emplace_back("*");

  std::vector<std::uint8_t> block;
  std::string error;
  if (!acsmon::build_filter_block(o.program_include, o.program_exclude, o.path_include, o.path_exclude,
                                  o.reads, o.writes, &block, &error)) {
    return acs::cli::usage_error(kProgram, error);
  }

  // The signals that end acsmon are taken only while it waits (see wait_a_while). A write to a
  // pipe whose reader has gone answers EPIPE instead of killing acsmon, so it still stops the log.
  sigset_t ending, unblocked;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
  sigprocmask(SIG_BLOCK, &ending, &unblocked);
  sigdelset(&unblocked, SIGINT);
  sigdelset(&unblocked, SIGTERM);
  sigdelset(&unblocked, SIGHUP);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  win32::HANDLE h =
      win32::CreateFile("\\\\.\\acsentry.vxd", 0, 0, nullptr, 0, win32::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == win32::INVALID_HANDLE_VALUE) {
    win32::DWORD e = win32::GetLastError();
    std::fprintf(stderr, "acsmon: cannot open the driver through %s: %s (error %u)\n",
                 win32::device_socket_path().c_str(), error_text(e), e);
    return kExitFailure;
  }
  std::uint8_t timing = o.clock_time ? 0 : 1;
  bool ok = control(h, acs::LOG_SET_FILTER, block.data(), block.size(), "setting the filters") &&
            control(h, acs::LOG_SET_TIMING, &timing, 1, "setting the timing mode") &&
            (!o.clear || control(h, acs::LOG_CLEAR, nullptr, 0, "clearing the log")) &&
            control(h, acs::LOG_START, nullptr, 0, "starting the log");
  if (!ok) {
    win32::CloseHandle(h);
    return kExitFailure;
  }
  std::fprintf(stderr,
               "acsmon: the driver's log is shared: a second reader takes records from this one,\n"
               "acsmon: its filters and time mode apply to both, and the first to end stops the log.\n"
               "acsmon: logging; interrupt to stop\n");

  std::vector<std::uint8_t> page(acs::LOG_READ_MIN_OUTPUT + 9);
  int status = kExitOk;
  Drained last = Drained::ok;
  while (!interrupted) {
    bool got = false;
    last = drain(h, page, o, &got);
    if (last != Drained::ok) break;
    // After records, only a look at the signals and the output; else a wait for more.
    if (wait_a_while(got ? 0 : o.interval_ms, unblocked)) {
      last = Drained::output_gone;
      break;
    }
  }
  // Once more, for what came meanwhile, unless the output is gone: those records then stay in the
  // log for its next reader.
  if (last == Drained::ok) {
    bool got = false;
    last = drain(h, page, o, &got);
  }
  if (last == Drained::read_failed || last == Drained::output_failed) status = kExitFailure;
  if (!control(h, acs::LOG_STOP, nullptr, 0, "stopping the log")) status = kExitFailure;
  win32::CloseHandle(h);
  return status;
}
