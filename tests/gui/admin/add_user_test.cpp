// The add-user dialog: its starting values, the name copied into the home folder, the checks in
// their order, the record it hands to the grid, and what it keeps for the next account.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <array>
#include <map>

#include "acsdesk/windows/add_user.h"
#include "tests/gui/admin/admin_fixture.h"
#include "ui_add_user.h"

namespace {

using admin_testing::AdminTest;
using gui_testing::Message;

// The dialog's fields by their number: field(1) is Edit1.
QLineEdit* field(int n) {
  // The dialog is looked up again on every call, so no field pointer outlives a restart() between
  // cases. Slot 0 is a null filler that lets n be the number in the Edit name; n must stay within
  // 1 to 14.
  Ui::TOKBottomDlg* u = OKBottomDlg->ui;
  const std::array<QLineEdit*, 15> fields = {nullptr,   u->Edit1,  u->Edit2,  u->Edit3,  u->Edit4,
                                             u->Edit5,  u->Edit6,  u->Edit7,  u->Edit8,  u->Edit9,
                                             u->Edit10, u->Edit11, u->Edit12, u->Edit13, u->Edit14};
  return fields[static_cast<std::size_t>(n)];
}

// In tab order: 0 and 1 are read and write for the first file, 2 and 3 the same for the second.
std::array<QCheckBox*, 4> checks() {
  Ui::TOKBottomDlg* u = OKBottomDlg->ui;
  return {u->CheckBox1, u->CheckBox2, u->CheckBox3, u->CheckBox4};
}

// Every text and check mark of the dialog.
struct State {
  std::map<int, std::string> texts;
  std::array<bool, 4> checked{};
  // Compares every text and every mark, so one EXPECT_EQ shows that a refused entry altered
  // nothing anywhere in the dialog.
  friend bool operator==(const State&, const State&) = default;
};

State state() {
  State s;
  for (int n = 1; n <= 14; ++n) s.texts[n] = field(n)->text().toStdString();
  for (std::size_t k = 0; k < 4; ++k) s.checked[k] = checks()[k]->isChecked();
  return s;
}

// Each test opens the dialog over two accounts, which leaves next_row at 3. A record that is
// accepted therefore lands in row 3 and is read with cell(column, 3), while an unchanged next_row
// of 3 proves that nothing was added.
class AddUser : public AdminTest {
 protected:
  // A session with the administrator and ivanov, and the dialog opened by "Добавить".
  void open_dialog() {
    open_session(accounts({"ivanov"}));
    Form2->ui->Button1->click();
    // A failed ASSERT leaves only this helper, not the test that called it; the test's own lines
    // still run.
    ASSERT_TRUE(OKBottomDlg->isVisible());
  }

  // An entry that passes every check: name, passwords, answers 1 and 2; the home folder follows
  // the name.
  static void fill_valid(const QString& name = "petrov") {
    // Setting the name also overwrites field 4, so a test that wants another home folder, or an
    // empty one, must change field 4 after this call.
    field(1)->setText(name);
    // Four characters is the one length that passes: the field takes no more, and three are
    // refused as too short. The questions keep their starting 1, 2 and 3, and the third answer
    // stays empty, which is allowed.
    field(2)->setText("abcd");
    field(3)->setText("abcd");
    field(8)->setText("one");
    field(9)->setText("two");
  }

