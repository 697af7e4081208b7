// The RSA window: its controls, the key fields, the signature bench with its two messages, the
// file buttons with the open-file dialog and the working folder, and the progress of long files.
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "acsdesk/core/encrypt.h"
#include "acsdesk/windows/encrypt_window.h"
#include "acsdesk/windows/application.h"
#include "tests/gui/support/gui_test.h"
#include "tests/support/files.h"
#include "tests/unit/acsdesk/core/crypto_support.h"

namespace {

namespace fs = std::filesystem;
using gui_testing::child;
using gui_testing::GuiTest;
using gui_testing::Message;
using testing_support::pattern;
using testing_support::read_file;
using testing_support::write_file;

using Bytes = std::string;

const Message kNoKeys{"ошибка", "необходимо сгенерировать ключи"};
const Message kMismatch{"ошибка", "сигнатуры не совпадают"};

// What a finished file operation says: the file it wrote, named in full.
Message encrypted(const fs::path& written) { return {"", "Файл зашифрован: " + written.string()}; }
Message decrypted(const fs::path& written) { return {"", "Файл дешифрован: " + written.string()}; }

Message conversion_error(const std::string& text) {
  return {"", "'" + text + "' is not a valid integer value"};
}

// p 65521, q 65537 (a modulus just below 2^32), open exponent 20011.
cryptotest::KeySet test_keys() {
  const std::int64_t p = 65521, q = 65537, e = 20011;
  return {p, q, p * q, e, cryptotest::inverse(e, (p - 1) * (q - 1))};
}

class RsaWindow : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    globals::sent_message = {};
    globals::received_message = {};
    Form4 = new TForm4;
    Form4->show();
  }

  void TearDown() override {
    globals::sent_message = {};
    globals::received_message = {};
    GuiTest::TearDown();
  }

  static QLineEdit* field(const char* name) { return child<QLineEdit>(Form4, name); }
  static std::string text(const char* name) { return field(name)->text().toStdString(); }
  static void click(const char* name) { child<QPushButton>(Form4, name)->click(); }
  // Replaces the field's text as typing over a selection does: one change.
  static void set(const char* name, const std::string& value) {
    field(name)->setText(QString::fromStdString(value));
  }

  static std::int64_t signature(std::int64_t m) { return cryptotest::reference_mod_pow(m, globals::key_o, globals::qq); }
  static std::string signature_text(std::int64_t m) { return std::to_string(signature(m)); }
};

// ---- the window as it opens ----

