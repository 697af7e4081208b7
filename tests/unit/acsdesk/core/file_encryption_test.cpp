#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "acsdesk/core/BigNumbers.h"
#include "acsdesk/core/encrypt.h"
#include "platform/rtl/error.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/acsdesk/core/crypto_support.h"

using namespace cryptotest;
namespace fs = std::filesystem;

namespace {

using Bytes = std::string;

using testing_support::pattern;
using testing_support::read_file;
using testing_support::write_file;

// The encrypted form block by block, as the format describes it, without the length rules.
Bytes cipher_blocks(const Bytes& plain, const KeySet& k) {
  Bytes out;
  for (std::size_t i = 0; i < plain.size(); i += 2) {
    const std::int64_t m = static_cast<unsigned char>(plain[i]) +
                           256 * (i + 1 < plain.size() ? static_cast<unsigned char>(plain[i + 1]) : 0);
    const auto c = static_cast<std::uint32_t>(mod_pow(m, k.d, k.n));
    for (int s = 0; s < 32; s += 8) out += static_cast<char>((c >> s) & 0xFF);
  }
  return out;
}

// The result of an operation run in a child process: the input/output code of the run-time error
// it raised, 0 for none, 250 for any other exception.
using Operation = std::function<void()>;

int run_in_child(const Operation& op, const std::function<void()>& prepare_child) {
  const pid_t pid = fork();
  if (pid == 0) {
    prepare_child();
    int code = 0;
    try {
      op();
    } catch (const rtl::RuntimeError& e) {
      code = e.io_code() == 0 ? 251 : e.io_code() & 0xFF;
    } catch (...) {
      code = 250;
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Runs op without the powers of root, which pass every permission check: as user nobody when the
// tests run as root, else as the current user.
int run_unprivileged(const Operation& op) {
  return run_in_child(op, [] {
    if (geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(254);
    }
  });
}

class FileEncryption : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<testing_support::TempDir>(testing_support::TempDir::Enter::yes, "acs-crypto");
    dir_ = folder_->path();
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    keys_ = make_keys(65520, 65530, 20000);  // p 65521, q 65537, e 20011: qq just below 2^32
    use_keys(keys_);
  }

  void TearDown() override {
    folder_.reset();  // folders a test made read-only included
    globals::prime_p = globals::prime_q = globals::qq = globals::key_o = globals::key_c = 0;
  }

  Bytes round_trip(const Bytes& plain) {
    write_file("plain", plain);
    encrypt_file("plain", "plain_e");
    decrypt_file("plain_e", "plain_e_d");
    return read_file("plain_e_d");
  }

  std::unique_ptr<testing_support::TempDir> folder_;
  fs::path dir_;
  KeySet keys_{};
};

TEST_F(FileEncryption, LengthsZeroToNineRoundTrip) {
  const KeySet small = make_keys(20000, 20012, 20022);
  for (const KeySet& k : {keys_, small}) {
    use_keys(k);
    for (std::size_t length = 0; length <= 9; ++length) {
      for (const unsigned seed : {5u, 0u}) {  // seed 0 makes the last byte of length 1 a 0
        const Bytes plain = pattern(length, seed);
        SCOPED_TRACE(::testing::Message() << "length " << length << " seed " << seed << " n " << k.n);
        EXPECT_EQ(round_trip(plain), plain);
        const Bytes encrypted = read_file("plain_e");
        EXPECT_EQ(encrypted.size(), length % 2 == 0 ? 2 * length : 2 * length + 3);
        EXPECT_EQ(encrypted.substr(0, 2 * length + (length % 2) * 2), cipher_blocks(plain, k));
      }
    }
  }
}

TEST_F(FileEncryption, TrailingZeroByteIsKept) {
  for (const Bytes& plain : {Bytes("A", 1), Bytes("A\0", 2), Bytes("AB\0", 3), Bytes("\0", 1)}) {
    EXPECT_EQ(round_trip(plain), plain) << plain.size();
  }
}

TEST_F(FileEncryption, BlockValuesZeroAndOneStayThemselves) {
  write_file("plain", Bytes("\0\0\1\0", 4));
  encrypt_file("plain", "plain_e");
  EXPECT_EQ(read_file("plain_e"), Bytes("\0\0\0\0\1\0\0\0", 8));
}

TEST_F(FileEncryption, OlderEncryptedFilesDecrypt) {
  // The older form is 2 * L bytes: the same as ours for even L; for odd L the last cipher block
  // is cut to its low 2 bytes, and every plain byte but the last comes back.
  for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 9u, 10u, 101u, 1000u}) {
    const Bytes plain = pattern(length, 11);
    write_file("old_e", cipher_blocks(plain, keys_).substr(0, 2 * length));
    decrypt_file("old_e", "old_e_d");
    const Bytes expected = length % 2 == 0 ? plain : plain.substr(0, length - 1);
    EXPECT_EQ(read_file("old_e_d"), expected) << length;
  }
}

