#include "acsdesk/windows/admin_window.h"

#include <QAction>
#include <QBrush>
#include <QCloseEvent>
#include <QFont>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>

#include <utility>

#include "acsdesk/windows/add_user.h"
#include "acsdesk/core/encrypt.h"
#include "acsdesk/windows/encrypt_window.h"
#include "acsdesk/windows/application.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/core/stats.h"
#include "platform/rtl/convert.h"
#include "platform/rtl/date_time.h"
#include "ui_admin_window.h"

TForm2* Form2 = nullptr;

namespace {

// The column headers of row 0, in column order.
constexpr std::array<const char*, TForm2::kColumns> kHeaders = {"Имя",    "Пароль",  "Папка",   "Разрешено",
                                                                "Файлы",  "Права 1", "Права 2", "Вопросы",
                                                                "Ответы", "Время",   "Тип"};

enum Column {
  kName,
  kPassword,
  kHome,
  kAllowed,
  kFiles,
  kRights1,
  kRights2,
  kQuestions,
  kAnswers,
  kTime,
  kRole
};

QString q(const std::string& s) { return QString::fromStdString(s); }

template <std::size_t N>
std::string joined(const std::array<std::string, N>& values) {
  std::string text;
  for (std::size_t m = 0; m < N; ++m) text += (m == 0 ? "" : ",") + values[m];
  return text;
}

// A list cell split as the logout reads it: the comma separates, a blank before a piece is
// dropped, an empty piece is skipped. Piece m fills element m; elements without a piece stay
// empty, pieces beyond the field's size are ignored.
template <std::size_t N>
std::array<std::string, N> split(const std::string& cell) {
  const rtl::StringList pieces = parse_fields(cell, ",", " ");
  std::array<std::string, N> values;
  for (int m = 0; m < static_cast<int>(N) && m < pieces.count(); ++m) {
    values[static_cast<std::size_t>(m)] = pieces[m];
  }
  return values;
}

}  // namespace

