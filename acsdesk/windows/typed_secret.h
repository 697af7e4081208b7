// A password as the person typed it, taken out of its field for one check: the field is emptied at
// once (its undo history with it), the copies made on the way out of Qt are overwritten, and the
// text itself is overwritten when the check is done and the TypedSecret goes. No typed password
// waits in a dialog, or in the program's memory, for the next person at the keyboard.
#pragma once

#include <string>

class QLineEdit;
class QString;

class TypedSecret {
 public:
  // Takes the field's text (as UTF-8) and empties the field.
  explicit TypedSecret(QLineEdit* field);
  ~TypedSecret();
  TypedSecret(const TypedSecret&) = delete;
  TypedSecret& operator=(const TypedSecret&) = delete;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Empties a field that may hold a typed password, overwriting the text it held.
void wipe_field(QLineEdit* field);

// Overwrites a copy of a secret with zeros, where it lies (its length stays).
void wipe(std::string& secret);
void wipe(QString& secret);