TEST_F(RsaWindow, ControlsCaptionsAndPlaces) {
  struct Control {
    const char* name;
    const char* kind;
    QRect place;
    const char* caption;
  };
  const Control controls[] = {
      {"Button1", "QPushButton", {24, 24, 233, 25}, "Генерация ключей"},
      {"Label1", "QLabel", {24, 64, -1, -1}, "Открытый ключ"},
      {"Edit1", "QLineEdit", {136, 56, 121, 21}, ""},
      {"Label2", "QLabel", {24, 88, -1, -1}, "Закрытый ключ"},
      {"Edit2", "QLineEdit", {136, 80, 121, 21}, ""},
      {"Label5", "QLabel", {24, 112, -1, -1}, "p"},
      {"Edit7", "QLineEdit", {136, 104, 121, 21}, ""},
      {"Label6", "QLabel", {24, 136, -1, -1}, "q"},
      {"Edit8", "QLineEdit", {136, 128, 121, 21}, ""},
      {"Button2", "QPushButton", {136, 152, 305, 25}, "Передать"},
      {"Label3", "QLabel", {24, 192, -1, -1}, "Сообщение"},
      {"Edit4", "QLineEdit", {136, 184, 121, 21}, "1234"},
      {"Label4", "QLabel", {24, 216, -1, -1}, "Сигнатура"},
      {"Edit3", "QLineEdit", {136, 208, 121, 21}, ""},
      {"Button4", "QPushButton", {136, 232, 121, 25}, "Посчитать"},
      {"Bevel1", "QFrame", {264, 192, 50, 18}, ""},
      {"Edit5", "QLineEdit", {320, 184, 121, 21}, ""},
      {"Edit6", "QLineEdit", {320, 208, 121, 21}, ""},
      {"Button3", "QPushButton", {320, 232, 121, 25}, "Проверить"},
      {"Button5", "QPushButton", {328, 24, 153, 25}, "Зашифровать файл"},
      {"Button6", "QPushButton", {328, 56, 153, 25}, "Дешифровать файл"},
  };
  EXPECT_EQ(Form4->windowTitle().toStdString(), "Система шифрования RSA");
  EXPECT_EQ(Form4->size(), QSize(502, 385));
  EXPECT_EQ(Form4->font().family().toStdString(), "MS Sans Serif");
  EXPECT_EQ(Form4->font().pointSize(), 8);
  for (const Control& c : controls) {
    SCOPED_TRACE(c.name);
    auto* w = child<QWidget>(Form4, c.name);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->metaObject()->className(), c.kind);
    EXPECT_EQ(w->pos(), c.place.topLeft());
    if (c.place.width() > 0) {
      EXPECT_EQ(w->size(), c.place.size());
    }
    QString caption;
    if (auto* b = qobject_cast<QPushButton*>(w)) caption = b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) caption = l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) caption = e->text();
    EXPECT_EQ(caption.toStdString(), c.caption);
  }
  // Each field is named by its label for assistive tools, the two received fields by a name of
  // their own.
  for (const char* label : {"Label1", "Label2", "Label5", "Label6", "Label3", "Label4"}) {
    EXPECT_NE(child<QLabel>(Form4, label)->buddy(), nullptr) << label;
  }
  EXPECT_FALSE(field("Edit5")->accessibleName().isEmpty());
  EXPECT_FALSE(field("Edit6")->accessibleName().isEmpty());
}

TEST_F(RsaWindow, StartsWithTheMessage1234AndNoSignatures) {
  EXPECT_EQ(globals::sent_message.text, "1234");
  EXPECT_EQ(globals::sent_message.signature, 0);
  EXPECT_EQ(globals::received_message.text, "");
  EXPECT_EQ(globals::received_message.signature, 0);
  EXPECT_TRUE(messages().empty());
}

TEST_F(RsaWindow, MessageFieldsTakeAtMostTenCharacters) {
  for (const char* name : {"Edit4", "Edit5"}) {
    SCOPED_TRACE(name);
    field(name)->clear();
    QTest::keyClicks(field(name), "-1234567890123");
    EXPECT_EQ(text(name), "-123456789");
  }
  EXPECT_EQ(globals::sent_message.text, "-123456789");
}

// ---- keys ----

TEST_F(RsaWindow, KeyGenerationShowsTheNewKeySet) {
  click("Button1");
  EXPECT_TRUE(messages().empty());
  ASSERT_GT(globals::qq, 0);
  EXPECT_EQ(globals::qq, globals::prime_p * globals::prime_q);
  EXPECT_EQ(globals::key_o * globals::key_c % ((globals::prime_p - 1) * (globals::prime_q - 1)), 1);
  EXPECT_EQ(text("Edit1"), std::to_string(globals::key_o));
  EXPECT_EQ(text("Edit2"), std::to_string(globals::key_c));
  EXPECT_EQ(text("Edit7"), std::to_string(globals::prime_p));
  EXPECT_EQ(text("Edit8"), std::to_string(globals::prime_q));
}