TForm2::TForm2(SessionEnd session_end, QWidget* parent)
    : QMainWindow(parent), ui(new Ui::TForm2), session_end_(std::move(session_end)) {
  ui->setupUi(this);
  move(71, 214);
  setWindowState(Qt::WindowMaximized);

  QTableWidget* grid = ui->StringGrid1;
  grid->setRowCount(kRows);
  grid->setColumnCount(kColumns);
  // The grid is as high as its ten rows and its scroll bar, so the header row never scrolls out
  // of sight.
  const int row_height = grid->fontMetrics().height() + 8;
  grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  grid->verticalHeader()->setMinimumSectionSize(1);
  grid->verticalHeader()->setDefaultSectionSize(row_height);
  grid->setFixedHeight(kRows * row_height + 2 * grid->frameWidth() +
                       grid->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, grid));
  grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  grid->horizontalHeader()->setDefaultSectionSize(110);
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      auto* item = new QTableWidgetItem;
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      grid->setItem(row, column, item);
    }
  }
  // FormCreate: the header row. Like a fixed row it can be neither selected nor entered by the
  // keys; it is drawn in the colours of a header.
  const QPalette palette = grid->palette();
  QFont bold = grid->font();
  bold.setBold(true);
  for (int column = 0; column < kColumns; ++column) {
    QTableWidgetItem* item = grid->item(0, column);
    item->setText(QString::fromUtf8(kHeaders[static_cast<std::size_t>(column)]));
    item->setFlags(Qt::NoItemFlags);
    item->setBackground(palette.brush(QPalette::Button));
    item->setForeground(palette.brush(QPalette::ButtonText));
    item->setFont(bold);
  }

  // The keys start from the first account row, as the header row cannot be entered. Making it
  // current selects nothing.
  grid->selectionModel()->setCurrentIndex(grid->model()->index(1, 0), QItemSelectionModel::NoUpdate);

  // Only a selection the person makes reaches StringGrid1SelectCell: a click or a key moves the
  // selection, while the current cell Qt sets when the grid gets the focus selects nothing.
  ui::connect(grid, &QTableWidget::itemSelectionChanged, this, [this] {
    const QList<QTableWidgetItem*> selected = ui->StringGrid1->selectedItems();
    if (selected.isEmpty()) return;
    StringGrid1SelectCell(selected.front()->column(), selected.front()->row());
  });
  ui::connect(ui->Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  ui::connect(ui->Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  ui::connect(ui->admin_n2, &QAction::triggered, this, [this] { admin_n2Click(); });
  ui::connect(ui->N2, &QAction::triggered, this, [this] { N2Click(); });
  ui::connect(ui->N3, &QAction::triggered, this, [this] { N3Click(); });
}

TForm2::~TForm2() { delete ui; }

void TForm2::closeEvent(QCloseEvent* event) { event->ignore(); }

// ---- cells

std::string TForm2::cell(int column, int row) const {
  if (column < 0 || column >= kColumns || row < 0) return {};
  if (row < kRows) return ui->StringGrid1->item(row, column)->text().toStdString();
  const auto hidden = static_cast<std::size_t>(row - kRows);
  return hidden < hidden_rows_.size() ? hidden_rows_[hidden][static_cast<std::size_t>(column)]
                                      : std::string();
}

void TForm2::set_cell(int column, int row, const std::string& text) {
  if (row < kRows) {
    QTableWidgetItem* item = ui->StringGrid1->item(row, column);
    item->setText(q(text));
    // A text wider than its column is cut off on the screen; the tip shows it whole.
    item->setToolTip(q(text));
    return;
  }
  const auto hidden = static_cast<std::size_t>(row - kRows);
  if (hidden >= hidden_rows_.size()) {
    if (text.empty()) return;
    hidden_rows_.resize(hidden + 1);
  }
  hidden_rows_[hidden][static_cast<std::size_t>(column)] = text;
}

TForm2::Row TForm2::row_cells(int row) const {
  Row cells;
  for (int column = 0; column < kColumns; ++column) {
    cells[static_cast<std::size_t>(column)] = cell(column, row);
  }
  return cells;
}

void TForm2::set_row(int row, const Row& cells) {
  for (int column = 0; column < kColumns; ++column) {
    set_cell(column, row, cells[static_cast<std::size_t>(column)]);
  }
}

TForm2::Row TForm2::cells_of(const user& r) {
  Row cells;
  cells[kName] = r.username;
  cells[kPassword] = r.password;
  cells[kHome] = r.home_path;
  cells[kAllowed] = joined(r.allowed);
  cells[kFiles] = joined(r.allowed_files);
  cells[kRights1] = joined(r.file1);
  cells[kRights2] = joined(r.file2);
  cells[kQuestions] = joined(std::array<std::string, 3>{
      rtl::int_to_str(r.questions[0]), rtl::int_to_str(r.questions[1]), rtl::int_to_str(r.questions[2])});
  cells[kAnswers] = joined(r.answers);
  cells[kTime] = rtl::date_time_to_str(r.last_login);
  cells[kRole] = r.role;
  return cells;
}

user TForm2::record_of(int row) const {
  user r;
  r.username = cell(kName, row);
  r.password = cell(kPassword, row);
  r.role = cell(kRole, row);
  r.home_path = cell(kHome, row);
  r.last_login = rtl::str_to_date_time(cell(kTime, row));
  const std::array<std::string, 3> questions = split<3>(cell(kQuestions, row));
  for (std::size_t m = 0; m < questions.size(); ++m) {
    r.questions[m] = questions[m].empty() ? 0 : rtl::str_to_int(questions[m]);
  }
  r.answers = split<3>(cell(kAnswers, row));
  r.allowed = split<2>(cell(kAllowed, row));
  r.allowed_files = split<2>(cell(kFiles, row));
  r.file1 = split<2>(cell(kRights1, row));
  r.file2 = split<2>(cell(kRights2, row));
  return r;
}

// ---- published operations

void TForm2::init() {
  load_users();
  const int old_end = std::max(next_row, kRows + static_cast<int>(hidden_rows_.size()));
  next_row = 1;
  for (const user& record : globals::user_list) {
    set_row(next_row, cells_of(record));
    ++next_row;
  }
  // Rows an earlier, longer list of accounts left behind would show accounts the file no longer
  // holds, and their names would clash with new ones.
  for (int row = next_row; row < old_end; ++row) set_row(row, Row{});
  hidden_rows_.resize(static_cast<std::size_t>(std::max(0, next_row - kRows)));
}

void TForm2::add(const user& record) {
  bool clash = false;
  for (int row = 0; row < kRows; ++row) {
    if (cell(kName, row) == record.username) {
      ui::message_box("", "пользователь с таким именем уже существует");
      clash = true;
    }
  }
  if (clash) return;
  Row cells = cells_of(record);
  cells[kTime] = rtl::date_time_to_str(rtl::now());
  set_row(next_row, cells);
  ++next_row;
}

// ---- handlers

void TForm2::StringGrid1SelectCell(int, int row) { selected_row = row; }

void TForm2::Button1Click() {
  OKBottomDlg->show();
  OKBottomDlg->raise();
  OKBottomDlg->activateWindow();
}

void TForm2::Button2Click() {
  const int r = selected_row;
  if (r < 1 || r >= next_row) return;
  if (cell(kRole, r) == "administrator") {
    ui::message_box("ошибка", "невозможно удалить");
    return;
  }
  set_row(r, Row{});
  for (int row = r; row < next_row - 1; ++row) set_row(row, row_cells(row + 1));
  set_row(next_row - 1, Row{});
  --next_row;
  hidden_rows_.resize(static_cast<std::size_t>(std::max(0, next_row - kRows)));
}

void TForm2::admin_n2Click() {
  save_grid();
  // The copies are encrypted as soon as the drive is locked, before the logout's message: a
  // program that ends while the message is showing leaves no copy in clear.
  session_end_("administrator", [] {
    ui::run_handler(encrypt_users_copy);
    ui::run_handler(encrypt_log_copy);
  });
}

void TForm2::save_grid() const {
  std::vector<user> records;
  for (int row = 1; row < next_row; ++row) records.push_back(record_of(row));
  save_users(records, next_row - 2);
}

void TForm2::N2Click() {
  Form4->show();
  Form4->raise();
  Form4->activateWindow();
}

void TForm2::N3Click() { analyze_log(); }
