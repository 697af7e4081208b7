// Start-up: the eight windows, the driver's state, the failure cases; the main window's menu.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMainWindow>

#include <algorithm>

#include "acsdesk/windows/add_user.h"
#include "acsdesk/windows/admin_window.h"
#include "acsdesk/windows/auth.h"
#include "acsdesk/windows/encrypt_window.h"
#include "acsdesk/driver/ip_system.h"
#include "acsdesk/windows/ip_system_window.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/windows/password_change.h"
#include "acsdesk/windows/user_window.h"
#include "common/ctl_codes.h"
#include "tests/gui/support/gui_test.h"
#include "ui_ip_system_window.h"

namespace {

using gui_testing::GuiTest;
using gui_testing::Message;

// Checks what start() leaves behind: the windows, the conversation with the driver and the message
// shown when the driver is absent. The fixture does not start the program itself, so a test can
// first change the scripted driver or hook the messages. The last test goes on to open the login
// dialog from the main window's menu.
class Startup : public GuiTest {};

TEST_F(Startup, MakesTheEightWindowsWithOnlyTheMainWindowShown) {
  start();
  struct Window {
    QWidget* w;
    const char* class_name;
    const char* caption;
  };
  const Window windows[] = {
      {Form1, "TForm1", "Защита информации"},
      {PasswordDlg, "TPasswordDlg", "Ввод пароля"},
      {Form2, "TForm2", "администратор"},
      {Form3, "TForm3", "пользователь"},
      {OKBottomDlg, "TOKBottomDlg", "Добавить пользователя"},
      {OKBottomDlg1, "TOKBottomDlg1", ""},
      {OKRightDlg, "TOKRightDlg", "Dialog"},
      {Form4, "TForm4", "Система шифрования RSA"},
  };
  for (const Window& w : windows) {
    SCOPED_TRACE(w.class_name);
    ASSERT_NE(w.w, nullptr);
    EXPECT_STREQ(w.w->metaObject()->className(), w.class_name);
    EXPECT_EQ(w.w->windowTitle().toStdString(), w.caption);
    // The right side is true for Form1 alone, so one line checks both the shown window and the
    // hidden ones.
    EXPECT_EQ(w.w->isVisible(), w.w == Form1);
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(Startup, OpensTheDriverAndTellsItTheDrive) {
  start();
  ASSERT_EQ(driver.opened, std::vector<std::string>{"acsentry.vxd"});
  // For a dynamically loaded VxD this flag asks Windows to unload the driver when its handle is
  // closed.
  EXPECT_EQ(driver.open_flags, std::vector<win32::DWORD>{win32::FILE_FLAG_DELETE_ON_CLOSE});
  ASSERT_FALSE(driver.calls.empty());
  // Searches all calls, so the test does not depend on where in start-up the drive letter is sent.
  EXPECT_NE(std::find(driver.calls.begin(), driver.calls.end(),
                      gui_testing::ScriptedDriver::Call{acs::GUARD_SET_DRIVE, {'A'}}),
            driver.calls.end());
}

TEST_F(Startup, WithoutTheDriverSaysSoOnceBeforeTheMainWindowAppears) {
  driver.absent = true;
  // Starts as true so that the test fails if no message ever comes to set it.
  bool main_window_shown = true;
  // The null check matters because the message may come before the main window has been made.
  on_message([&](const Message&) { main_window_shown = Form1 != nullptr && Form1->isVisible(); });
  start();
  EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", "Драйвер защиты не загружен: диск A: не защищен"}}));
  EXPECT_FALSE(main_window_shown);
  EXPECT_TRUE(Form1->isVisible());
  // Start-up carries on without the driver and still makes the other windows.
  EXPECT_NE(Form4, nullptr);
  EXPECT_TRUE(driver.calls.empty());
}

TEST_F(Startup, LoginItemShowsTheLoginDialog) {
  start();
  // Goes through the menu action, so its connection to the handler is tested as well.
  Form1->ui->N4->trigger();
  EXPECT_TRUE(PasswordDlg->isVisible());
  EXPECT_TRUE(messages().empty());
}

}  // namespace
