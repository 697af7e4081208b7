// A typed password taken out of its field: the text as typed, the field empty, and nothing of it
// left for the field's undo to bring back.
#include <QLineEdit>
#include <QString>

#include <string>

#include "acsdesk/windows/typed_secret.h"
#include "tests/gui/support/gui_test.h"

namespace {

struct Typed {
  const char* what;
  QString typed;
  std::string utf8;
};

const Typed kTyped[] = {
    {"latin", "secret", "secret"},
    {"cyrillic", QString::fromUtf8("пароль"), "пароль"},
    {"one letter", "x", "x"},
    {"long", QString(300, 'q'), std::string(300, 'q')},
};

// A field in the echo mode, shown, with the text typed into it key by key (as a person types,
// so that the field's undo history holds it).
void type_into(QLineEdit& field, QLineEdit::EchoMode mode, const QString& text) {
  field.setEchoMode(mode);
  field.show();
  gui_testing::type_text(&field, text);
}

TEST(TypedSecret, TakesTheTextAsTypedAndLeavesNothingToUndo) {
  gui_testing::ensure_application();
  for (QLineEdit::EchoMode mode : {QLineEdit::Normal, QLineEdit::Password}) {
    for (const Typed& c : kTyped) {
      SCOPED_TRACE(std::string(c.what) + (mode == QLineEdit::Normal ? ", shown" : ", masked"));
      QLineEdit field;
      type_into(field, mode, c.typed);
      ASSERT_EQ(field.text(), c.typed);
      {
        const TypedSecret secret(&field);
        EXPECT_EQ(secret.text(), c.utf8);
        EXPECT_TRUE(field.text().isEmpty());
      }
      field.setEchoMode(QLineEdit::Normal);  // undo works in a field that shows its text only
      field.undo();
      EXPECT_TRUE(field.text().isEmpty());
    }
  }
}

TEST(TypedSecret, AnEmptyFieldGivesAnEmptyText) {
  gui_testing::ensure_application();
  QLineEdit field;
  const TypedSecret secret(&field);
  EXPECT_EQ(secret.text(), "");
  EXPECT_TRUE(field.text().isEmpty());
}

TEST(TypedSecret, WipeFieldEmptiesItForGood) {
  gui_testing::ensure_application();
  for (const Typed& c : kTyped) {
    SCOPED_TRACE(c.what);
    QLineEdit field;
    type_into(field, QLineEdit::Normal, c.typed);
    wipe_field(&field);
    EXPECT_TRUE(field.text().isEmpty());
    field.undo();
    EXPECT_TRUE(field.text().isEmpty());
  }
}

TEST(TypedSecret, WipeOverwritesTheTextWhereItLies) {
  for (const Typed& c : kTyped) {
    SCOPED_TRACE(c.what);
    std::string text = c.utf8;
    const char* where = text.data();
    wipe(text);
    EXPECT_EQ(text.data(), where);
    EXPECT_EQ(text, std::string(c.utf8.size(), '\0'));
    QString wide = c.typed;
    wide.detach();
    wipe(wide);
    EXPECT_EQ(wide, QString(c.typed.size(), QChar(0)));
  }
}

}  // namespace