TEST_F(FileEncryption, LargeFilesRoundTrip) {
  Bytes text;
  for (int line = 0; text.size() < (1u << 20); ++line) {
    text += "Строка " + std::to_string(line) + ": login ivanov 12.03.2024 10:15:07;\r\n";
  }
  text += "end";  // odd length, blocks on both sides of every read of the file
  EXPECT_EQ(round_trip(text), text);
  EXPECT_EQ(fs::file_size("plain_e"), 2 * text.size() + 3);

  std::mt19937 gen(3);
  Bytes random(40001, '\0');
  for (char& c : random) c = static_cast<char>(gen() & 0xFF);
  EXPECT_EQ(round_trip(random), random);
}

TEST_F(FileEncryption, DestinationIsEmptiedFirst) {
  write_file("plain_e", pattern(5000));
  write_file("plain_e_d", pattern(5000));
  EXPECT_EQ(round_trip("abc"), "abc");
  EXPECT_EQ(fs::file_size("plain_e"), 9u);
}

TEST_F(FileEncryption, MissingSourceRaisesAndCreatesNothing) {
  try {
    encrypt_file("absent", "absent_e");
    ADD_FAILURE() << "no error";
  } catch (const rtl::RuntimeError& e) {
    EXPECT_EQ(e.io_code(), 2);
    EXPECT_STREQ(e.what(), "File not found");
  }
  EXPECT_FALSE(fs::exists("absent_e"));
}

// A modulus above 2^32 (a key set not made by gen_keys) would give cipher values that do not fit
// their 4 bytes; the encryption raises instead of writing blocks that cannot be decrypted.
TEST_F(FileEncryption, CipherValueThatDoesNotFitRaises) {
  const std::int64_t p = 89989, q = 90001, e = 20011;
  const std::int64_t phi = (p - 1) * (q - 1);
  const std::int64_t d = inverse(e, phi);
  use_keys({p, q, p * q, e, d});
  std::int64_t m = 0;
  while (mod_pow(m, d, p * q) < (std::int64_t{1} << 32)) ++m;
  write_file("plain", Bytes(1, static_cast<char>(m & 0xFF)) + Bytes(1, static_cast<char>(m >> 8)));
  EXPECT_THROW(encrypt_file("plain", "plain_e"), rtl::RuntimeError);
  write_file("users.lst", "abc" + read_file("plain"));
  const Bytes before = read_file("users.lst");
  EXPECT_THROW(encrypt_file_in_place("users.lst"), rtl::RuntimeError);
  EXPECT_EQ(read_file("users.lst"), before);
  EXPECT_FALSE(fs::exists("temp.lst"));
}