// The typed exponents are the key set; p and q re-read the exponent fields, and what is typed into
// them is never read. A field that holds no whole number shows the conversion error and the key
// keeps its value.
TEST_F(RsaWindow, KeyFieldsSetTheExponents) {
  struct Case {
    const char* what;
    const char* field;
    const char* typed;
    std::int64_t key_o, key_c;
    std::vector<Message> shown;
  };
  // The fields hold 1 and 2, the keys 11 and 22 before each change.
  const Case cases[] = {
      {"open key", "Edit1", "20011", 20011, 22, {}},
      {"closed key", "Edit2", "-77", 11, -77, {}},
      {"largest", "Edit1", "9223372036854775807", 9223372036854775807, 22, {}},
      {"p re-reads the open key", "Edit7", "5", 1, 22, {}},
      {"q re-reads the closed key", "Edit8", "6", 11, 2, {}},
      {"empty", "Edit1", "", 11, 22, {conversion_error("")}},
      {"letters", "Edit2", "12a", 11, 22, {conversion_error("12a")}},
      {"too large", "Edit1", "9223372036854775808", 11, 22, {conversion_error("9223372036854775808")}},
      {"blank", "Edit2", " 5", 11, 22, {conversion_error(" 5")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set("Edit1", "1");
    set("Edit2", "2");
    set("Edit7", "");
    set("Edit8", "");
    globals::key_o = 11;
    globals::key_c = 22;
    clear_messages();
    set(c.field, c.typed);
    EXPECT_EQ(globals::key_o, c.key_o);
    EXPECT_EQ(globals::key_c, c.key_c);
    EXPECT_EQ(messages(), c.shown);
  }
}

TEST_F(RsaWindow, ATypedPWithAnEmptyOpenKeyFieldGivesTheConversionError) {
  globals::key_o = 17;
  QTest::keyClicks(field("Edit7"), "3");
  EXPECT_EQ(messages(), std::vector<Message>{conversion_error("")});
  EXPECT_EQ(globals::key_o, 17);
}

// ---- the signature bench ----

TEST_F(RsaWindow, SignPassAndCheck) {
  cryptotest::use_keys(test_keys());
  click("Button4");
  EXPECT_EQ(globals::sent_message.signature, signature(1234));
  EXPECT_EQ(text("Edit3"), signature_text(1234));
  click("Button2");
  EXPECT_EQ(globals::received_message.text, "1234");
  EXPECT_EQ(globals::received_message.signature, signature(1234));
  EXPECT_EQ(text("Edit5"), "1234");
  EXPECT_EQ(text("Edit6"), signature_text(1234));
  click("Button3");
  EXPECT_EQ(text("Edit6"), signature_text(1234));
  EXPECT_TRUE(messages().empty());
}

TEST_F(RsaWindow, PassBeforeSignSignsTheCurrentMessageWithoutShowingIt) {
  cryptotest::use_keys(test_keys());
  set("Edit4", "4321");
  click("Button2");
  EXPECT_EQ(globals::sent_message.signature, signature(4321));
  EXPECT_EQ(text("Edit3"), "");
  EXPECT_EQ(text("Edit5"), "4321");
  EXPECT_EQ(text("Edit6"), signature_text(4321));
  click("Button3");
  EXPECT_TRUE(messages().empty());
}

// A change of either message after its signature was made is caught by "Проверить", which then
// shows the signature of the text it checked.
TEST_F(RsaWindow, AChangedMessageDoesNotCheckOut) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::int64_t checked;
  };
  const Case cases[] = {
      {"sent message changed before passing",
       [] {
         click("Button4");
         set("Edit4", "999");
         click("Button2");
       },
       999},
      {"received message changed before checking",
       [] {
         click("Button4");
         click("Button2");
         set("Edit5", "1235");
       },
       1235},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cryptotest::use_keys(test_keys());
    globals::sent_message = {"1234", 0};
    set("Edit4", "1234");
    clear_messages();
    c.change();
    EXPECT_TRUE(messages().empty());
    click("Button3");
    EXPECT_EQ(messages(), std::vector<Message>{kMismatch});
    EXPECT_EQ(globals::received_message.signature, signature(c.checked));
    EXPECT_EQ(text("Edit6"), signature_text(c.checked));
    EXPECT_EQ(globals::sent_message.signature, signature(1234));
  }
  // The passed message kept the old signature of the sending side.
  clear_messages();
  set("Edit4", "999");
  click("Button2");
  EXPECT_EQ(globals::received_message.text, "999");
  EXPECT_EQ(globals::received_message.signature, signature(1234));
}

