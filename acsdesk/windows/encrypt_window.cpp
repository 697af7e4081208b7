#include "acsdesk/windows/encrypt_window.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <climits>
#include <filesystem>
#include <memory>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/windows/application.h"
#include "platform/rtl/convert.h"
#include "platform/win32/files.h"
#include "ui_encrypt_window.h"

TForm4* Form4 = nullptr;
tmessage globals::sent_message;
tmessage globals::received_message;

namespace {

// Files longer than a few of the file operation's chunks (64 KiB) are worked through under a
// progress dialog; shorter ones take a moment.
constexpr std::int64_t kProgressFrom = 4 * kFileChunk;

std::string text_of(const QLineEdit* field) { return field->text().toStdString(); }

QString number_text(std::int64_t value) { return QString::fromStdString(rtl::int_to_str(value)); }

}  // namespace

TForm4::TForm4(QWidget* parent) : QWidget(parent), ui(new Ui::TForm4) {
  ui->setupUi(this);
  setFixedSize(502, 385);

  ui::connect(ui->Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  // The p and q fields share the handlers of the open- and closed-key fields: a change in p
  // reads the open-key field again, a change in q the closed-key field.
  ui::connect(ui->Edit1, &QLineEdit::textChanged, this, [this] { Edit1Change(); });
  ui::connect(ui->Edit7, &QLineEdit::textChanged, this, [this] { Edit1Change(); });
  ui::connect(ui->Edit2, &QLineEdit::textChanged, this, [this] { Edit2Change(); });
  ui::connect(ui->Edit8, &QLineEdit::textChanged, this, [this] { Edit2Change(); });
  ui::connect(ui->Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  ui::connect(ui->Edit4, &QLineEdit::textChanged, this, [this] { Edit4Change(); });
  ui::connect(ui->Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
  ui::connect(ui->Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
  ui::connect(ui->Button5, &QPushButton::clicked, this, [this] { Button5Click(); });
  ui::connect(ui->Button6, &QPushButton::clicked, this, [this] { Button6Click(); });

  ui::run_handler([this] { FormCreate(); });
}

TForm4::~TForm4() { delete ui; }

void TForm4::gen_keys() { ::gen_keys(); }

void TForm4::FormCreate() { globals::sent_message.text = text_of(ui->Edit4); }

void TForm4::Button1Click() {
  gen_keys();
  ui->Edit1->setText(number_text(globals::key_o));
  ui->Edit2->setText(number_text(globals::key_c));
  ui->Edit7->setText(number_text(globals::prime_p));
  ui->Edit8->setText(number_text(globals::prime_q));
}

// A field that holds no whole number raises the conversion error, and the key keeps its value.
void TForm4::Edit1Change() { globals::key_o = rtl::str_to_int64(text_of(ui->Edit1)); }

void TForm4::Edit2Change() { globals::key_c = rtl::str_to_int64(text_of(ui->Edit2)); }

void TForm4::Edit4Change() { globals::sent_message.text = text_of(ui->Edit4); }

bool TForm4::keys_present() {
  if (globals::qq > 0) return true;
  ui::message_box("ошибка", "необходимо сгенерировать ключи");
  return false;
}

// With an odd open exponent a negative message signs to the negative of its magnitude's
// signature, since every remainder keeps the sign of its dividend; it checks out the same way.
std::int64_t TForm4::signature_of(const QString& field) {
  return mod_pow(rtl::str_to_int64(field.toStdString()), globals::key_o, globals::qq);
}

void TForm4::Button4Click() {
  if (!keys_present()) return;
  globals::sent_message.signature = signature_of(ui->Edit4->text());
  ui->Edit3->setText(number_text(globals::sent_message.signature));
}

// A signature of 0 counts as none, so a message whose signature is 0 is signed again each time.
void TForm4::Button2Click() {
  if (globals::sent_message.signature == 0) {
    if (!keys_present()) return;
    globals::sent_message.signature = signature_of(ui->Edit4->text());
  }
  globals::received_message = globals::sent_message;
  ui->Edit5->setText(QString::fromStdString(globals::received_message.text));
  ui->Edit6->setText(number_text(globals::received_message.signature));
}

void TForm4::Button3Click() {
  if (!keys_present()) return;
  const std::int64_t s = signature_of(ui->Edit5->text());
  globals::received_message.signature = s;
  ui->Edit6->setText(number_text(s));
  if (s != globals::sent_message.signature) ui::message_box("ошибка", "сигнатуры не совпадают");
}

void TForm4::Button5Click() { file_operation(true); }

void TForm4::Button6Click() { file_operation(false); }

void TForm4::file_operation(bool encrypting) {
  // The program's data files are named relative to the working folder, so it is the same after
  // the dialog whatever the dialog did to it, also when the operation fails.
  const std::string working_folder = win32::current_folder();
  std::string written;  // the result's full path, once the operation has finished
  try {
    const std::string file = ui::open_file_dialog(this);
    if (!file.empty() && keys_present()) {
      const std::string destination = file + (encrypting ? "_e" : "_d");
      if (transform_with_progress(encrypting, file, destination)) {
        // Named in full while the folder a relative name was read in is still the current one.
        written = std::filesystem::absolute(destination).lexically_normal().string();
      }
    }
  } catch (...) {
    try {
      win32::set_current_folder(working_folder);
    } catch (...) {
      // The operation's own error is the one shown.
    }
    throw;
  }
  win32::set_current_folder(working_folder);
  // The person learns that the file is done and where the result went; a stopped operation left
  // nothing and says nothing.
  if (!written.empty()) ui::message_box("", (encrypting ? "Файл зашифрован: " : "Файл дешифрован: ") + written);
}

bool TForm4::transform_with_progress(bool encrypting, const std::string& source,
                                     const std::string& destination) {
  std::unique_ptr<QProgressDialog> dialog;
  int shift = 0;  // the byte counts go to the dialog divided by 2^shift, so that they fit an int
  const FileProgress progress = [&](std::int64_t done, std::int64_t total) {
    if (total <= kProgressFrom) return true;
    if (!dialog) {
      while ((total >> shift) > INT_MAX) ++shift;
      const QString what =
          encrypting ? QStringLiteral("Шифрование файла") : QStringLiteral("Дешифрование файла");
      dialog = std::make_unique<QProgressDialog>(what + "\n" + QString::fromStdString(source),
                                                 QCoreApplication::translate("QProgressDialog", "Cancel"), 0,
                                                 static_cast<int>(total >> shift), this);
      dialog->setObjectName(QStringLiteral("FileProgress"));
      dialog->setWindowTitle(windowTitle());
      dialog->setMinimumWidth(360);  // room for the caption
      // Application-modal: no key change, logout or second file operation runs mid-file.
      dialog->setWindowModality(Qt::ApplicationModal);
      dialog->setMinimumDuration(0);
      dialog->setAutoClose(false);
      dialog->setAutoReset(false);
      dialog->show();
      // The first chunk may take a moment: the dialog is painted before it begins. The window
      // system shows it within a moment; a dialog it never shows is not waited for longer.
      QTimer wake;
      wake.start(20);
      QElapsedTimer waited;
      waited.start();
      while (!dialog->windowHandle()->isExposed() && waited.elapsed() < 1000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      }
    }
    dialog->setValue(static_cast<int>(done >> shift));
    // Repaints the windows and lets the dialog's "Cancel" be pressed.
    QCoreApplication::processEvents();
    return !dialog->wasCanceled();
  };
  return encrypting ? encrypt_file(source, destination, progress) : decrypt_file(source, destination, progress);
}
