// What acsmon sends and reads: the filter block of LOG_SET_FILTER, and the activity records of a
// page handed out by LOG_READ.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace acsmon {

// The 1,026-byte filter block: four pattern texts of 256 bytes (programs to include, to exclude,
// paths to include, to exclude), each the patterns joined by ";" and ended by a zero byte, then the
// read and write switches. Patterns are given in UTF-8 and sent in the ANSI code page with the
// letters a to z upper-cased, since the driver compares names and paths upper-cased and patterns as
// sent. A pattern that is empty or holds ";" is refused, as is a list of more than 64 patterns or one
// whose text does not fit in 255 bytes; false with the reason.
bool build_filter_block(const std::vector<std::string>& program_include,
                        const std::vector<std::string>& program_exclude,
                        const std::vector<std::string>& path_include,
                        const std::vector<std::string>& path_exclude, bool reads, bool writes,
                        std::vector<std::uint8_t>* block, std::string* error);

struct Record {
  std::uint32_t sequence = 0;
  std::uint32_t time = 0;
  std::string_view text;  // ANSI code page, without the zero byte
};

// Walks the records of one page: 12 bytes (sequence, time, a zero word) and a zero-terminated text
// each, one after another up to the end. A page whose last record runs past its end is cut there,
// with the reason in *error.
void walk_page(std::span<const std::uint8_t> page, const std::function<void(const Record&)>& visit,
               std::string* error);

// The fields of a record's text: program, call, path, details, result. Of these only the program
// name can hold a tab (it is the caller's file name; paths, details and results never do), so the
// last four tabs of a text end the fields; a text with fewer (cut at the record's room) is split at
// every tab, and the fields it lacks are empty. `count` is the number of fields the text had.
struct Fields {
  std::string_view program, call, path, details, result;
  int count = 0;
};
Fields split_fields(std::string_view text);

// One output line, without its newline: sequence, time and the text's fields, separated by tabs, in
// UTF-8. The time is the tick count as a number (real-time timer ticks of 0.838 us), or with
// clock_time the packed DOS date and time as "YYYY-MM-DD HH:MM:SS". Control characters inside a
// field, the tab included (a program's name may hold a tab, a newline or an escape sequence), are
// shown as \xNN, so one record is always one line with its fields in their columns, and never
// drives the terminal.
std::string format_record(const Record& record, bool clock_time);

// The same record as one JSON object on one line: {"sequence":N,"time":T,"program":"...",
// "call":"...","path":"...","details":"...","result":"..."}, T a number of ticks or, with
// clock_time, the date and time as a string. Every text is a JSON string in UTF-8 with its quotes,
// backslashes and control characters escaped.
std::string format_record_json(const Record& record, bool clock_time);

}  // namespace acsmon