// With an odd open exponent a negative message signs to the negative of its magnitude's
// signature, and checks out.
TEST_F(RsaWindow, NegativeMessageSignsToTheNegativeSignature) {
  cryptotest::use_keys(test_keys());
  ASSERT_EQ(globals::key_o % 2, 1);
  set("Edit4", "5");
  click("Button4");
  const std::int64_t of_five = globals::sent_message.signature;
  ASSERT_GT(of_five, 0);
  set("Edit4", "-5");
  click("Button4");
  EXPECT_EQ(globals::sent_message.signature, -of_five);
  EXPECT_EQ(text("Edit3"), "-" + std::to_string(of_five));
  click("Button2");
  EXPECT_EQ(text("Edit5"), "-5");
  click("Button3");
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(globals::received_message.signature, -of_five);
}

// 0 signs to 0, which counts as no signature: each "Передать" signs again, so it asks for keys
// once the modulus is gone, where a message with a signature is passed without computing.
TEST_F(RsaWindow, MessageZeroIsSignedAgainAtEachPass) {
  cryptotest::use_keys(test_keys());
  set("Edit4", "0");
  click("Button4");
  EXPECT_EQ(globals::sent_message.signature, 0);
  EXPECT_EQ(text("Edit3"), "0");
  click("Button2");
  EXPECT_EQ(text("Edit6"), "0");
  click("Button3");
  EXPECT_TRUE(messages().empty());

  globals::qq = 0;
  set("Edit5", "");
  click("Button2");
  EXPECT_EQ(messages(), std::vector<Message>{kNoKeys});
  EXPECT_EQ(text("Edit5"), "");

  cryptotest::use_keys(test_keys());
  set("Edit4", "7");
  click("Button4");
  globals::qq = 0;
  clear_messages();
  click("Button2");
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(text("Edit5"), "7");
}

// Without a key set the guard stops every computing handler before it reads a field, computes,
// copies or writes anything.
TEST_F(RsaWindow, WithModulusZeroTheHandlersAskForKeys) {
  struct Case {
    const char* button;
    bool picks_file;
  };
  const Case cases[] = {
      {"Button4", false}, {"Button2", false}, {"Button3", false}, {"Button5", true}, {"Button6", true},
  };
  write_file(work() / "plain", "abcd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    globals::prime_p = globals::prime_q = globals::key_o = globals::key_c = 0;
    globals::qq = 0;
    set("Edit4", "abc");  // would give the conversion error if it were read
    set("Edit5", "");
    set("Edit6", "");
    globals::sent_message.signature = 0;
    globals::received_message = {"old", 5};
    clear_messages();
    if (c.picks_file) file_answers.push_back((work() / "plain").string());
    click(c.button);
    EXPECT_EQ(messages(), std::vector<Message>{kNoKeys});
    EXPECT_EQ(globals::sent_message.signature, 0);
    EXPECT_EQ(globals::received_message.text, "old");
    EXPECT_EQ(globals::received_message.signature, 5);
    EXPECT_EQ(text("Edit3"), "");
    EXPECT_EQ(text("Edit5"), "");
    EXPECT_EQ(text("Edit6"), "");
    EXPECT_FALSE(fs::exists(work() / "plain_e"));
    EXPECT_FALSE(fs::exists(work() / "plain_d"));
  }
  // A file button asks nothing until a file was picked.
  clear_messages();
  click("Button5");
  EXPECT_TRUE(messages().empty());
}

TEST_F(RsaWindow, MessageFieldsThatHoldNoNumberGiveTheConversionError) {
  cryptotest::use_keys(test_keys());
  set("Edit4", "12x");
  click("Button4");
  EXPECT_EQ(messages(), std::vector<Message>{conversion_error("12x")});
  EXPECT_EQ(globals::sent_message.signature, 0);
  EXPECT_EQ(text("Edit3"), "");
  clear_messages();
  click("Button2");
  EXPECT_EQ(messages(), std::vector<Message>{conversion_error("12x")});
  EXPECT_EQ(text("Edit5"), "");
  clear_messages();
  set("Edit5", "");
  click("Button3");
  EXPECT_EQ(messages(), std::vector<Message>{conversion_error("")});
  EXPECT_EQ(globals::received_message.signature, 0);
}