  // click() runs the handler before it returns, so messages, fields and grid can be checked on the
  // next line.
  static void press_ok() { OKBottomDlg->ui->OKBtn->click(); }
};

TEST_F(AddUser, StartsWithItsCaptionLabelsAndValues) {
  start();
  EXPECT_FALSE(OKBottomDlg->isVisible());
  EXPECT_EQ(OKBottomDlg->windowTitle().toStdString(), "Добавить пользователя");
  // Entry 0 is unused here and in the starting values, so the index is the field's number.
  const char* labels[] = {nullptr,    "Имя",         "Пароль",      "Повторите пароль", "Папка",
                          "Вопрос 1", "Вопрос 2",    "Вопрос 3",    "Ответ 1",          "Ответ 2",
                          "Ответ 3",  "Разрешено 1", "Разрешено 2", "Файл 1",           "Файл 2"};
  const char* starting[] = {nullptr, "", "", "", "", "1", "2", "3", "", "", "", "", "", "", ""};
  for (int n = 1; n <= 14; ++n) {
    SCOPED_TRACE(n);
    std::string label;
    // The label is found through its buddy, not its position. A field without a buddy label leaves
    // the text empty and fails the comparison.
    for (QLabel* l : OKBottomDlg->findChildren<QLabel*>()) {
      if (l->buddy() == field(n)) label = l->text().toStdString();
    }
    EXPECT_EQ(label, labels[n]);
    EXPECT_EQ(field(n)->text().toStdString(), starting[n]);
    const bool masked = n == 2 || n == 3;
    EXPECT_EQ(field(n)->echoMode(), masked ? QLineEdit::Password : QLineEdit::Normal);
    // 32767 is QLineEdit's own default, so this says that only the two password fields have a
    // limit set.
    EXPECT_EQ(field(n)->maxLength(), masked ? 4 : 32767);
  }
  const char* check_texts[] = {"Читать", "Писать", "Читать", "Писать"};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(checks()[k]->text().toStdString(), check_texts[k]);
    // Both read boxes (0 and 2) start checked, both write boxes (1 and 3) start clear.
    EXPECT_EQ(checks()[k]->isChecked(), k % 2 == 0);
    // Assistive tools tell the two pairs apart by the file they stand beside.
    EXPECT_EQ(checks()[k]->accessibleDescription().toStdString(), k < 2 ? "Файл 1" : "Файл 2");
  }
  EXPECT_TRUE(OKBottomDlg->ui->OKBtn->isDefault());
  EXPECT_EQ(OKBottomDlg->ui->OKBtn->text().toStdString(), "OK");
  EXPECT_EQ(OKBottomDlg->ui->CancelBtn->text().toStdString(), "Cancel");

  // A fifth password character cannot be typed, Cyrillic or not.
  gui_testing::type_text(field(2), "abcde");
  EXPECT_EQ(field(2)->text().toStdString(), "abcd");
  gui_testing::type_text(field(3), "пароль");
  // The limit counts characters, not UTF-8 bytes: the six letters are cut to four, which are eight
  // bytes in the expected string.
  EXPECT_EQ(field(3)->text().toStdString(), "паро");
}

TEST_F(AddUser, TabGoesFromTheButtonsThroughTheFieldsInOrder) {
  start();
  Ui::TOKBottomDlg* u = OKBottomDlg->ui;
  const std::vector<QWidget*> expected = {u->OKBtn,     u->CancelBtn, u->Edit1,  u->Edit2,     u->Edit3,
                                          u->Edit4,     u->Edit5,     u->Edit6,  u->Edit7,     u->Edit8,
                                          u->Edit9,     u->Edit10,    u->Edit11, u->Edit12,    u->Edit13,
                                          u->CheckBox1, u->CheckBox2, u->Edit14, u->CheckBox3, u->CheckBox4};
  std::vector<QWidget*> chain;
  QWidget* w = u->OKBtn;
  do {
    // Labels and containers are in the focus chain too; the TabFocus bit keeps only the widgets
    // that Tab stops at.
    if (w->focusPolicy() & Qt::TabFocus) chain.push_back(w);
    w = w->nextInFocusChain();
  } while (w != u->OKBtn && chain.size() < 40);
  EXPECT_EQ(chain, expected);
}

