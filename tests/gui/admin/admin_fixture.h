// What the tests of the administrator window and its dialogs share: a data folder with accounts,
// the program's windows, an administrator session, and clicks into the grid.
#pragma once

#include <QTableWidget>
#include <QTest>

#include <string>
#include <vector>

#include "acsdesk/windows/admin_window.h"
#include "acsdesk/driver/ip_system.h"
#include "acsdesk/windows/ip_system_window.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/windows/program.h"
#include "tests/gui/support/gui_test.h"
#include "ui_admin_window.h"

namespace admin_testing {

using gui_testing::account;
using gui_testing::Message;

class AdminTest : public gui_testing::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    make_data_files();
  }

  // The accounts of users\users.lst: the administrator, then users.
  static std::vector<user> accounts(const std::vector<std::string>& user_names) {
    std::vector<user> list{account("admin", "adm1", "administrator", 0)};
    for (const std::string& name : user_names) {
      list.push_back(account(name, "pass", "user", rtl::encode_date(2026, 4, 9)));
    }
    return list;
  }

  // The windows, and the administrator session of the first account, as an accepted login
  // leaves it: the grid filled, current_user set, the window shown.
  void open_session(const std::vector<user>& list) {
    write_users(list);
    start();
    Form2->init();
    globals::current_user = 0;
    globals::session_user = globals::user_list[0];
    begin_session(globals::session_user);
    clear_messages();
  }

  // For a table of cases: the windows go, and the next open_session makes them anew.
  void restart() {
    destroy_windows();
    if (globals::driver_handle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(globals::driver_handle);
    globals::driver_handle = win32::INVALID_HANDLE_VALUE;
    globals::program_folders.clear();
    globals::drive_folders.clear();
    clear_messages();
  }

  static QTableWidget* grid() { return Form2->ui->StringGrid1; }

  static void click_cell(int row, int column) {
    const QRect r = grid()->visualItemRect(grid()->item(row, column));
    QTest::mouseClick(grid()->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
  }

  // The names of the grid's rows 1 to `last`, as their cells hold them.
  static std::vector<std::string> grid_names(int last) {
    std::vector<std::string> names;
    for (int row = 1; row <= last; ++row) names.push_back(Form2->cell(0, row));
    return names;
  }

  // The accounts users\users.lst holds now.
  static std::vector<user> saved_accounts() {
    load_users();
    return globals::user_list;
  }
  static std::vector<std::string> names_of(const std::vector<user>& list) {
    std::vector<std::string> names;
    for (const user& u : list) names.push_back(u.username);
    return names;
  }
};

}  // namespace admin_testing
