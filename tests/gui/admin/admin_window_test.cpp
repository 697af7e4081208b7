// The administrator window: the grid and its rows, adding, deleting, the menu, the logout.
#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "acsdesk/windows/add_user.h"
#include "acsdesk/core/encrypt.h"
#include "acsdesk/windows/encrypt_window.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/text_file.h"
#include "tests/gui/admin/admin_fixture.h"

namespace {

using admin_testing::AdminTest;
using gui_testing::account;
using gui_testing::Message;

// Drives the administrator window through its real widgets, against a data folder on disk. A
// typical test writes an account list, opens a session on it, uses cells, buttons, keys or menu
// items, and then compares the grid's texts, the collected messages and the files as the logout
// left them. Mind the argument order: Form2->cell takes the column first, click_cell the row
// first. Row 0 is the header, so account i of the list stands in row i + 1, and next_row is the
// first row after the accounts. Windows and globals outlive a loop pass, so a test with a table of
// cases calls restart() before it opens the next session.
class AdminWindow : public AdminTest {};

// Binary mode keeps "\r\n" as it is, so comparisons are exact to the byte. A file that cannot be
// opened gives an empty string, just like an empty file; where the difference matters, ask
// std::filesystem::exists as well.
std::string read_bytes(const char* name) {
  std::ifstream in(rtl::native_path(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content. The stream is a temporary, closed at the end of the statement, so
// the bytes are on disk before the next line runs. A failed open is not reported.
void write_bytes(const char* name, const std::string& bytes) {
  std::ofstream(rtl::native_path(name), std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(AdminWindow, MadeHiddenWithItsHeaderRowMenuAndControls) {
  start();
  EXPECT_FALSE(Form2->isVisible());
  EXPECT_EQ(Form2->windowTitle().toStdString(), "администратор");
  // The state is a set of flags, so the one bit is tested. It can be checked while the window is
  // still hidden.
  EXPECT_TRUE(Form2->windowState() & Qt::WindowMaximized);

  QTableWidget* g = grid();
  EXPECT_EQ(g->rowCount(), 10);
  EXPECT_EQ(g->columnCount(), 11);
  EXPECT_EQ(g->editTriggers(), QAbstractItemView::NoEditTriggers);
  const char* headers[] = {"Имя",     "Пароль",  "Папка",  "Разрешено", "Файлы", "Права 1",
                           "Права 2", "Вопросы", "Ответы", "Время",     "Тип"};
  for (int column = 0; column < 11; ++column) {
    EXPECT_EQ(Form2->cell(column, 0), headers[column]);
    EXPECT_EQ(g->columnWidth(column), 110);
    // Row 0 is an ordinary row of the table that plays the header, so its cells must refuse
    // selection themselves.
    EXPECT_FALSE(g->item(0, column)->flags() & Qt::ItemIsSelectable);
  }
  for (int row = 1; row < 10; ++row) EXPECT_EQ(Form2->cell(0, row), "");

  // Every row fits the grid: the header row never scrolls away.
  Form2->show();
  // The viewport gets its real height only once the show and layout events have run; measured
  // earlier, the comparison below would mean nothing.
  QApplication::processEvents();
  int rows_height = 0;
  for (int row = 0; row < 10; ++row) rows_height += g->rowHeight(row);
  EXPECT_LE(rows_height, g->viewport()->height());
  EXPECT_GE(g->rowHeight(1), 18);

  struct Item {
    const char* menu;
    const char* item;
  };
  // The two spaces in the last item belong to the expected text.
  const Item items[] = {
      {"Сеанс", "Выход"}, {"Действия", "Система шифрования"}, {"Действия", "Анализ опасных  действий"}};
  std::vector<std::pair<std::string, std::string>> found;
  for (QAction* top : Form2->menuBar()->actions()) {
    // Each entry of the menu bar must own a submenu, as its menu is used without a check.
    // Collecting all pairs in order lets one comparison catch a missing, an extra or a moved item.
    for (QAction* a : top->menu()->actions()) {
      found.emplace_back(top->text().toStdString(), a->text().toStdString());
    }
  }
  std::vector<std::pair<std::string, std::string>> expected;
  for (const Item& i : items) expected.emplace_back(i.menu, i.item);
  EXPECT_EQ(found, expected);

  EXPECT_EQ(gui_testing::child<QPushButton>(Form2, "Button1")->text().toStdString(), "Добавить");
  EXPECT_EQ(gui_testing::child<QPushButton>(Form2, "Button2")->text().toStdString(), "Удалить");
  auto* label = gui_testing::child<QLabel>(Form2, "Label1");
  EXPECT_EQ(label->text().toStdString(), "Пользователи");
  EXPECT_EQ(label->buddy(), g);
}

TEST_F(AdminWindow, InitFillsOneRowPerAccountAsTheFileHoldsIt) {
  std::vector<user> list = accounts({"ivanov"});
  list[1].allowed = {"common", "_"};
  list[1].allowed_files = {"a.txt", "b.txt"};
  list[1].file1 = {"r", "w"};
  list[1].file2 = {"_", "_"};
  list[1].questions = {3, 0, -1};
  list[1].last_login = rtl::encode_date_time(2026, 4, 9, 8, 7, 6);
  open_session(list);

  // The header and two accounts take rows 0 to 2, so the next free row is 3.
  EXPECT_EQ(Form2->next_row, 3);
  const user& stored = globals::user_list[1];
  // The texts in column order. Password and answers come from the loaded list, because the cells
  // show the stored form and not what was typed. In the date, day, month, minutes and seconds have
  // two digits, but the hour has no leading zero: 8:07:06.
  const std::string expected[] = {"ivanov",
                                  stored.password,
                                  "ivanov",
                                  "common,_",
                                  "a.txt,b.txt",
                                  "r,w",
                                  "_,_",
                                  "3,0,-1",
                                  stored.answers[0] + "," + stored.answers[1] + "," + stored.answers[2],
                                  "09.04.2026 8:07:06",
                                  "user"};
  for (int column = 0; column < 11; ++column) EXPECT_EQ(Form2->cell(column, 2), expected[column]);
  // Passwords and answers are shown only in their stored form.
  EXPECT_EQ(Form2->cell(1, 2).rfind("ARGONID", 0), 0u);
  EXPECT_EQ(Form2->cell(10, 1), "administrator");
  EXPECT_EQ(Form2->cell(0, 3), "");
}

TEST_F(AdminWindow, DeletingRowTwoOfThreeMovesRowThreeUpAndTheLogoutSavesTwo) {
  open_session(accounts({"ivanov", "petrov"}));
  // A click in any column should select the row; column 4 shows that it need not be the name.
  click_cell(2, 4);
  EXPECT_EQ(Form2->selected_row, 2);
  QTest::mouseClick(Form2->ui->Button2, Qt::LeftButton);

  EXPECT_EQ(grid_names(3), (std::vector<std::string>{"admin", "petrov", ""}));
  // The row that petrov left must be emptied in all its columns, or a rest of the account would
  // stay below the list.
  for (int column = 0; column < 11; ++column) EXPECT_EQ(Form2->cell(column, 3), "") << column;
  EXPECT_EQ(Form2->cell(10, 2), "user");
  EXPECT_EQ(Form2->next_row, 3);
  // The selection is a row number, not an account: it stays 2 and now means petrov.
  EXPECT_EQ(Form2->selected_row, 2);
  EXPECT_TRUE(messages().empty());

  Form2->ui->admin_n2->trigger();
  // saved_accounts() loads users.lst again, so this checks the file and not the list in memory.
  EXPECT_EQ(names_of(saved_accounts()), (std::vector<std::string>{"admin", "petrov"}));
}

TEST_F(AdminWindow, ASecondPressDeletesTheAccountThatMovedIntoTheRow) {
  open_session(accounts({"ivanov", "petrov", "sidorov"}));
  click_cell(2, 0);
  // The accounts stand in rows 1 to 4. The first press removes ivanov and moves petrov into row 2,
  // the second removes petrov; sidorov goes from row 4 to 3 to 2, and next_row from 5 to 3.
  Form2->ui->Button2->click();
  Form2->ui->Button2->click();
  EXPECT_EQ(grid_names(4), (std::vector<std::string>{"admin", "sidorov", "", ""}));
  EXPECT_EQ(Form2->next_row, 3);
  // The row is now empty: nothing more happens.
  click_cell(3, 0);
  Form2->ui->Button2->click();
  EXPECT_EQ(Form2->next_row, 3);
}

TEST_F(AdminWindow, TheAdministratorsRowIsNeverDeleted) {
  open_session(accounts({"ivanov"}));
  click_cell(1, 0);
  Form2->ui->Button2->click();
  EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", "невозможно удалить"}}));
  EXPECT_EQ(grid_names(2), (std::vector<std::string>{"admin", "ivanov"}));
  EXPECT_EQ(Form2->next_row, 3);
  // The row can still be selected, and the grid saved as it is.
  click_cell(1, 3);
  EXPECT_EQ(Form2->selected_row, 1);
  Form2->ui->admin_n2->trigger();
  EXPECT_EQ(names_of(saved_accounts()), (std::vector<std::string>{"admin", "ivanov"}));
}

// Before any cell was selected, "Удалить" deletes nothing, also after the grid got the focus (Qt
// then makes a cell current without selecting it), on the header row and after the last account.
TEST_F(AdminWindow, DeletingWithoutASelectedAccountRowChangesNothing) {
  // `before` runs when the session is open and just before the press of "Удалить".
  struct Case {
    const char* what;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"no selection", [] {}},
      {"grid got the focus",
       [] {
         grid()->setFocus(Qt::TabFocusReason);
         // Lets the focus change arrive before the button is pressed.
         QApplication::processEvents();
       }},
      {"header clicked", [] { click_cell(0, 2); }},
      {"empty row below the accounts", [] { click_cell(5, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_session(accounts({"ivanov", "petrov"}));
    // A widget gets the keyboard focus only in an active window, which the focus case relies on.
    Form2->activateWindow();
    c.before();
    Form2->ui->Button2->click();
    EXPECT_EQ(grid_names(3), (std::vector<std::string>{"admin", "ivanov", "petrov"}));
    EXPECT_EQ(Form2->next_row, 4);
    EXPECT_TRUE(messages().empty());
    // selected_row survives a logout and a refill, so only new windows give the next case a start
    // without a selection.
    restart();
  }
}

TEST_F(AdminWindow, TheKeysSelectACellLikeAClick) {
  open_session(accounts({"ivanov", "petrov"}));
  Form2->activateWindow();
  grid()->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  // 0 stands for no selection: the focus alone has not set a row.
  EXPECT_EQ(Form2->selected_row, 0);
  QTest::keyClick(grid(), Qt::Key_Down);
  // The focus made a cell of row 1 current, so the first Down already lands on row 2.
  EXPECT_EQ(Form2->selected_row, 2);
  QTest::keyClick(grid(), Qt::Key_Down);
  EXPECT_EQ(Form2->selected_row, 3);
  Form2->ui->Button2->click();
  EXPECT_EQ(grid_names(3), (std::vector<std::string>{"admin", "ivanov", ""}));
  // The keys never reach the header row.
  for (int i = 0; i < 4; ++i) QTest::keyClick(grid(), Qt::Key_Up);
  // Four presses are more than the way up to row 1 needs; the surplus ones must stop there and not
  // enter row 0.
  EXPECT_EQ(Form2->selected_row, 1);
  EXPECT_EQ(grid()->currentRow(), 1);
  QTest::keyClick(grid(), Qt::Key_Right);
  EXPECT_EQ(grid()->currentColumn(), 1);
  EXPECT_EQ(Form2->selected_row, 1);
}

TEST_F(AdminWindow, TheSelectionIsKeptAcrossSessions) {
  open_session(accounts({"ivanov", "petrov"}));
  click_cell(3, 0);
  Form2->ui->admin_n2->trigger();
  ASSERT_FALSE(Form2->isVisible());
  // The next administrator session: "Удалить" at once deletes the row selected before.
  Form2->init();
  begin_session(globals::user_list[0]);
  // Neither the logout nor the refill by init() resets the selection, so row 3, petrov, is still
  // the target.
  EXPECT_EQ(Form2->selected_row, 3);
  Form2->ui->Button2->click();
  EXPECT_EQ(grid_names(3), (std::vector<std::string>{"admin", "ivanov", ""}));
}

TEST_F(AdminWindow, TheLogoutSavesTheGridEndsTheSessionAndEncryptsBothCopies) {
  open_session(accounts({"ivanov"}));
  // The copies as the login's housekeeping leaves them: plain.
  const std::string users_plain = "username:admin;\r\n", log_plain = "a line of the log\r\n";
  write_bytes("users\\users_admin.lst", users_plain);
  write_bytes("stats\\stats_admin.log", log_plain);
  // Emptied, so that the accounts found after the logout can only come from the grid. It must not
  // be removed instead: without the file the save fails and the session stays open.
  write_bytes("users\\users.lst", "");
  Form2->add(account("petrov", "abcd", "user", 0));

  Form2->ui->admin_n2->trigger();
  EXPECT_EQ(names_of(saved_accounts()), (std::vector<std::string>{"admin", "ivanov", "petrov"}));
  EXPECT_FALSE(Form2->isVisible());
  EXPECT_TRUE(Form1->isVisible());
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "Вы вышли из системы"}}));
  const std::vector<std::string> lines = log_lines();
  // Stops the test here, since back() of an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(" Пользователь admin вышел из системы"), std::string::npos);
  for (auto [copy, plain] :
       {std::pair{"users\\users_admin.lst", users_plain}, std::pair{"stats\\stats_admin.log", log_plain}}) {
    SCOPED_TRACE(copy);
    // A changed file alone could also be a damaged one; decrypting it back to the same bytes shows
    // that nothing was lost.
    EXPECT_NE(read_bytes(copy), plain);
    decrypt_file(copy, "plain.out");
    EXPECT_EQ(read_bytes("plain.out"), plain);
  }
}

TEST_F(AdminWindow, ANameInRowsZeroToNineClashesOncePerRow) {
  struct Case {
    const char* name;
    int messages;
  };
  const Case cases[] = {
      {"ivanov", 1},  {"Имя", 1},  // the header row
      {"twin", 2},                 // two rows hold it
      {"Ivanov", 0},               // letter case counts
      {"ivanov ", 0},              // no trimming
  };
  // With the administrator in row 1 these fill rows 2 to 5, "twin" in rows 3 and 5, so next_row is
  // 6. A name without a clash goes into row 6 and moves next_row to 7; a refused one leaves both
  // as they were.
  std::vector<user> list = accounts({"ivanov", "twin", "petrov", "twin"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_session(list);
    user r = account(c.name, "abcd", "user", 0);
    Form2->add(r);
    // One equal message for each clashing row: "twin" gives two, a free name an empty list.
    EXPECT_EQ(messages(), std::vector<Message>(static_cast<std::size_t>(c.messages),
                                               {"", "пользователь с таким именем уже существует"}));
    EXPECT_EQ(Form2->next_row, c.messages ? 6 : 7);
    EXPECT_EQ(Form2->cell(0, 6), c.messages ? "" : c.name);
    restart();
  }
}

TEST_F(AdminWindow, AnAddedRowIsDatedWhenItIsAdded) {
  open_session(accounts({"ivanov"}));
  // The 600 milliseconds are there to be lost: the cell holds whole seconds, so the saved time
  // below is exactly 14:05:09.
  set_now(rtl::encode_date_time(2026, 4, 10, 14, 5, 9, 600));
  // The date of 2020 in the record must not show up anywhere: add() puts the current time in its
  // place.
  user r = account("petrov", "abcd", "user", rtl::encode_date(2020, 1, 1));
  r.allowed = {"common", "_"};
  r.file1 = {"r", "w"};
  r.questions = {1, 2, 3};
  Form2->add(r);
  EXPECT_EQ(Form2->next_row, 4);
  EXPECT_EQ(Form2->cell(9, 3), "10.04.2026 14:05:09");
  EXPECT_EQ(Form2->cell(3, 3), "common,_");
  EXPECT_EQ(Form2->cell(5, 3), "r,w");
  EXPECT_EQ(Form2->cell(7, 3), "1,2,3");
  EXPECT_EQ(Form2->cell(10, 3), "user");

  Form2->ui->admin_n2->trigger();
  const std::vector<user> saved = saved_accounts();
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[2].last_login, rtl::encode_date_time(2026, 4, 10, 14, 5, 9));
  EXPECT_EQ(saved[2].allowed, (std::array<std::string, 2>{"common", "_"}));
  EXPECT_EQ(saved[2].questions, (std::array<std::int32_t, 3>{1, 2, 3}));
  EXPECT_TRUE(matches_stored(saved[2].password, "abcd"));
  EXPECT_TRUE(matches_stored(saved[2].answers[1], "two"));
}

TEST_F(AdminWindow, TheTenthAccountIsKeptUnseenAndMovesUpWhenARowIsDeleted) {
  std::vector<std::string> names;
  for (int i = 1; i <= 9; ++i) names.push_back("user" + std::to_string(i));
  open_session(accounts(names));  // the administrator and nine users: ten accounts
  EXPECT_EQ(grid()->rowCount(), 10);
  // Ten accounts take rows 1 to 10, while the table widget has only rows 0 to 9. Row 10 and those
  // after it can be read through Form2->cell but not through the widget.
  EXPECT_EQ(Form2->next_row, 11);
  EXPECT_EQ(Form2->cell(0, 10), "user9");
  EXPECT_EQ(Form2->cell(10, 10), "user");

  // The clash check does not look at row 10: the name is added a second time, unseen.
  Form2->add(account("user9", "abcd", "user", 0));
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(Form2->next_row, 12);
  EXPECT_EQ(Form2->cell(0, 11), "user9");

  click_cell(3, 0);  // user2
  Form2->ui->Button2->click();
  // Everything below row 3 moves up by one: user3 from row 4 to 3, the first user9 from 10 to 9,
  // the second from 11 to 10, and next_row from 12 to 11.
  EXPECT_EQ(Form2->next_row, 11);
  EXPECT_EQ(Form2->cell(0, 3), "user3");
  EXPECT_EQ(Form2->cell(0, 9), "user9");  // from the hidden row 10 into sight
  EXPECT_EQ(Form2->cell(0, 10), "user9");
  EXPECT_EQ(Form2->cell(0, 11), "");
  // Asks the widget itself, since cell() also answers for rows that it does not have.
  EXPECT_EQ(grid()->item(9, 0)->text().toStdString(), "user9");

  Form2->ui->admin_n2->trigger();
  const std::vector<std::string> saved = names_of(saved_accounts());
  // Eleven accounts less the deleted one. Rows beyond the visible grid are saved too, and saved[i]
  // is row i + 1.
  ASSERT_EQ(saved.size(), 10u);
  EXPECT_EQ(saved[1], "user1");
  EXPECT_EQ(saved[2], "user3");
  EXPECT_EQ(saved[8], "user9");
  EXPECT_EQ(saved[9], "user9");
}

TEST_F(AdminWindow, ARefillEmptiesTheRowsOfAccountsTheFileNoLongerHolds) {
  open_session(accounts({"ivanov", "petrov"}));
  write_users(accounts({"ivanov"}));
  Form2->init();
  EXPECT_EQ(Form2->next_row, 3);
  for (int column = 0; column < 11; ++column) EXPECT_EQ(Form2->cell(column, 3), "");
  // A name left behind in row 3 would count as a clash here and bring up the message.
  Form2->add(account("petrov", "abcd", "user", 0));
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(Form2->cell(0, 3), "petrov");

  // Also rows beyond the ninth.
  std::vector<std::string> names;
  // Eleven users and the administrator reach row 12, three rows past the last visible one.
  for (int i = 1; i <= 11; ++i) names.push_back("user" + std::to_string(i));
  write_users(accounts(names));
  Form2->init();
  EXPECT_EQ(Form2->cell(0, 12), "user11");
  write_users(accounts({"ivanov"}));
  Form2->init();
  for (int row = 3; row <= 12; ++row) EXPECT_EQ(Form2->cell(0, row), "") << row;
}

TEST_F(AdminWindow, ALogoutThatCannotSaveLeavesTheSessionOpen) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"users.lst missing", [] { std::filesystem::remove("users/users.lst"); }, "File not found"},
      {"date format changed", [] { rtl::format_settings().short_date_format = "yyyy/MM/dd"; },
       "'30.12.1899' is not a valid date and time"},
  };
  // The format settings are shared by the whole program, so they are put back right after the
  // logout attempt, before any check or later case uses them.
  const auto saved_settings = rtl::format_settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_session(accounts({"ivanov"}));
    // Plain text that must still be plain afterwards: a failed save may not go on to encrypt the
    // copies.
    write_bytes("users\\users_admin.lst", "plain\r\n");
    const std::string before = read_bytes("users\\users.lst");
    // Done only now, because opening the session needs both the file and the usual date format. In
    // the second case the grid holds dates as dd.mm.yyyy, and the administrator's, date value 0,
    // is 30.12.1899; it is the first that the new format cannot read.
    c.spoil();
    Form2->ui->admin_n2->trigger();
    rtl::format_settings() = saved_settings;
    EXPECT_EQ(messages(), (std::vector<Message>{{"", c.error}}));
    EXPECT_TRUE(Form2->isVisible());
    EXPECT_FALSE(Form1->isVisible());
    EXPECT_EQ(read_bytes("users\\users_admin.lst"), "plain\r\n");
    // In the first case the file is gone and there is nothing to compare.
    if (std::filesystem::exists("users/users.lst")) {
      EXPECT_EQ(read_bytes("users\\users.lst"), before);
    }
    restart();
    // restart() does not touch the data files, so the one that a case removed or kept is written
    // anew.
    write_users(accounts({"ivanov"}));
  }
}