TEST_F(AddUser, TheHomeFolderFollowsTheWholeNameAsItIsTyped) {
  open_dialog();
  gui_testing::type_text(field(1), "ivanov");
  EXPECT_EQ(field(4)->text().toStdString(), "ivanov");
  // A home folder entered by hand does not survive the next change of the name: one more letter
  // puts the whole name back, not just that letter.
  field(4)->setText("common");
  gui_testing::type_text(field(1), "а");
  EXPECT_EQ(field(4)->text().toStdString(), "ivanovа");
  field(1)->clear();
  gui_testing::type_text(field(1), "Пётр Иванов");
  EXPECT_EQ(field(4)->text().toStdString(), "Пётр Иванов");
}

// The six checks in their order: each stops at its message, with every field as it was.
TEST_F(AddUser, TheChecksStopAtTheFirstFailureAndLeaveEveryField) {
  // Most spoilers break two things at once, and the message expected is that of the earlier check;
  // this is what pins the order.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"no name",
       [] {
         // Clearing the name empties the home folder as well, so three checks would fail here and
         // the name must be reported first.
         field(1)->clear();
         field(2)->clear();
       },
       "необходимо задать имя пользователя"},
      {"no password",
       [] {
         field(2)->clear();
         field(4)->clear();
       },
       "необходимо задать пароль"},
      {"three characters",
       [] {
         // The short password is reported although the home folder is empty too, so length is
         // checked before the folder.
         field(2)->setText("abc");
         field(4)->clear();
       },
       "слишком короткий пароль"},
      {"no home folder",
       [] {
         field(4)->clear();
         field(5)->clear();
       },
       "необходимо задать домашнюю папку"},
      {"no first question",
       [] {
         field(5)->clear();
         // The repetition is now wrong as well, yet the empty question is reported: comparing the
         // passwords comes last.
         field(3)->setText("x");
       },
       "необходимо ввести значение"},
      {"no third question", [] { field(7)->clear(); }, "необходимо ввести значение"},
      {"no first answer", [] { field(8)->clear(); }, "необходимо ввести значение"},
      {"no second answer",
       [] {
         field(9)->clear();
         field(3)->setText("x");
       },
       "необходимо ввести значение"},
      {"repetition differs", [] { field(3)->setText("abce"); }, "пароли не совпадают"},
      {"repetition differs in case", [] { field(3)->setText("ABCD"); }, "пароли не совпадают"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_dialog();
    fill_valid();
    c.spoil();
    // Taken after the spoiling and before OK, so the comparison covers only what the handler
    // itself did.
    const State before = state();
    press_ok();
    EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", c.message}}));
    EXPECT_TRUE(OKBottomDlg->isVisible());
    EXPECT_EQ(state(), before);
    EXPECT_EQ(Form2->next_row, 3);
    // The dialog keeps questions and answers between accounts and fill_valid() does not reset the
    // questions, so without a new session an emptied question would spoil the cases after it.
    restart();
  }
}

TEST_F(AddUser, AQuestionNumberThatDoesNotConvertChangesNothing) {
  open_dialog();
  fill_valid();
  // Not empty, so it passes the six checks and fails only when converted to a number. That message
  // has an empty title, unlike those of the checks.
  field(6)->setText("2a");
  const State before = state();
  press_ok();
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "'2a' is not a valid integer value"}}));
  EXPECT_TRUE(OKBottomDlg->isVisible());
  EXPECT_EQ(state(), before);  // no "_" written yet
  EXPECT_EQ(Form2->next_row, 3);
}