// ---- closing ----

TEST_F(RsaWindow, ClosingHidesAndKeepsFieldsAndMessages) {
  cryptotest::use_keys(test_keys());
  set("Edit1", "20011");
  set("Edit4", "42");
  click("Button4");
  click("Button2");
  gui_testing::close_by_title_bar(Form4);
  EXPECT_FALSE(Form4->isVisible());
  ASSERT_NE(Form4, nullptr);
  Form4->show();
  EXPECT_EQ(text("Edit1"), "20011");
  EXPECT_EQ(text("Edit4"), "42");
  EXPECT_EQ(text("Edit5"), "42");
  EXPECT_EQ(text("Edit3"), signature_text(42));
  EXPECT_EQ(globals::sent_message.text, "42");
  EXPECT_EQ(globals::sent_message.signature, signature(42));
  EXPECT_EQ(globals::received_message.signature, signature(42));
}

// ---- the file buttons ----

class RsaFiles : public RsaWindow {
 protected:
  void SetUp() override {
    RsaWindow::SetUp();
    cryptotest::use_keys(test_keys());
    fs::create_directory(work() / "elsewhere");
  }
};

TEST_F(RsaFiles, EncryptAndDecryptAFileBesideIt) {
  const Bytes plain = "The plain text, of an odd length.";
  const fs::path f = work() / "elsewhere" / "report.txt";
  write_file(f, plain);
  file_answers.push_back(f.string());
  click("Button5");
  ASSERT_TRUE(fs::exists(f.string() + "_e"));
  // The encryption the unit itself gives.
  encrypt_file(f.string(), (work() / "reference").string());
  EXPECT_EQ(read_file(f.string() + "_e"), read_file(work() / "reference"));
  EXPECT_EQ(read_file(f), plain);

  file_answers.push_back(f.string() + "_e");
  click("Button6");
  EXPECT_EQ(read_file(f.string() + "_e_d"), plain);
  EXPECT_EQ(file_dialogs, 2);
  EXPECT_EQ(messages(), (std::vector<Message>{encrypted(f.string() + "_e"), decrypted(f.string() + "_e_d")}));
}

TEST_F(RsaFiles, ACancelledDialogWritesNothing) {
  for (const char* button : {"Button5", "Button6"}) {
    SCOPED_TRACE(button);
    file_answers.push_back("");
    click(button);
  }
  EXPECT_EQ(file_dialogs, 2);
  EXPECT_TRUE(messages().empty());
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(work())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<fs::path>{"drive_a", "elsewhere", "keys", "stats", "users"}));
}

// The program's own dialog offers no delete, rename or new folder: it is read-only. Cancelled, it
// writes nothing.
TEST_F(RsaFiles, TheProgramsDialogIsReadOnly) {
  ui::set_open_file_dialog({});
  bool seen = false;
  bool read_only = false;
  QObject context;
  std::function<void()> look = [&] {
    if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      seen = true;
      read_only = d->testOption(QFileDialog::ReadOnly);
      d->reject();
      return;
    }
    QTimer::singleShot(0, &context, look);
  };
  QTimer::singleShot(0, &context, look);
  click("Button5");
  EXPECT_TRUE(seen);
  EXPECT_TRUE(read_only);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(fs::current_path(), work());
}

