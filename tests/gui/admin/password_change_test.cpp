// The password change dialog: the re-registration of a user, its road back to the login dialog,
// its refusals, a failing save, and its close.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "acsdesk/windows/password_change.h"
#include "platform/rtl/text_file.h"
#include "tests/gui/admin/admin_fixture.h"
#include "ui_password.h"
#include "ui_password_change.h"

namespace {

using admin_testing::AdminTest;
using gui_testing::account;
using gui_testing::Message;

// Most tests here follow a user whose last login is 30 days old from the login dialog into the
// password change dialog. send_to_reregistration brings a test to the open dialog, with
// change_index at the account and users_before holding the file's bytes; change() then types and
// presses OK. What follows is checked by the visible windows, the messages and users.lst, compared
// byte for byte, hence the binary read here. Loops over cases call restart() so that each round
// gets new windows.
std::string file_bytes(const char* name) {
  std::ifstream in(rtl::native_path(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PasswordChange : public AdminTest {
 protected:
  // The windows, and ivanov (last login 30 days ago, so due for re-registration) sent to the
  // dialog by a login with his password.
  void send_to_reregistration() {
    std::vector<user> list = accounts({"petrov", "ivanov"});
    list[2].last_login = now() - 30;
    write_users(list);
    start();
    login("ivanov", "pass");
    ASSERT_EQ(messages(), (std::vector<Message>{{"", "необходима перерегистрация"}}));
    ASSERT_TRUE(OKRightDlg->isVisible());
    ASSERT_FALSE(PasswordDlg->isVisible());
    ASSERT_EQ(globals::change_index, 2);
    clear_messages();
    users_before = file_bytes("users\\users.lst");
  }

  static void login(const char* name, const char* password) {
    PasswordDlg->show();
    QApplication::processEvents();
    PasswordDlg->ui->Edit1->setText(QString::fromUtf8(name));
    PasswordDlg->ui->Password->setText(QString::fromUtf8(password));
    PasswordDlg->ui->OKBtn->click();
  }

  // Leaves Edit1 alone: the login check has already filled in the old password.
  static void change(const QString& fresh, const QString& confirmation) {
    OKRightDlg->ui->Edit2->setText(fresh);
    OKRightDlg->ui->Edit3->setText(confirmation);
    OKRightDlg->ui->OKBtn->click();
  }

  std::string users_before;
};

TEST_F(PasswordChange, ItsFieldsAreLabelledMaskedAndUnlimited) {
  start();
  EXPECT_FALSE(OKRightDlg->isVisible());
  EXPECT_EQ(OKRightDlg->windowTitle().toStdString(), "Dialog");
  EXPECT_EQ(OKRightDlg->size(), QSize(473, 220));
  Ui::TOKRightDlg* u = OKRightDlg->ui;
  // The space at the end of "Подтверждение " belongs to the label's text.
  const std::pair<QLineEdit*, const char*> fields[] = {
      {u->Edit1, "Старый пароль"}, {u->Edit2, "Новый пароль"}, {u->Edit3, "Подтверждение "}};
  for (auto [f, label] : fields) {
    SCOPED_TRACE(label);
    // Stays empty if no label has the field as its buddy, and the comparison below then fails.
    std::string found;
    for (QLabel* l : OKRightDlg->findChildren<QLabel*>()) {
      if (l->buddy() == f) found = l->text().toStdString();
    }
    EXPECT_EQ(found, label);
    EXPECT_EQ(f->echoMode(), QLineEdit::Password);
    // 32767 is QLineEdit's own default, so the dialog sets no limit.
    EXPECT_EQ(f->maxLength(), 32767);
  }
  EXPECT_TRUE(u->OKBtn->isDefault());
}

TEST_F(PasswordChange, TheLoginCheckFillsTheOldPassword) {
  send_to_reregistration();
  EXPECT_EQ(OKRightDlg->ui->Edit1->text().toStdString(), "pass");
  // focusWidget() gives the child that has or would get the focus, so the check does not depend on
  // the window being active.
  EXPECT_EQ(OKRightDlg->focusWidget(), OKRightDlg->ui->Edit2);
}

// A new password that is too short or not repeated exactly changes nothing, and the road still
// leads back to the login dialog.
TEST_F(PasswordChange, ARefusedPasswordClosesTheDialogAndOpensTheLogin) {
  struct Case {
    const char* fresh;
    const char* confirmation;
    const char* message;
  };
  // "абв" is three characters but six bytes in UTF-8: the length is counted in characters. "abcd"
  // is long enough and goes on to the second check, where letter case and a trailing space both
  // count.
  const Case cases[] = {
      {"abc", "abc", "слишком короткий пароль"}, {"", "", "слишком короткий пароль"},
      {"абв", "абв", "слишком короткий пароль"}, {"abcd", "ABCD", "пароли не совпадают"},
      {"abcd", "abcd ", "пароли не совпадают"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fresh + std::string("/") + c.confirmation);
    send_to_reregistration();
    change(QString::fromUtf8(c.fresh), QString::fromUtf8(c.confirmation));
    EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", c.message}}));
    EXPECT_FALSE(OKRightDlg->isVisible());
    EXPECT_TRUE(PasswordDlg->isVisible());
    EXPECT_EQ(file_bytes("users\\users.lst"), users_before);
    restart();
  }
}

TEST_F(PasswordChange, ANewPasswordIsSavedWithTodayAndTheNextLoginStartsTheSession) {
  send_to_reregistration();
  set_now(now() + 1.0 / 24);
  change("длинный_10", "длинный_10");  // ten characters: only the add-user dialog limits them
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(OKRightDlg->isVisible());
  EXPECT_TRUE(PasswordDlg->isVisible());

  const std::vector<user> saved = saved_accounts();
  ASSERT_EQ(names_of(saved), (std::vector<std::string>{"admin", "petrov", "ivanov"}));
  EXPECT_TRUE(matches_stored(saved[2].password, "длинный_10"));
  EXPECT_FALSE(matches_stored(saved[2].password, "pass"));
  EXPECT_EQ(saved[2].last_login, now());
  EXPECT_TRUE(matches_stored(saved[1].password, "pass"));  // every other account as it was
  EXPECT_TRUE(matches_stored(saved[0].password, "adm1"));

  // Logged in again with the new password: no re-registration, the account is the session's.
  login("ivanov", "длинный_10");
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(OKRightDlg->isVisible());
  EXPECT_EQ(globals::current_user, 2);
}

TEST_F(PasswordChange, AFailingSaveKeepsTheDialogOpen) {
  send_to_reregistration();
  std::filesystem::remove("users/users.lst");
  change("abcd", "abcd");
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "File not found"}}));
  EXPECT_TRUE(OKRightDlg->isVisible());
  EXPECT_FALSE(PasswordDlg->isVisible());
  EXPECT_FALSE(std::filesystem::exists("users/users.lst"));
  // The new password stays in memory only, until the next load.
  EXPECT_TRUE(matches_stored(globals::user_list[2].password, "abcd"));
  // The new password, checked, left its two fields: the person types it again.
  EXPECT_TRUE(OKRightDlg->ui->Edit2->text().isEmpty());
  EXPECT_TRUE(OKRightDlg->ui->Edit3->text().isEmpty());
  EXPECT_EQ(OKRightDlg->ui->Edit1->text().toStdString(), "pass");
}