// Values the user database could not hold are refused with its own message; the dialog keeps them.
TEST_F(AddUser, ValuesTheUserDatabaseCannotHoldAreRefused) {
  struct Case {
    const char* what;
    int field;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"name with a semicolon", 1, "pe;trov", "недопустимое значение поля username: 'pe;trov'"},
      {"name with a colon", 1, "pe:trov", "недопустимое значение поля username: 'pe:trov'"},
      {"name of blanks", 1, "   ", "недопустимое значение поля username: '   '"},
      {"home folder with a quote", 4, "it's", "недопустимое значение поля home_path: 'it's'"},
      {"allowed folder with a comma", 11, "a,b", "недопустимое значение поля allowed: 'a,b'"},
      {"allowed folder of blanks", 12, " ", "недопустимое значение поля allowed: ' '"},
      {"file outside the code page", 13, "снег☃.txt",
       "недопустимое значение поля allowed_files: 'снег☃.txt'"},
      {"file named like its line", 14, "allowed_files",
       "недопустимое значение поля allowed_files: 'allowed_files'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_dialog();
    fill_valid();
    // For the name cases this also puts the bad text into the home folder; the message naming
    // username shows that the name is examined first.
    field(c.field)->setText(QString::fromUtf8(c.text));
    const State before = state();
    press_ok();
    EXPECT_EQ(messages(), (std::vector<Message>{{"ошибка", c.message}}));
    EXPECT_TRUE(OKBottomDlg->isVisible());
    EXPECT_EQ(state(), before);
    EXPECT_EQ(Form2->next_row, 3);
    restart();
  }
}

TEST_F(AddUser, OkAddsTheRecordWithPlaceholdersAndKeepsQuestionsAnswersAndRights) {
  open_dialog();
  gui_testing::type_text(field(1), "Пётр");
  // Must follow the typing of the name, which would otherwise replace it.
  field(4)->setText("home");
  // Four characters but seven bytes in UTF-8: the minimum length counts characters as well.
  field(2)->setText("пар1");
  field(3)->setText("пар1");
  field(5)->setText("0");
  // A question number needs only to be an integer; zero and negative values are accepted and
  // stored as typed.
  field(6)->setText("-3");
  field(7)->setText("12");
  field(8)->setText("Москва");
  field(9)->setText(" two ");
  field(11)->setText("common");
  checks()[1]->setChecked(true);
  press_ok();

  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(OKBottomDlg->isVisible());
  ASSERT_EQ(Form2->next_row, 4);
  EXPECT_EQ(Form2->cell(0, 3), "Пётр");
  EXPECT_EQ(Form2->cell(2, 3), "home");
  // Field 12 was left empty and is stored as "_", so the pair keeps both its places.
  EXPECT_EQ(Form2->cell(3, 3), "common,_");
  EXPECT_EQ(Form2->cell(4, 3), "_,_");
  EXPECT_EQ(Form2->cell(5, 3), "r,w");
  EXPECT_EQ(Form2->cell(6, 3), "r,_");
  EXPECT_EQ(Form2->cell(7, 3), "0,-3,12");
  EXPECT_EQ(Form2->cell(9, 3), "10.04.2026 14:05:09");
  EXPECT_EQ(Form2->cell(10, 3), "user");
  EXPECT_TRUE(matches_stored(Form2->cell(1, 3), "пар1"));
  // rfind with position 0 can match only at the start, so this tests the prefix of the stored
  // password.
  EXPECT_EQ(Form2->cell(1, 3).rfind("ARGONID", 0), 0u);
  const rtl::StringList answers = parse_fields(Form2->cell(8, 3), ",", " ");
  ASSERT_EQ(answers.count(), 3);
  EXPECT_TRUE(matches_stored(answers[0], "Москва"));
  EXPECT_TRUE(matches_stored(answers[1], " two "));  // as typed
  EXPECT_TRUE(matches_stored(answers[2], ""));       // an empty third answer, stored like any

  // The next account starts with the same questions, answers and check marks.
  Form2->ui->Button1->click();
  const State after = state();
  for (int n : {1, 2, 3, 4, 11, 12, 13, 14}) EXPECT_EQ(after.texts.at(n), "") << n;
  EXPECT_EQ(after.texts.at(5), "0");
  EXPECT_EQ(after.texts.at(6), "-3");
  EXPECT_EQ(after.texts.at(7), "12");
  EXPECT_EQ(after.texts.at(8), "Москва");
  EXPECT_EQ(after.texts.at(9), " two ");
  // Box 1 was checked by this test and stays so; the others still have their starting marks.
  EXPECT_EQ(after.checked, (std::array<bool, 4>{true, true, true, false}));
}

