// Account and key files of acsdesk: the user record, the user database users\users.lst with its
// question and answer files, the stored form of passwords and answers, the key store
// keys\keys.lst, the time-stamp file and the administrator's plain copies.
//
// Failures raise rtl::RuntimeError (input/output, conversion and list index errors); what was done
// before the failure stays done. Files rewritten whole are replaced atomically, so a failure never
// leaves a half-written file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/clock.h"
#include "platform/rtl/string_list.h"

// One account.
struct user {
  std::string username;
  std::string password;  // stored form
  std::string role;      // "administrator" or "user"
  std::string home_path;
  std::array<std::int32_t, 3> questions{};   // positions in question_texts
  std::array<std::string, 3> answers;        // stored form
  rtl::TDateTime last_login = 0.0;           // when the password was last set
  std::array<std::string, 2> allowed;        // further folders, "_" for none
  std::array<std::string, 2> allowed_files;  // files in the home folder, "_" for none
  std::array<std::string, 2> file1;          // rights on the first file: "r" or "_", "w" or "_"
  std::array<std::string, 2> file2;
  std::int32_t auth_fail_count = 0;  // failed challenges this run; never written to a file

  friend bool operator==(const user&, const user&) = default;
};

// The program's state that lives for the whole run is in one namespace, globals, each unit's
// part declared beside its operations: the accounts and questions here, the key set (encrypt.h),
// the last event's time (stats.h), the driver's handle (ip_system.h), and the windows' session
// state (the logged-in account, the running session, the held files, the challenge, the change
// watchers, the RSA window's messages).
namespace globals {

// All accounts, in file order, filled by load_users.
extern std::vector<user> user_list;
// The lines of users\questions and users\answers, replaced by every load_users.
extern rtl::StringList question_texts;
extern rtl::StringList answer_texts;

}  // namespace globals

// Splits one line into values: blanks (and CR, LF) before a value are skipped, a value ends at a
// separator, CR, LF or the end of the line, quoted stretches (' or ") do not end at separators and
// keep their quotes, and empty values are dropped.
rtl::StringList parse_fields(std::string_view line, std::string_view separators, std::string_view blanks);

// The reader's keyword deletion over one value list: position i starts at 0; an entry equal to the
// keyword is deleted; i goes up by one; repeat while i differs from the list's length. The entry that
// moves into position i after a deletion is not examined, so a user named like the keyword is kept.
// An empty list, or a keyword deleted as the last entry, raises the list index error.
rtl::StringList without_keywords(const rtl::StringList& list, std::string_view keyword);

// Fills user_list, question_texts and answer_texts from the three files. Records at positions that
// stay keep their auth_fail_count.
void load_users();

// Writes users[0 .. last_index] to users\users.lst, which must exist, replacing its content;
// passwords and answers are written in stored form. Every record is written as it stands: the
// value rule below is kept where a value enters (the add-user dialog, acsinit), so what a
// hand-made file held and load_users read is written back, and the logout that saves it succeeds.
void save_users(const std::vector<user>& users, int last_index);

// The rule of the user database's values, for what enters it: the message that refuses the
// record, or an empty text when every value would read back as it is written. Refused are an
// empty value, a separator of its line, a quote, a line break, a value of blanks, a character
// Windows-1251 cannot hold, a date-time text starting with "$", and the line's keyword, also
// after blanks, as a second or third value. Passwords and answers are judged in the form they are
// written in: a clear value becomes a hash text, which always passes.
std::string user_value_error(const user& u);

// The stored form of a password or answer: Argon2id of the value under a random 16-byte salt,
// written as "ARGONID" followed by the cost, salt and hash ("ARGONID.m19456.t2.<salt>.<hash>",
// lower-case hexadecimal). A value already in that form is returned unchanged.
std::string stored_form(std::string_view value);
// True when `typed` hashes to the stored hash under its salt and cost, or, for a stored value that
// is not in hash form (a file holding clear values), when it equals `typed` exactly.
bool matches_stored(std::string_view stored, std::string_view typed);
// True when the value is in stored (hash) form.
bool is_stored_form(std::string_view value);

// The cost of new stored forms: memory in KiB and passes. The default is the production cost
// (19 MiB, 2 passes); tests lower it to stay fast. Matching always uses the cost written in the
// stored value.
struct hash_cost {
  std::uint32_t memory_kib = 19 * 1024;
  std::uint32_t passes = 2;
};
hash_cost& stored_form_cost();

// The key store: writes key_o, key_c and qq with the current time (the file must exist), and
// reads key_o, key_c, qq and key_date back.
void save_keys();
void load_keys();
// What load_keys does with the lines of the key store (as the file reader gives them: UTF-8,
// without their line ends, empty past the end): the date, key_o, key_c and qq, each after its
// keyword, are read into key_date, key_o, key_c and qq. A line that does not hold its value
// raises the run-time error of the conversion (the globals already read keep their new values).
void parse_keys(const std::function<std::string()>& next_line);

// Creates or replaces the named file with the date-time text of now as its only line.
void write_time_stamp(std::string_view file_name);
// The date-time of the named file's first line.
rtl::TDateTime read_time_stamp(std::string_view file_name);

// Copies users\users.lst to users\users_admin.lst and stats\stats.log to stats\stats_admin.log,
// line for line.
void make_admin_copies();