TEST_F(FileEncryption, InPlaceRoundTripKeepsPermissions) {
  fs::create_directory("users");
  const Bytes plain = "username:ivanov;\r\nrole:user;\r\n.";
  write_file("users/users_admin.lst", plain);
  fs::permissions("users/users_admin.lst", fs::perms::owner_read | fs::perms::owner_write);
  write_file("temp.lst", "left over from before");
  write_file("copy", plain);
  encrypt_file("copy", "copy_e");

  encrypt_file_in_place("users/users_admin.lst");
  EXPECT_EQ(read_file("users/users_admin.lst"), read_file("copy_e"));
  EXPECT_FALSE(fs::exists("temp.lst"));
  EXPECT_EQ(fs::status("users/users_admin.lst").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  decrypt_file_in_place("users/users_admin.lst");
  EXPECT_EQ(read_file("users/users_admin.lst"), plain);
  EXPECT_FALSE(fs::exists("temp.lst"));
}

struct InPlace {
  const char* name;
  void (*op)(const std::string&);
};
const InPlace kInPlace[] = {{"encrypt", encrypt_file_in_place}, {"decrypt", decrypt_file_in_place}};

TEST_F(FileEncryption, InPlaceOnMissingFileLeavesNothing) {
  for (const auto& [name, op] : kInPlace) {
    try {
      op("stats/absent.log");
      ADD_FAILURE() << name << ": no error";
    } catch (const rtl::RuntimeError& e) {
      EXPECT_TRUE(e.io_code() == 2 || e.io_code() == 3) << name << ": " << e.what();
    }
    EXPECT_FALSE(fs::exists("temp.lst")) << name;
    EXPECT_FALSE(fs::exists("stats/absent.log")) << name;
  }
}

// Each failure after the file was opened: the file stays as it was and no scratch file is left.
class InPlaceFailure : public FileEncryption {
 protected:
  void SetUp() override {
    FileEncryption::SetUp();
    fs::create_directory("users");
    write_file("users/users_admin.lst", original_);
    fs::permissions("users/users_admin.lst", fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
  }

  void expect_untouched(const char* name) {
    EXPECT_EQ(read_file("users/users_admin.lst"), original_) << name;
    EXPECT_FALSE(fs::exists("temp.lst")) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator("users"), fs::directory_iterator{}), 1) << name;
  }

  const fs::perms all_ = fs::perms::all;
  const fs::perms read_exec_ = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  const Bytes original_ = pattern(20001);
};

TEST_F(InPlaceFailure, WorkingFolderNotWritable) {
  fs::permissions(dir_, read_exec_);
  for (const auto& [name, op] : kInPlace) {
    EXPECT_EQ(run_unprivileged([op = op] { op("users/users_admin.lst"); }), 5) << name;
    expect_untouched(name);
  }
}

TEST_F(InPlaceFailure, TargetFolderNotWritable) {
  fs::permissions(dir_, all_);
  fs::permissions("users", read_exec_);
  for (const auto& [name, op] : kInPlace) {
    EXPECT_EQ(run_unprivileged([op = op] { op("users/users_admin.lst"); }), 5) << name;
    expect_untouched(name);
  }
}

TEST_F(InPlaceFailure, WriteFailsHalfWay) {
  for (const auto& [name, op] : kInPlace) {
    const int code = run_in_child([op = op] { op("users/users_admin.lst"); },
                                  [] {
                                    std::signal(SIGXFSZ, SIG_IGN);
                                    const rlimit limit{4096, 4096};  // files may not grow past 4 KiB
                                    setrlimit(RLIMIT_FSIZE, &limit);
                                  });
    EXPECT_NE(code, 0) << name;
    EXPECT_LT(code, 250) << name;  // a run-time error with its input/output code
    expect_untouched(name);
  }
}

TEST_F(InPlaceFailure, NoKeySet) {
  globals::prime_p = globals::prime_q = globals::qq = globals::key_o = globals::key_c = 0;
  for (const auto& [name, op] : kInPlace) {
    EXPECT_THROW(op("users/users_admin.lst"), BigDivisionByZero) << name;
    expect_untouched(name);
  }
}

}  // namespace
