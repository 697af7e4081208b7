// Saves one of acsdesk's files over and over until it is killed, for the kill-loop test:
//
//   save_loop users DATA-FOLDER          users\users.lst, each account's home folder "ONE" or "TWO"
//   save_loop keys DATA-FOLDER           keys\keys.lst, key set one or two
//   save_loop crypt DATA-FOLDER FILE     FILE encrypted and decrypted in place, in turn
//
// Each save alternates between two contents, starting from the one the file does not hold now, so
// every whole file is one of the two. It writes one byte to standard output once it is about to
// start saving. With --once it saves once and exits 0; any failure exits 1 with the message.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/core/file_routines.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/error.h"
#include "tests/integration/saves/save_sets.h"

namespace {

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: save_loop users|keys|crypt DATA-FOLDER [FILE] [--once]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const bool once = std::strcmp(argv[argc - 1], "--once") == 0;
  if (chdir(argv[2]) != 0) {
    std::perror(argv[2]);
    return 2;
  }
  saves::use_test_settings();
  try {
    bool second = false;
    std::string file, plain;
    if (mode == "users") {
      load_users();
      second = !globals::user_list.empty() && globals::user_list[0].home_path == saves::home_of(false);
    } else if (mode == "keys") {
      load_keys();
      second = globals::qq == saves::key_set(false)[0];
    } else if (mode == "crypt" && argc >= 4) {
      load_keys();
      file = argv[3];
      plain = bytes_of("plain.ref");
      second = bytes_of(file) == plain;  // plain now: encrypt next
    } else {
      std::fprintf(stderr, "save_loop: unknown mode %s\n", mode.c_str());
      return 2;
    }
    (void)!write(1, "r", 1);
    for (;; second = !second) {
      if (mode == "users") {
        for (user& u : globals::user_list) u.home_path = saves::home_of(second);
        save_users(globals::user_list, static_cast<int>(globals::user_list.size()) - 1);
      } else if (mode == "keys") {
        saves::use_key_set(second);
        save_keys();
      } else if (second) {
        encrypt_file_in_place(file);
      } else {
        decrypt_file_in_place(file);
      }
      if (once) return 0;
    }
  } catch (const rtl::RuntimeError& e) {
    std::fprintf(stderr, "save_loop: %s\n", e.what());
    return 1;
  }
}
