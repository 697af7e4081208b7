#include "acsdesk/ip_system_window.h"

#include <QCloseEvent>

#include "acsdesk/admin_window.h"
#include "acsdesk/ip_system.h"
#include "acsdesk/password.h"
#include "acsdesk/stats.h"
#include "acsdesk/frame.h"
#include "common/ctl_codes.h"
#include "ui_ip_system_window.h"

TForm1* Form1 = nullptr;

std::vector<std::string> program_folders;
std::vector<std::string> drive_folders;

bool session_active = false;
win32::HANDLE held_file1 = win32::INVALID_HANDLE_VALUE;
win32::HANDLE held_file2 = win32::INVALID_HANDLE_VALUE;

TForm1::TForm1(QWidget* parent) : QMainWindow(parent), ui(new Ui::TForm1) {
  ui->setupUi(this);
  move(255, 175);
  ui::connect(ui->N2, &QAction::triggered, this, [this] { N2Click(); });
  ui::connect(ui->N4, &QAction::triggered, this, [this] { N4Click(); });
  ui::run_handler(start_protection);
}

TForm1::~TForm1() { delete ui; }

void TForm1::N2Click() {
  driver_command(acs::GUARD_OPEN_ALL);
  show_folders();
  ui::end_program();
}

void TForm1::N4Click() { PasswordDlg->show(); }

void TForm1::closeEvent(QCloseEvent* event) {
  event->accept();
  ui::end_program();
}

void start_protection() {
  open_driver();
  driver_set_drive('A');
}

void hide_folders() {}
void show_folders() {}

void begin_session(const user& record) {
  if (record.role == "administrator") {
    log_event("login", record.username);
    show_folders();
    Form1->hide();
    Form2->showMaximized();
    driver_command(acs::GUARD_OPEN_ALL);
  } else if (record.role == "user") {
    // The user's session comes with the user window's watchers and the challenge.
  }
}

void end_session(const std::string& role) { (void)role; }