// The program's dialog speaks the program's language: Qt's own texts of it come in Russian.
TEST_F(RsaFiles, TheProgramsDialogSpeaksRussian) {
  ui::set_open_file_dialog({});
  std::vector<std::string> texts;
  QObject context;
  std::function<void()> look = [&] {
    if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
        auto* label = d->findChild<QLabel*>(QString::fromLatin1(name));
        texts.push_back(label ? label->text().toStdString() : std::string("no ") + name);
      }
      auto* buttons = d->findChild<QDialogButtonBox*>();
      for (auto which : {QDialogButtonBox::Open, QDialogButtonBox::Cancel}) {
        QPushButton* b = buttons ? buttons->button(which) : nullptr;
        texts.push_back(b ? b->text().toStdString() : "no button");
      }
      auto* types = d->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
      texts.push_back(types ? types->currentText().toStdString() : "no types");
      d->reject();
      return;
    }
    QTimer::singleShot(0, &context, look);
  };
  QTimer::singleShot(0, &context, look);
  click("Button6");
  EXPECT_EQ(texts, (std::vector<std::string>{"Перейти к:", "&Имя файла:", "Типы файлов:", "&Открыть", "Отмена",
                                             "Все файлы (*)"}));
  EXPECT_TRUE(messages().empty());
}

// A dialog may leave the process in the folder of the picked file (or anywhere else); the working
// folder is the one from before afterwards, whatever the outcome.
TEST_F(RsaFiles, TheWorkingFolderIsRestored) {
  struct Case {
    const char* what;
    const char* button;
    const char* picked;  // in "elsewhere"; "" for a cancelled dialog
    std::vector<Message> shown;
    const char* written;
  };
  const fs::path elsewhere = work() / "elsewhere";
  const Case cases[] = {
      {"encrypted", "Button5", "plain", {encrypted(elsewhere / "plain_e")}, "plain_e"},
      {"decrypted", "Button6", "plain", {decrypted(elsewhere / "plain_d")}, "plain_d"},
      {"cancelled", "Button5", "", {}, nullptr},
      {"missing file", "Button5", "absent", {{"", "File not found"}}, nullptr},
      {"missing file, decrypting", "Button6", "absent", {{"", "File not found"}}, nullptr},
  };
  write_file(elsewhere / "plain", "abcdef");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(elsewhere / "plain_e");
    fs::remove(elsewhere / "plain_d");
    clear_messages();
    ui::set_open_file_dialog([&](QWidget*) {
      fs::current_path(elsewhere);
      return std::string(*c.picked ? (elsewhere / c.picked).string() : "");
    });
    click(c.button);
    EXPECT_EQ(fs::current_path(), work());
    EXPECT_EQ(messages(), c.shown);
    for (const char* name : {"plain_e", "plain_d", "absent_e", "absent_d"}) {
      const bool expected = c.written != nullptr && std::string(name) == c.written;
      EXPECT_EQ(fs::exists(elsewhere / name), expected) << name;
    }
    EXPECT_EQ(read_file(elsewhere / "plain"), "abcdef");
  }
}

// A relative name from the dialog is read in the folder the dialog left the process in, and the
// result lands beside it, where the notice says it is.
TEST_F(RsaFiles, ARelativeNameIsReadBeforeTheFolderIsRestored) {
  const fs::path elsewhere = work() / "elsewhere";
  write_file(elsewhere / "plain", "xy");
  ui::set_open_file_dialog([&](QWidget*) {
    fs::current_path(elsewhere);
    return std::string("plain");
  });
  click("Button5");
  EXPECT_EQ(messages(), std::vector<Message>{encrypted(elsewhere / "plain_e")});
  EXPECT_EQ(fs::current_path(), work());
  EXPECT_EQ(fs::file_size(elsewhere / "plain_e"), 4u);
}

// ---- long files ----

// Watches for the progress dialog while a file operation runs (the dialog lets events through
// after each chunk) and, when told, presses its cancel button once it has shown some progress.
class ProgressWatch : public QObject {
 public:
  explicit ProgressWatch(bool cancel) : cancel_(cancel) {
    QTimer::singleShot(0, this, [this] { look(); });
  }

  bool seen = false;
  bool application_modal = false;
  bool child_of_window = false;
  bool cancelled = false;
  int values = 0;  // how many times it was seen with progress