// A hand-made users.lst with a value that breaks the value rule (a quote): the logout writes what
// was read, so the administrator can log out, and can delete that account's row.
TEST_F(AdminWindow, AValueAHandMadeFileHeldIsWrittenBackAtTheLogout) {
  for (const bool delete_it : {false, true}) {
    SCOPED_TRACE(delete_it ? "the row deleted" : "the row kept");
    write_users(accounts({"ivanov", "petrov"}));
    std::string hand_made = read_bytes("users\\users.lst");
    const std::string home = "home_path:ivanov;";
    // Without this stop a missing field would make replace() throw on npos.
    ASSERT_NE(hand_made.find(home), std::string::npos);
    // The value holds a ';', the character that ends a field, inside quotes. Reading must keep it
    // whole, quotes included.
    hand_made.replace(hand_made.find(home), home.size(), "home_path:\"iv;anov\";");
    write_bytes("users\\users.lst", hand_made);
    // The steps of open_session() by hand, as that would first write its own list over the
    // hand-made file.
    start();
    Form2->init();
    globals::current_user = 0;
    globals::session_user = globals::user_list[0];
    begin_session(globals::session_user);
    clear_messages();
    ASSERT_EQ(Form2->cell(2, 2), "\"iv;anov\"");
    if (delete_it) {
      click_cell(2, 0);
      Form2->ui->Button2->click();
    }

    Form2->ui->admin_n2->trigger();
    EXPECT_EQ(messages(), (std::vector<Message>{{"", "Вы вышли из системы"}}));
    EXPECT_FALSE(Form2->isVisible());
    EXPECT_TRUE(Form1->isVisible());
    ASSERT_FALSE(log_lines().empty());
    EXPECT_NE(log_lines().back().find(" Пользователь admin вышел из системы"), std::string::npos);
    if (delete_it) {
      EXPECT_EQ(names_of(saved_accounts()), (std::vector<std::string>{"admin", "petrov"}));
    } else {
      // Compares bytes, not parsed accounts: a row nobody touched must come back exactly as it was
      // written by hand.
      EXPECT_EQ(read_bytes("users\\users.lst"), hand_made);
    }
    restart();
  }
}