TEST_F(PasswordChange, CancelTitleBarAndEscCloseItWithoutTheLogin) {
  struct Case {
    const char* what;
    std::function<void()> close;
  };
  const Case cases[] = {
      {"Cancel", [] { OKRightDlg->ui->CancelBtn->click(); }},
      {"title bar", [] { gui_testing::close_by_title_bar(OKRightDlg); }},
      {"Esc", [] { QTest::keyClick(OKRightDlg->ui->Edit2, Qt::Key_Escape); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    send_to_reregistration();
    // A pair that OK would accept, so a close that saved by mistake would show in the file.
    OKRightDlg->ui->Edit2->setText("abcd");
    OKRightDlg->ui->Edit3->setText("abcd");
    c.close();
    EXPECT_FALSE(OKRightDlg->isVisible());
    EXPECT_FALSE(PasswordDlg->isVisible());
    EXPECT_TRUE(Form1->isVisible());
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(file_bytes("users\\users.lst"), users_before);
    restart();
  }
}

// No typed password waits in the closed dialog for the next person sent to it.
TEST_F(PasswordChange, ClosingEmptiesThePasswordFields) {
  send_to_reregistration();
  change("abc", "abc");
  for (QLineEdit* f : {OKRightDlg->ui->Edit1, OKRightDlg->ui->Edit2, OKRightDlg->ui->Edit3}) {
    EXPECT_TRUE(f->text().isEmpty());
  }
  // The first round closes by a refusal, the second by Cancel. New windows make sure the second
  // check does not see fields emptied by the first.
  restart();
  send_to_reregistration();
  OKRightDlg->ui->Edit2->setText("abcd");
  OKRightDlg->ui->CancelBtn->click();
  EXPECT_TRUE(OKRightDlg->ui->Edit2->text().isEmpty());
}

TEST_F(PasswordChange, APositionBeyondTheListIsAnIndexErrorAndNothingIsWritten) {
  send_to_reregistration();
  // Three accounts have positions 0 to 2, so 3 is the first one beyond the list.
  OKRightDlg->get_index(3);
  // The pair passes the length and the repetition checks; otherwise the dialog would refuse it
  // before using the position.
  change("abcd", "abcd");
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "List index out of bounds (3)"}}));
  EXPECT_TRUE(OKRightDlg->isVisible());
  EXPECT_EQ(file_bytes("users\\users.lst"), users_before);
}

}  // namespace
