// The administrator window (TForm2): the accounts in a grid, adding and deleting them, the RSA
// window, the dangerous-action report and the administrator's logout.
//
// The grid is the administrator's working copy of the accounts: row 0 holds the column headers,
// rows 1 to next_row - 1 the accounts in file order. The grid keeps 10 rows; an account beyond the
// ninth lies in row 10 or further, which hold their texts like the others and are filled, moved
// and saved with them, but are neither shown nor selectable. users\users.lst is written only at
// the administrator's logout.
#pragma once

#include <QMainWindow>

#include <array>
#include <string>
#include <vector>

#include "acsdesk/core/file_routines.h"
#include "acsdesk/windows/session_state.h"

namespace Ui {
class TForm2;
}

class TForm2 : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kColumns = 11;
  static constexpr int kRows = 10;  // the grid's rows, header row included

  // session_end is how "Выход" ends the session (the program gives the session core's
  // end_session); the window knows nothing of the main window.
  explicit TForm2(SessionEnd session_end, QWidget* parent = nullptr);
  ~TForm2() override;

  // load_users, then the grid is filled from user_list: record k in row k + 1. Rows after the
  // accounts that an earlier filling or deletion left are emptied.
  void init();
  // Appends the record as a new account row dated now, unless a row from 0 (the header) to 9
  // already holds its name: then every such row gives the clash message and nothing changes.
  void add(const user& record);

  // The handlers.
  // A cell the person selected, by a click or by the keys.
  void StringGrid1SelectCell(int column, int row);
  // "Добавить": shows the add-user dialog, modeless.
  void Button1Click();
  // "Удалить": deletes the account in selected_row, the administrator's excepted.
  void Button2Click();
  // "Сеанс" -> "Выход": the accounts of the grid are saved, the session ends and the two
  // administrator copies are encrypted in place.
  void admin_n2Click();
  // Builds the accounts from the grid's rows and writes them with save_users, as the logout
  // does (an error as record_of or save_users raises it).
  void save_grid() const;
  // "Действия" -> "Система шифрования": shows the RSA window, modeless.
  void N2Click();
  // "Действия" -> "Анализ опасных  действий": the dangerous-action report, with no message.
  void N3Click();

  // The text of a cell; rows 10 and further included. Cells never written are empty.
  std::string cell(int column, int row) const;

  // The first row after the last account row.
  int next_row = 1;
  // The row of the cell the person selected last; 0 until one is selected. Kept across sessions.
  int selected_row = 0;

  Ui::TForm2* ui;

 protected:
  // Every close is ignored, the title bar's and Alt+F4 included: the administrator leaves only by
  // "Выход", which saves the accounts and logs out; end_session hides the window.
  void closeEvent(QCloseEvent* event) override;

 private:
  using Row = std::array<std::string, kColumns>;

  void set_cell(int column, int row, const std::string& text);
  void set_row(int row, const Row& cells);
  Row row_cells(int row) const;
  // The cells of a record as the grid shows them.
  static Row cells_of(const user& record);
  // The record of an account row as the grid holds it.
  user record_of(int row) const;

  // Rows kRows, kRows + 1, ...: kept, not shown.
  std::vector<Row> hidden_rows_;
  SessionEnd session_end_;
};

extern TForm2* Form2;