TEST_F(AdminWindow, TheMenuMakesTheReportAndShowsTheRsaWindow) {
  open_session(accounts({"ivanov"}));
  // The log is kept in the ANSI code page and the literals here are UTF-8, hence the conversion on
  // the way in and out. Of the two lines only the error goes into the report; the log itself ends
  // up empty.
  write_bytes("stats\\stats.log",
              rtl::utf8_to_ansi("01.04.2026 10:00:00 Ошибка. Пользователь не прошел регистрацию\r\n"
                                "01.04.2026 10:01:00 Пользователь ivanov вошел в систему\r\n"));
  Form2->ui->N3->trigger();
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(rtl::ansi_to_utf8(read_bytes("stats\\stats_analyzed.log")),
            "01.04.2026 10:00:00 Ошибка. Пользователь не прошел регистрацию\r\n");
  EXPECT_EQ(read_bytes("stats\\stats.log"), "");

  EXPECT_FALSE(Form4->isVisible());
  Form2->ui->N2->trigger();
  EXPECT_TRUE(Form4->isVisible());
  // Both windows are visible after trigger() has returned, so showing the RSA window neither
  // blocks nor hides this one.
  EXPECT_TRUE(Form2->isVisible());
}

TEST_F(AdminWindow, AddShowsTheDialogModelessAndTheTitleBarCloseIsIgnored) {
  open_session(accounts({"ivanov"}));
  Form2->ui->Button1->click();
  // That this line is reached with the dialog still open already shows it is modeless; a dialog
  // run by exec() would hold the click until it closed.
  EXPECT_TRUE(OKBottomDlg->isVisible());
  EXPECT_FALSE(OKBottomDlg->isModal());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  gui_testing::close_by_title_bar(Form2);
  EXPECT_TRUE(Form2->isVisible());
  // The ignored close must not act as a logout either, which would have left its message.
  EXPECT_TRUE(messages().empty());
}

}  // namespace
