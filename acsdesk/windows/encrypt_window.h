// The RSA window (TForm4), the window of the encrypt unit: the administrator's bench for the key
// set. It makes and shows a new key set, takes typed exponents, signs a short numeric message,
// passes the message and its signature to a receiving side and checks them there, and encrypts or
// decrypts a file picked in the open-file dialog.
//
// The window keeps no key of its own: every number it shows or reads is the key set of the encrypt
// unit. Closing it only hides it, so its fields and the two messages keep their contents for the
// rest of the run.
#pragma once

#include <QWidget>

#include <cstdint>
#include <string>

namespace Ui {
class TForm4;
}

// A message with its signature (0: none computed).
struct tmessage {
  std::string text;  // as typed: digits, optionally signed
  std::int64_t signature = 0;
};

namespace globals {

// The sending side: its text follows the message field at every change; its signature is set by
// "Посчитать", or by "Передать" while it is still 0.
extern tmessage sent_message;
// The receiving side: the copy "Передать" makes of sent_message; "Проверить" overwrites its
// signature.
extern tmessage received_message;

}  // namespace globals

class TForm4 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm4(QWidget* parent = nullptr);
  ~TForm4() override;

  // A new key set in the encrypt unit (gen_keys there); shows nothing and stores nothing.
  void gen_keys();

  // The handlers, in the order of the window's controls.
  void FormCreate();
  void Button1Click();  // "Генерация ключей"
  void Edit1Change();   // the open-key field or the p field changed
  void Edit2Change();   // the closed-key field or the q field changed
  void Button2Click();  // "Передать"
  void Edit4Change();   // the message field changed
  void Button4Click();  // "Посчитать"
  void Button3Click();  // "Проверить"
  void Button5Click();  // "Зашифровать файл"
  void Button6Click();  // "Дешифровать файл"

  Ui::TForm4* ui;

 private:
  // "необходимо сгенерировать ключи" when no key set is present; true when there is one.
  bool keys_present();
  // The signature of the number in a field: number^key_o mod qq.
  std::int64_t signature_of(const QString& field);
  // Picks a file and writes its encrypted (or decrypted) form beside it, under its name with the
  // suffix; the working folder is the same afterwards, also when the operation failed. A finished
  // operation says so, naming the file written, in a message box with an empty caption.
  void file_operation(bool encrypting);
  // Runs the encryption or decryption of source to destination; a long file shows a modal
  // progress dialog whose cancel button (Qt's own, in the program's language) stops the operation
  // and leaves no destination behind. True when the operation finished, false when it was stopped.
  bool transform_with_progress(bool encrypting, const std::string& source, const std::string& destination);
};

extern TForm4* Form4;
