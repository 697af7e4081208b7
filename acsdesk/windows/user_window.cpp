#include "acsdesk/windows/user_window.h"

#include <QCloseEvent>
#include <QMetaObject>

#include <cstdint>
#include <utility>

#include "acsdesk/core/file_routines.h"
#include "acsdesk/windows/application.h"
#include "acsdesk/windows/password.h"
#include "acsdesk/core/stats.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/string_list.h"
#include "ui_user_window.h"

TForm3* Form3 = nullptr;

bool globals::write_seen = false;
bool globals::attr_seen = false;
bool globals::write_pending = false;

namespace {

// The watchers' root at creation: the root of the protected drive.
constexpr const char* kDriveRoot = "A:\\";

// The account at current_user. A report can come before any login (the drive is watched from
// start-up), when user_list may still be empty: a bad position is the list index error.
const user& current_account() {
  if (globals::current_user < 0 || static_cast<std::size_t>(globals::current_user) >= globals::user_list.size()) {
    rtl::throw_list_index_error(globals::current_user);
  }
  return globals::user_list[static_cast<std::size_t>(globals::current_user)];
}

}  // namespace

// ---- the change watcher ----

TShellChangeNotifier::TShellChangeNotifier(const std::string& root, win32::DWORD filter, QObject* parent)
    : QObject(parent) {
  // Runs on the watcher's thread: the report is queued to this object's thread, where Change is
  // raised; queued calls to one object run in the order they were queued. A report that was
  // still queued when the watcher was pointed elsewhere is of the old folder and raises nothing.
  watcher_ = std::make_unique<win32::ChangeNotifier>(root, filter, [this](std::uint64_t number) {
    QMetaObject::invokeMethod(
        this,
        [this, number] {
          if (number == watcher_->root_number()) emit Change();
        },
        Qt::QueuedConnection);
  });
}

TShellChangeNotifier::~TShellChangeNotifier() {
  // No report may be queued to a half-destroyed object: the thread ends first.
  watcher_.reset();
}

void TShellChangeNotifier::set_root(const std::string& root) { watcher_->set_root(root); }

std::string TShellChangeNotifier::root() const { return watcher_->root(); }

// ---- the window ----

TForm3::TForm3(SessionEnd session_end, QWidget* parent)
    : QMainWindow(parent), ui(new Ui::TForm3), session_end_(std::move(session_end)) {
  ui->setupUi(this);
  move(63, 365);
  ShellChangeNotifier1 = new TShellChangeNotifier(kDriveRoot, win32::FILE_NOTIFY_CHANGE_LAST_WRITE, this);
  ShellChangeNotifier1->setObjectName("ShellChangeNotifier1");
  ShellChangeNotifier2 = new TShellChangeNotifier(kDriveRoot, win32::FILE_NOTIFY_CHANGE_ATTRIBUTES, this);
  ShellChangeNotifier2->setObjectName("ShellChangeNotifier2");
  ui::connect(ui->user_n2, &QAction::triggered, this, [this] { user_n2Click(); });
  ui::connect(ShellChangeNotifier1, &TShellChangeNotifier::Change, this,
              [this] { ShellChangeNotifier1Change(); });
  ui::connect(ShellChangeNotifier2, &TShellChangeNotifier::Change, this,
              [this] { ShellChangeNotifier2Change(); });
  ui::run_handler([this] { FormCreate(); });
}

TForm3::~TForm3() {
  // The watchers' threads are woken and joined before the window's parts go.
  delete ShellChangeNotifier1;
  delete ShellChangeNotifier2;
  delete ui;
}

void TForm3::FormCreate() { globals::write_pending = false; }

void TForm3::user_n2Click() {
  hide();
  session_end_("user", {});
}

void TForm3::ShellChangeNotifier1Change() {
  if (globals::write_seen) log_event("write", current_account().username);
  globals::write_seen = true;
  globals::write_pending = true;
}

void TForm3::ShellChangeNotifier2Change() {
  if (globals::attr_seen && !globals::write_pending && globals::session_active) {
    // Whole seconds of the month, as an unsigned difference: across a month's turn it wraps to a
    // very large number, which counts as old.
    const std::uint32_t age = static_cast<std::uint32_t>(second_of_month(rtl::now())) -
                              static_cast<std::uint32_t>(second_of_month(globals::last_event_time));
    if (age > 2) log_event("fail", current_account().username);
  }
  globals::attr_seen = true;
  globals::write_pending = false;
}

void TForm3::closeEvent(QCloseEvent* event) {
  // end_session closes the window itself; only the person's close is refused.
  if (event->spontaneous()) {
    event->ignore();
  } else {
    event->accept();
  }
}