TEST_F(AddUser, TheRightsComeFromTheCheckBoxes) {
  struct Case {
    std::array<bool, 4> checked;
    const char* file1;
    const char* file2;
  };
  const Case cases[] = {
      {{true, false, true, false}, "r,_", "r,_"},
      {{false, false, false, false}, "_,_", "_,_"},
      {{true, true, true, true}, "r,w", "r,w"},
      {{false, true, true, false}, "_,w", "r,_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file1) + " " + c.file2);
    open_dialog();
    fill_valid();
    // All four boxes are set each time, not just those that differ from the starting marks.
    for (std::size_t k = 0; k < 4; ++k) checks()[k]->setChecked(c.checked[k]);
    press_ok();
    // Each right has a fixed place, read then write, with "_" for a missing one: write without
    // read gives "_,w".
    EXPECT_EQ(Form2->cell(5, 3), c.file1);
    EXPECT_EQ(Form2->cell(6, 3), c.file2);
    restart();
  }
}

// A refused name still closes the dialog: the placeholders were written, then everything but the
// questions, answers and check marks is emptied.
TEST_F(AddUser, AClashingNameStillHidesTheDialog) {
  open_dialog();
  fill_valid("ivanov");
  field(12)->setText("common");
  std::vector<std::string> shown_placeholders;
  // The callback runs while the message is up, the one moment when the placeholders can be seen:
  // the fields are emptied by the time press_ok() returns. Only field 12 was filled, so only it
  // keeps its own text.
  on_message([&](const Message&) {
    for (int n : {11, 12, 13, 14}) shown_placeholders.push_back(field(n)->text().toStdString());
  });
  press_ok();
  EXPECT_EQ(messages(), (std::vector<Message>{{"", "пользователь с таким именем уже существует"}}));
  EXPECT_EQ(shown_placeholders, (std::vector<std::string>{"_", "common", "_", "_"}));
  EXPECT_FALSE(OKBottomDlg->isVisible());
  EXPECT_EQ(Form2->next_row, 3);
  const State after = state();
  for (int n : {1, 2, 3, 4, 11, 12, 13, 14}) EXPECT_EQ(after.texts.at(n), "") << n;
  EXPECT_EQ(after.texts.at(8), "one");
}

TEST_F(AddUser, TheTitleBarCloseAndEscDoWhatCancelDoes) {
  struct Case {
    const char* what;
    std::function<void()> close;
  };
  const Case cases[] = {
      {"Cancel", [] { OKBottomDlg->ui->CancelBtn->click(); }},
      {"title bar", [] { gui_testing::close_by_title_bar(OKBottomDlg); }},
      {"Esc", [] { QTest::keyClick(field(1), Qt::Key_Escape); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_dialog();
    fill_valid();
    // Values other than the starting ones, so that keeping them can be told from resetting them.
    field(7)->setText("9");
    checks()[0]->setChecked(false);
    c.close();
    EXPECT_FALSE(OKBottomDlg->isVisible());
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(Form2->next_row, 3);
    const State after = state();
    for (int n : {1, 2, 3, 4, 11, 12, 13, 14}) EXPECT_EQ(after.texts.at(n), "") << n;
    EXPECT_EQ(after.texts.at(7), "9");
    EXPECT_EQ(after.texts.at(9), "two");
    EXPECT_FALSE(after.checked[0]);
    // Opened again, it is the same dialog, ready for the next account.
    Form2->ui->Button1->click();
    EXPECT_TRUE(OKBottomDlg->isVisible());
    restart();
  }
}

TEST_F(AddUser, EnterPressesOk) {
  open_dialog();
  fill_valid();
  field(9)->setFocus();
  // Return in a line edit reaches the dialog's default button, which is OK.
  QTest::keyClick(field(9), Qt::Key_Return);
  EXPECT_FALSE(OKBottomDlg->isVisible());
  EXPECT_EQ(Form2->cell(0, 3), "petrov");
}

}  // namespace
