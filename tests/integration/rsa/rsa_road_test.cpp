// The RSA window of the real program on a real drive: an administrator logs in to acsdesk (its own
// main and windows, offscreen, the real guard driver loaded), opens "Система шифрования", picks a
// file of drive A: in the program's own file dialog, and encrypts it to "_e" and that back to
// "_e_d". Other programs (ls, stat, cmp) check the files on the drive.
#include <string>
#include <vector>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/core/file_routines.h"
#include "road_fixture.h"
#include "tests/support/temp_dir.h"

namespace road {
namespace {

using testing_support::read_bytes;
using testing_support::write_bytes;

class RsaRoad : public RoadTest {
 protected:
  std::string size_of(const std::string& rel) {
    const Ran r = run({"stat", "-c", "%s", drive(rel).string()});
    return r.status == 0 ? r.out : "no file: " + r.out;
  }
};

TEST_F(RsaRoad, EncryptsAFileOfTheDriveAndDecryptsItBack) {
  make_data_folder("admin", "s3cret");
  fs::create_directories(backing("DOCS"));
  // Text of an odd length, long enough for the progress dialog to show.
  std::string plain;
  for (int i = 0; plain.size() < 300000; ++i) plain += "Строка " + std::to_string(i) + " отчета\r\n";
  if (plain.size() % 2 == 0) plain += '.';
  write_bytes(backing("DOCS/REPORT.TXT"), plain);
  start_host();
  const Outcome start = start_desk();
  ASSERT_EQ(start.error, "");
  ASSERT_EQ(start.boxes, std::vector<Box>{});
  log_in("admin", "s3cret");
  quietly({"menu", kAdmin, "Система шифрования"});
  EXPECT_NE(windows().find(kRsa), std::string::npos);

  // A cancelled dialog writes nothing.
  quietly({"pick", ""});
  quietly({"click", kRsa, "Зашифровать файл"});
  EXPECT_EQ(listing("DOCS"), std::vector<std::string>{"REPORT.TXT"});

  quietly({"pick", drive("DOCS/REPORT.TXT").string()});
  const Outcome encrypted = desk_->order({"click", kRsa, "Зашифровать файл"});
  ASSERT_EQ(encrypted.error, "");
  // The finished operation names the file it wrote.
  EXPECT_EQ(encrypted.boxes, (std::vector<Box>{{"", "Файл зашифрован: " + drive("DOCS/REPORT.TXT_e").string()}}));
  EXPECT_EQ(listing("DOCS"), (std::vector<std::string>{"REPORT.TXT", "REPORT.TXT_e"}));
  EXPECT_EQ(size_of("DOCS/REPORT.TXT_e"), std::to_string(2 * plain.size() + 3) + "\n");
  EXPECT_EQ(read_bytes(backing("DOCS/REPORT.TXT")), plain);
  // Under the key set the login read from the key store.
  {
    testing_support::TempDir scratch;
    fs::current_path(data());
    load_keys();
    fs::current_path(scratch.path());
    write_bytes("plain", plain);
    encrypt_file("plain", "cipher");
    EXPECT_EQ(read_bytes(backing("DOCS/REPORT.TXT_e")), read_bytes("cipher"));
  }

  quietly({"pick", drive("DOCS/REPORT.TXT_e").string()});
  const Outcome decrypted = desk_->order({"click", kRsa, "Дешифровать файл"});
  ASSERT_EQ(decrypted.error, "");
  EXPECT_EQ(decrypted.boxes, (std::vector<Box>{{"", "Файл дешифрован: " + drive("DOCS/REPORT.TXT_e_d").string()}}));
  const Ran same = run({"cmp", drive("DOCS/REPORT.TXT").string(), drive("DOCS/REPORT.TXT_e_d").string()});
  EXPECT_EQ(same.status, 0) << same.out;
  EXPECT_EQ(size_of("DOCS/REPORT.TXT_e_d"), std::to_string(plain.size()) + "\n");

  // The program's working folder is its data folder still: the logout saves the accounts and
  // encrypts the copies there, and the RSA window goes with the session.
  const Outcome logout = desk_->order({"menu", kAdmin, "Выход"});
  ASSERT_EQ(logout.error, "");
  EXPECT_EQ(logout.boxes, (std::vector<Box>{{"", "Вы вышли из системы"}}));
  EXPECT_EQ(windows(), kMain);
  ASSERT_FALSE(log_lines().empty());
  EXPECT_NE(log_lines().back().find(" Пользователь admin вышел из системы"), std::string::npos);

  // "Выйти" asks for an administrator's name and password before the program opens the drive.
  quietly({"menu", kMain, "Выйти"});
  quietly({"active", kLogin});
  quietly({"type", kLogin, "Введите имя:", "admin"});
  quietly({"type", kLogin, "Введите пароль:", "s3cret"});
  const Outcome exit = desk_->order({"click", kLogin, "OK"});
  EXPECT_EQ(exit.error, "");
  EXPECT_EQ(desk_->wait_end(), 0);
}

}  // namespace
}  // namespace road