 private:
  void look() {
    if (auto* d = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget())) {
      seen = true;
      application_modal = d->windowModality() == Qt::ApplicationModal;
      child_of_window = d->parentWidget() == Form4;
      if (d->value() > 0) ++values;
      if (cancel_ && !cancelled && d->value() > 0) {
        auto* cancel = d->findChild<QPushButton*>();
        // Qt's own button, in the program's language.
        if (cancel == nullptr || cancel->text() != QStringLiteral("Отменить")) {
          ADD_FAILURE() << "no cancel button \"Отменить\": " << (cancel ? cancel->text().toStdString() : "none");
          return;
        }
        cancel->click();
        cancelled = true;
      }
    }
    QTimer::singleShot(0, this, [this] { look(); });
  }

  bool cancel_;
};

TEST_F(RsaFiles, ALongFileShowsAModalProgressAndGivesTheSameResult) {
  const fs::path f = work() / "elsewhere" / "long";
  write_file(f, pattern((1u << 20) + 3));
  encrypt_file(f.string(), (work() / "reference").string());
  QWidget* modal_at_notice = nullptr;
  on_message([&](const Message&) { modal_at_notice = QApplication::activeModalWidget(); });
  {
    ProgressWatch watch(false);
    file_answers.push_back(f.string());
    click("Button5");
    EXPECT_TRUE(watch.seen);
    EXPECT_TRUE(watch.application_modal);
    EXPECT_TRUE(watch.child_of_window);
    EXPECT_GT(watch.values, 1);
  }
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // The progress dialog has gone when the notice is shown.
  EXPECT_EQ(messages(), std::vector<Message>{encrypted(f.string() + "_e")});
  EXPECT_EQ(modal_at_notice, nullptr);
  EXPECT_EQ(read_file(f.string() + "_e"), read_file(work() / "reference"));
  {
    ProgressWatch watch(false);
    file_answers.push_back(f.string() + "_e");
    click("Button6");
    EXPECT_TRUE(watch.seen);
  }
  EXPECT_EQ(read_file(f.string() + "_e_d"), read_file(f));
  EXPECT_EQ(messages().back(), decrypted(f.string() + "_e_d"));
}

// Files up to four chunks take a moment and run without a dialog.
TEST_F(RsaFiles, ProgressOnlyForFilesLongerThanFourChunks) {
  struct Case {
    std::size_t length;
    bool progress;
  };
  const auto four = static_cast<std::size_t>(4 * kFileChunk);
  for (const Case& c : {Case{0, false}, Case{four, false}, Case{four + 1, true}}) {
    SCOPED_TRACE(c.length);
    const fs::path f = work() / "elsewhere" / "file";
    write_file(f, pattern(c.length));
    ProgressWatch watch(false);
    file_answers.push_back(f.string());
    click("Button5");
    EXPECT_EQ(watch.seen, c.progress);
    EXPECT_EQ(fs::file_size(f.string() + "_e"), 2 * c.length + (c.length % 2 ? 3 : 0));
  }
}

// The cancel button stops the operation after a chunk: no part of a result is left, the file
// picked is as it was, and nothing claims a result.
TEST_F(RsaFiles, CancelLeavesNoPartialResult) {
  const fs::path f = work() / "elsewhere" / "long";
  const Bytes plain = pattern(1u << 20);
  write_file(f, plain);
  encrypt_file(f.string(), (work() / "elsewhere" / "cipher").string());
  const Bytes cipher = read_file(work() / "elsewhere" / "cipher");
  struct Case {
    const char* button;
    const char* picked;
    const char* result;
  };
  const Case cases[] = {{"Button5", "long", "long_e"}, {"Button6", "cipher", "cipher_d"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    ProgressWatch watch(true);
    file_answers.push_back((work() / "elsewhere" / c.picked).string());
    click(c.button);
    EXPECT_TRUE(watch.cancelled);
    EXPECT_FALSE(fs::exists(work() / "elsewhere" / c.result));
    EXPECT_EQ(fs::current_path(), work());
    EXPECT_TRUE(messages().empty());
  }
  EXPECT_EQ(read_file(f), plain);
  EXPECT_EQ(read_file(work() / "elsewhere" / "cipher"), cipher);
}

}  // namespace
