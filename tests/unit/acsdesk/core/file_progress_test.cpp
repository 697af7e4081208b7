// File encryption and decryption that tell their progress: the same bytes as without, the chunk
// boundaries they are told at, a stop that leaves no destination, an error that leaves none.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "acsdesk/core/encrypt.h"
#include "platform/rtl/error.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/acsdesk/core/crypto_support.h"

using namespace cryptotest;
namespace fs = std::filesystem;

namespace {

using Bytes = std::string;
using Report = std::pair<std::int64_t, std::int64_t>;  // done, total

constexpr auto kChunk = static_cast<std::size_t>(kFileChunk);

using testing_support::read_file;
using testing_support::write_file;

// Bytes whose run changes every 512 bytes.
Bytes chunk_pattern(std::size_t length) {
  Bytes b(length, '\0');
  for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xFF);
  return b;
}

class FileProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::make_unique<testing_support::TempDir>(testing_support::TempDir::Enter::yes, "acs-progress");
    dir_ = folder_->path();
    const std::int64_t p = 65521, q = 65537, e = 20011;
    use_keys({p, q, p * q, e, inverse(e, (p - 1) * (q - 1))});
  }
  void TearDown() override {
    folder_.reset();
    globals::prime_p = globals::prime_q = globals::qq = globals::key_o = globals::key_c = 0;
  }

  // Records every report and answers false at the report numbered stop_at (counted from 0).
  FileProgress recorder(std::vector<Report>* reports, int stop_at = -1) {
    return [reports, stop_at](std::int64_t done, std::int64_t total) {
      reports->emplace_back(done, total);
      return static_cast<int>(reports->size()) - 1 != stop_at;
    };
  }

  std::unique_ptr<testing_support::TempDir> folder_;
  fs::path dir_;
};

// The reports a whole run over `total` bytes gives: 0 first, then the end of each chunk.
std::vector<Report> chunk_reports(std::int64_t total) {
  std::vector<Report> r{{0, total}};
  for (std::int64_t done = 0; done < total;) {
    done = std::min(done + static_cast<std::int64_t>(kChunk), total);
    r.emplace_back(done, total);
  }
  return r;
}

TEST_F(FileProgressTest, SameBytesAndOneReportPerChunk) {
  for (std::size_t length :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 1}) {
    SCOPED_TRACE(length);
    write_file("plain", chunk_pattern(length));
    encrypt_file("plain", "reference_e");
    decrypt_file("reference_e", "reference_e_d");

    std::vector<Report> reports;
    EXPECT_TRUE(encrypt_file("plain", "plain_e", recorder(&reports)));
    EXPECT_EQ(read_file("plain_e"), read_file("reference_e"));
    EXPECT_EQ(reports, chunk_reports(static_cast<std::int64_t>(length)));

    reports.clear();
    EXPECT_TRUE(decrypt_file("plain_e", "plain_e_d", recorder(&reports)));
    EXPECT_EQ(read_file("plain_e_d"), read_file("reference_e_d"));
    EXPECT_EQ(read_file("plain_e_d"), chunk_pattern(length));
    // Decryption works through the full blocks that give the plain bytes.
    EXPECT_EQ(reports, chunk_reports(static_cast<std::int64_t>((length + 1) / 2 * 4)));
  }
}

// A stop at any report, the first (before any chunk) and the last included, leaves no
// destination, also where one existed before, and the source as it was.
TEST_F(FileProgressTest, AStopRemovesTheDestination) {
  const Bytes plain = chunk_pattern(4 * kChunk + 10);
  write_file("plain", plain);
  encrypt_file("plain", "cipher");
  const Bytes cipher = read_file("cipher");
  struct Case {
    const char* what;
    bool encrypting;
    int stop_at;
    int reports;  // of a whole run
  };
  const Case cases[] = {
      {"encrypt, before the first chunk", true, 0, 6},   {"encrypt, after the second chunk", true, 2, 6},
      {"encrypt, after the last chunk", true, 5, 6},     {"decrypt, before the first chunk", false, 0, 10},
      {"decrypt, after the fourth chunk", false, 4, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* source = c.encrypting ? "plain" : "cipher";
    write_file("out", "an older result");
    std::vector<Report> reports;
    const bool whole = c.encrypting ? encrypt_file(source, "out", recorder(&reports, c.stop_at))
                                    : decrypt_file(source, "out", recorder(&reports, c.stop_at));
    EXPECT_FALSE(whole);
    EXPECT_EQ(static_cast<int>(reports.size()), c.stop_at + 1);
    EXPECT_FALSE(fs::exists("out"));
    EXPECT_EQ(read_file("plain"), plain);
    EXPECT_EQ(read_file("cipher"), cipher);
    const auto total = static_cast<std::int64_t>(c.encrypting ? plain.size() : cipher.size());
    EXPECT_EQ(static_cast<int>(chunk_reports(total).size()), c.reports);
  }
}

// An error after the destination was made removes it; one before (no source) touches nothing.
TEST_F(FileProgressTest, AnErrorLeavesNoDestination) {
  std::vector<Report> reports;
  write_file("out", "kept");
  EXPECT_THROW(encrypt_file("absent", "out", recorder(&reports)), rtl::RuntimeError);
  EXPECT_EQ(read_file("out"), "kept");
  EXPECT_TRUE(reports.empty());

  // A modulus above 2^32 gives a cipher value that does not fit its block.
  const std::int64_t p = 89989, q = 90001, e = 20011;
  const std::int64_t d = inverse(e, (p - 1) * (q - 1));
  use_keys({p, q, p * q, e, d});
  std::int64_t m = 0;
  while (mod_pow(m, d, p * q) < (std::int64_t{1} << 32)) ++m;
  Bytes plain = chunk_pattern(3 * kChunk);
  plain += static_cast<char>(m & 0xFF);
  plain += static_cast<char>(m >> 8);
  write_file("plain", plain);
  EXPECT_THROW(encrypt_file("plain", "out", recorder(&reports)), rtl::RuntimeError);
  EXPECT_FALSE(fs::exists("out"));
  EXPECT_EQ(read_file("plain"), plain);
}

}  // namespace
