#include "acsdesk/windows/typed_secret.h"

#include <QByteArray>
#include <QLineEdit>
#include <QString>

#include <sodium.h>

namespace {

void wipe_bytes(QByteArray& bytes) {
  // data() of a buffer nobody else shares is the buffer itself.
  if (!bytes.isEmpty()) sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

// The field's text, the field emptied. setText (unlike clear) also drops the field's undo
// history, which would otherwise keep what was typed; the copy answered is then the only holder
// of the text's buffer.
QString take_text(QLineEdit* field) {
  QString text = field->text();
  field->setText(QString());
  return text;
}

}  // namespace

void wipe(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
}

void wipe(QString& secret) {
  if (!secret.isEmpty()) {
    sodium_memzero(secret.data(), static_cast<std::size_t>(secret.size()) * sizeof(QChar));
  }
}

TypedSecret::TypedSecret(QLineEdit* field) {
  QString typed = take_text(field);
  QByteArray utf8 = typed.toUtf8();
  text_.assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  wipe_bytes(utf8);
  wipe(typed);
}

TypedSecret::~TypedSecret() { wipe(text_); }

void wipe_field(QLineEdit* field) {
  QString text = take_text(field);
  wipe(text);
}
