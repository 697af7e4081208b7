#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "acsdesk/core/file_routines.h"
#include "platform/rtl/codepage.h"
#include "tests/unit/acsdesk/core/data_folder.h"

namespace {

using namespace testing_support;

// One user block as the file holds it; every text is given in Windows-1251 bytes.
std::string block(const std::string& name, const std::string& password, const std::string& role,
                  const std::string& home, const std::string& allowed = "common,_",
                  const std::string& files = "_,_", const std::string& file1 = "r,_",
                  const std::string& file2 = "r,_", const std::string& questions = "1,2,3",
                  const std::string& answers = "a1,a2,a3", const std::string& date = "21.12.2026 14:05:09") {
  return "username:" + name + ";\r\npassword:" + password + ";\r\nrole:" + role + ";\r\nhome_path:" + home +
         ";\r\nallowed:" + allowed + ";\r\nallowed_files:" + files + ";\r\nfile1:" + file1 +
         ";\r\nfile2:" + file2 + ";\r\nquestions:" + questions + ";\r\nanswers:" + answers +
         ";\r\nlast_login-" + date + ";\r\n";
}

class Users : public DataFolder {
 protected:
  void SetUp() override {
    DataFolder::SetUp();
    write_bytes("users/questions", "\xC8\xEC\xFF \xEA\xEE\xF2\xE0?\r\n\r\nThird question\r\n");
    write_bytes("users/answers", "one\r\n");
  }
};

// ---- parse_fields

TEST(ParseFields, SplitsLikeTheReader) {
  struct Case {
    const char* line;
    const char* separators;
    const char* blanks;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"username:petrov;", ":;", " ", {"username", "petrov"}},
      {"allowed:common,_;", ",:;", " ", {"allowed", "common", "_"}},
      {"questions:1,-2,3;", ",:;", " ", {"questions", "1", "-2", "3"}},
      {"last_login-21.12.2026 14:05:09;", "-;", "$", {"last_login", "21.12.2026 14:05:09"}},
      {"last_login-$$21.12.2026;", "-;", "$", {"last_login", "21.12.2026"}},
      {"last_login-2026-12-21 14:05:09;", "-;", "$", {"last_login", "2026", "12", "21 14:05:09"}},
      {"", ":;", " ", {}},
      {";;:;", ":;", " ", {}},
      {"   ", ":;", " ", {}},
      {"  a b ;  c", ":;", " ", {"a b ", "c"}},
      {"a::b", ":;", " ", {"a", "b"}},
      {"a\r\nb\rc", ":;", " ", {"a", "b", "c"}},
      {"x:'b;c':d", ":;", " ", {"x", "'b;c'", "d"}},
      {"x:\"it's;\";e", ":;", " ", {"x", "\"it's;\"", "e"}},
      {"x:'b;c", ":;", " ", {"x", "'b;c"}},
      {"ab\"c;d\"e;f", ":;", " ", {"ab\"c;d\"e", "f"}},
      // A line break ends a value even inside quotes; the quoted state goes on into the next one.
      {"'a\rb;c", ":;", " ", {"'a", "b;c"}},
      {"Иванов;Петров", ":;", " ", {"Иванов", "Петров"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_fields(c.line, c.separators, c.blanks).items(), c.values) << c.line;
  }
}

// ---- the keyword walk

// The walk as the reader describes it, deleting in place.
std::pair<std::vector<std::string>, int> literal_walk(rtl::StringList list, const std::string& key) {
  try {
    int i = 0;
    do {
      if (list.at(i) == key) list.remove_at(i);
      ++i;
    } while (i != list.count());
  } catch (const rtl::RuntimeError& e) {
    std::string text = e.what();
    return {{}, std::stoi(text.substr(text.find('(') + 1))};
  }
  return {list.items(), -1};
}

TEST(KeywordWalk, AgreesWithTheInPlaceWalkOnEveryShortList) {
  for (int length = 0; length <= 10; ++length) {
    for (int bits = 0; bits < (1 << length); ++bits) {
      std::vector<std::string> items;
      for (int k = 0; k < length; ++k) items.push_back((bits >> k & 1) ? "key" : "v" + std::to_string(k));
      const auto expected = literal_walk(rtl::StringList(items), "key");
      std::pair<std::vector<std::string>, int> got;
      try {
        got = {without_keywords(rtl::StringList(items), "key").items(), -1};
      } catch (const rtl::RuntimeError& e) {
        std::string text = e.what();
        got = {{}, std::stoi(text.substr(text.find('(') + 1))};
      }
      ASSERT_EQ(got, expected) << "length " << length << " pattern " << bits;
    }
  }
}

// ---- load_users

TEST_F(Users, LoadsEveryFieldOfEveryBlock) {
  write_bytes("users/users.lst", block("admin", "secret", "administrator", "admin", "_,_", "_,_", "r,w",
                                       "r,w", "0,1,2", "x,y,z", "01.12.2026") +
                                     block(kIvanovAnsi, "ARGONID.m8.t1.pw", "user", kIvanovAnsi + "/docs",
                                           "common,shared-2", "a.txt,b.txt", "r,_", "_,w", "-1,0,12",
                                           kPetrovAnsi + ",two words,-", "21.12.2026 14:05:09"));
  load_users();
  ASSERT_EQ(globals::user_list.size(), 2u);
  const user& a = globals::user_list[0];
  EXPECT_EQ(a.username, "admin");
  EXPECT_EQ(a.password, "secret");
  EXPECT_EQ(a.role, "administrator");
  EXPECT_EQ(a.last_login, rtl::encode_date(2026, 12, 1));
  EXPECT_EQ(a.file1, (std::array<std::string, 2>{"r", "w"}));
  EXPECT_EQ(a.questions, (std::array<std::int32_t, 3>{0, 1, 2}));
  const user& b = globals::user_list[1];
  EXPECT_EQ(b.username, "Иванов");
  EXPECT_EQ(b.password, "ARGONID.m8.t1.pw");
  EXPECT_EQ(b.role, "user");
  EXPECT_EQ(b.home_path, "Иванов/docs");
  EXPECT_EQ(b.allowed, (std::array<std::string, 2>{"common", "shared-2"}));
  EXPECT_EQ(b.allowed_files, (std::array<std::string, 2>{"a.txt", "b.txt"}));
  EXPECT_EQ(b.file1, (std::array<std::string, 2>{"r", "_"}));
  EXPECT_EQ(b.file2, (std::array<std::string, 2>{"_", "w"}));
  EXPECT_EQ(b.questions, (std::array<std::int32_t, 3>{-1, 0, 12}));
  EXPECT_EQ(b.answers, (std::array<std::string, 3>{"Петров", "two words", "-"}));
  EXPECT_EQ(b.last_login, fixed_now());
  EXPECT_EQ(globals::question_texts, (rtl::StringList{"Имя кота?", "", "Third question"}));
  EXPECT_EQ(globals::answer_texts, (rtl::StringList{"one"}));
}

TEST_F(Users, AUserNamedUsernameIsKeptAndKeywordAnswersShiftLaterValues) {
  write_bytes("users/users.lst",
              block("username", "p", "user", "h", "_,_", "_,_", "r,_", "r,_", "1,2,3", "x,answers,y") +
                  block("petrov", "q", "user", "p", "_,_", "_,_", "r,_", "r,_", "1,2,3", "a,b,c"));
  EXPECT_EQ(error_of(load_users), error("List index out of bounds (5)"));
  ASSERT_EQ(globals::user_list.size(), 2u);
  EXPECT_EQ(globals::user_list[0].username, "username");
  EXPECT_EQ(globals::user_list[1].username, "petrov");
  // "answers" in second place was taken for a keyword: user 0 got x, y and user 1's first answer.
  EXPECT_EQ(globals::user_list[0].answers, (std::array<std::string, 3>{"x", "y", "a"}));
  EXPECT_EQ(globals::user_list[1].password, "q");
  EXPECT_EQ(globals::user_list[1].answers[0], "b");
}

TEST_F(Users, AuthFailCountsStayWithTheirPositionsAcrossReloads) {
  const std::string a = block("a", "1", "user", "a"), b = block("b", "2", "user", "b"),
                    c = block("c", "3", "user", "c");
  write_bytes("users/users.lst", a + b + c);
  load_users();
  for (int k = 0; k < 3; ++k) globals::user_list[k].auth_fail_count = 10 + k;
  load_users();
  ASSERT_EQ(globals::user_list.size(), 3u);
  EXPECT_EQ(globals::user_list[2].auth_fail_count, 12);

  write_bytes("users/users.lst", a + c);  // b deleted: c moves up and takes b's counter
  load_users();
  ASSERT_EQ(globals::user_list.size(), 2u);
  EXPECT_EQ(globals::user_list[1].username, "c");
  EXPECT_EQ(globals::user_list[1].auth_fail_count, 11);

  write_bytes("users/users.lst", a + c + b);  // a new position starts at zero
  load_users();
  ASSERT_EQ(globals::user_list.size(), 3u);
  EXPECT_EQ(globals::user_list[2].auth_fail_count, 0);
}

TEST_F(Users, LeadingBlanksAreDroppedAndAShortLastBlockReadsAsEmptyLines) {
  write_bytes("users/users.lst", block("  lead", "p", "user", "h"));
  load_users();
  EXPECT_EQ(globals::user_list[0].username, "lead");
  // A block cut after its first line: the other lists are empty and the load stops there.
  write_bytes("users/users.lst", block("a", "p", "user", "h") + "username:b;\r\n");
  EXPECT_EQ(error_of(load_users), error("List index out of bounds (1)"));
}

TEST_F(Users, LoadFailuresStopWhereTheyHappen) {
  write_bytes("users/users.lst", block("a", "p", "user", "h") + block("b", "p", "user", "h"));
  load_users();
  ASSERT_EQ(globals::user_list.size(), 2u);

  // Missing database: the text lists are emptied, the accounts stay.
  std::filesystem::rename("users/users.lst", "users/gone");
  EXPECT_EQ(error_of(load_users), io_error("File not found", 2));
  EXPECT_TRUE(globals::question_texts.empty());
  EXPECT_EQ(globals::user_list.size(), 2u);

  // An empty database fails in the keyword walk before the accounts change.
  write_bytes("users/users.lst", "");
  EXPECT_EQ(error_of(load_users), error("List index out of bounds (0)"));
  EXPECT_EQ(globals::user_list.size(), 2u);

  // A bad question number: the records before are filled.
  write_bytes("users/users.lst", block("x", "p", "user", "h") +
                                     block("y", "p", "user", "h", "_,_", "_,_", "r,_", "r,_", "1,z2,3"));
  EXPECT_EQ(error_of(load_users), error("'z2' is not a valid integer value"));
  EXPECT_EQ(globals::user_list[0].username, "x");
  EXPECT_EQ(globals::user_list[0].answers[2], "a3");
  EXPECT_EQ(globals::user_list[1].username, "y");

  write_bytes("users/users.lst",
              block("x", "p", "user", "h", "_,_", "_,_", "r,_", "r,_", "1,2,3", "a,b,c", "32.12.2026"));
  EXPECT_EQ(error_of(load_users), error("'32.12.2026' is not a valid date and time"));

  // The side files: the accounts are refilled first.
  write_bytes("users/users.lst", block("only", "p", "user", "h"));
  std::filesystem::remove("users/answers");
  EXPECT_EQ(error_of(load_users), io_error("File not found", 2));
  ASSERT_EQ(globals::user_list.size(), 1u);
  EXPECT_EQ(globals::user_list[0].username, "only");
  EXPECT_EQ(globals::question_texts.count(), 3);
  std::filesystem::remove("users/questions");
  EXPECT_EQ(error_of(load_users), io_error("File not found", 2));

  std::filesystem::remove_all("users");
  EXPECT_EQ(error_of(load_users), io_error("Invalid filename", 3));
}

TEST_F(Users, DatesWithHyphensBreakTheLastLoginLine) {
  rtl::format_settings().short_date_format = "yyyy-MM-dd";
  write_bytes("users/users.lst", block("a", "p", "user", "h", "_,_", "_,_", "r,_", "r,_", "1,2,3", "a,b,c",
                                       "2026-12-21 14:05:09"));
  EXPECT_EQ(error_of(load_users), error("'2026' is not a valid date and time"));
}

// ---- save_users

user account(const std::string& name, const std::string& password) {
  user u;
  u.username = name;
  u.password = password;
  u.role = "user";
  u.home_path = name;
  u.questions = {1, 2, 3};
  u.answers = {"a1", "a2", "a3"};
  u.last_login = fixed_now();
  u.allowed = {"common", "_"};
  u.allowed_files = {"_", "_"};
  u.file1 = {"r", "_"};
  u.file2 = {"r", "_"};
  return u;
}

TEST_F(Users, SaveWritesTheBlocksByteForByte) {
  write_bytes("users/users.lst", "old");
  user admin = account("admin", stored_form("adm1"));
  admin.role = "administrator";
  admin.questions = {0, -4, 2147483647};
  admin.last_login = rtl::encode_date(2026, 1, 5);
  for (auto& answer : admin.answers) answer = stored_form(answer);
  user ivanov = account("Иванов", stored_form("p4ss"));
  for (auto& answer : ivanov.answers) answer = stored_form(answer);
  ivanov.allowed = {"Общая", "x-y"};
  const std::vector<user> users{admin, ivanov};
  save_users(users, 1);
  const auto join = [](const std::array<std::string, 3>& a) { return a[0] + "," + a[1] + "," + a[2]; };
  EXPECT_EQ(read_bytes("users/users.lst"),
            block("admin", admin.password, "administrator", "admin", "common,_", "_,_", "r,_", "r,_",
                  "0,-4,2147483647", join(admin.answers), "05.01.2026") +
                block(kIvanovAnsi, ivanov.password, "user", kIvanovAnsi, "\xCE\xE1\xF9\xE0\xFF,x-y", "_,_",
                      "r,_", "r,_", "1,2,3", join(ivanov.answers), "21.12.2026 14:05:09"));
  EXPECT_EQ(names_in("users"), (std::set<std::string>{"answers", "questions", "users.lst"}));

  save_users(users, 0);  // only up to the given index
  EXPECT_EQ(read_bytes("users/users.lst").find("username:" + kIvanovAnsi), std::string::npos);
  save_users(users, -1);
  EXPECT_EQ(read_bytes("users/users.lst"), "");
}

TEST_F(Users, ClearSecretsAreHashedOnSaveAndMatchAfterReload) {
  write_bytes("users/users.lst", block("petrov", "qwer", "user", "petrov", "_,_", "_,_", "r,_", "r,_",
                                       "1,2,3", "\xCC\xF3\xF0\xE7\xE8\xEA,blue,x"));
  load_users();
  EXPECT_EQ(globals::user_list[0].password, "qwer");  // a file of clear values still logs in
  EXPECT_TRUE(matches_stored(globals::user_list[0].password, "qwer"));
  save_users(globals::user_list, 0);
  EXPECT_EQ(globals::user_list[0].password, "qwer");  // memory keeps what it had

  // The clear password has letters no hash text holds, so finding it means it was written clear.
  const std::string bytes = read_bytes("users/users.lst");
  EXPECT_EQ(bytes.find("qwer"), std::string::npos);
  EXPECT_EQ(bytes.find("\xCC\xF3\xF0\xE7\xE8\xEA"), std::string::npos);  // Мурзик
  load_users();
  const user& u = globals::user_list[0];
  EXPECT_TRUE(is_stored_form(u.password));
  EXPECT_TRUE(matches_stored(u.password, "qwer"));
  EXPECT_FALSE(matches_stored(u.password, "qwes"));
  EXPECT_TRUE(matches_stored(u.answers[0], "Мурзик"));
  EXPECT_FALSE(matches_stored(u.answers[0], "мурзик"));
  EXPECT_TRUE(matches_stored(u.answers[2], "x"));

  // Saving again keeps the hash texts as they are.
  save_users(globals::user_list, 0);
  EXPECT_EQ(read_bytes("users/users.lst"), bytes);
}

TEST_F(Users, SaveNeedsTheFileAndAValidIndex) {
  const std::vector<user> users{account("a", "p")};
  EXPECT_EQ(error_of([&] { save_users(users, 0); }), io_error("File not found", 2));
  EXPECT_FALSE(std::filesystem::exists("users/users.lst"));
  write_bytes("users/users.lst", "old\r\n");
  EXPECT_EQ(error_of([&] { save_users(users, 1); }), error("List index out of bounds (1)"));
  EXPECT_EQ(error_of([&] { save_users(users, -2); }), error("List index out of bounds (-2)"));
  std::filesystem::remove_all("users");
  EXPECT_EQ(error_of([&] { save_users(users, 0); }), io_error("Invalid filename", 3));
}

// The rule the add-user dialog and acsinit ask before a value enters the user database.
TEST_F(Users, TheValueRuleRefusesWhatWouldNotReadBack) {
  struct Case {
    const char* what;
    std::function<void(user&)> spoil;
  };
  const Case cases[] = {
      {"name with a semicolon", [](user& u) { u.username = "a;b"; }},
      {"name with a colon", [](user& u) { u.username = "a:b"; }},
      {"empty name", [](user& u) { u.username = ""; }},
      {"name of blanks", [](user& u) { u.username = "  "; }},
      {"role with a quote", [](user& u) { u.role = "us'er"; }},
      {"home folder with a line break", [](user& u) { u.home_path = "a\nb"; }},
      {"allowed folder with a comma", [](user& u) { u.allowed[1] = "a,b"; }},
      {"empty allowed file", [](user& u) { u.allowed_files[0] = ""; }},
      {"right with a double quote", [](user& u) { u.file2[1] = "\""; }},
      {"keyword as second value", [](user& u) { u.allowed[1] = "allowed"; }},
      // The reader drops the blanks, then takes the rest for the keyword and deletes it.
      {"keyword after blanks as second value", [](user& u) { u.allowed[1] = " allowed"; }},
      {"keyword after blanks as second right", [](user& u) { u.file1[1] = "  file1"; }},
      {"date with hyphens", [](user&) { rtl::format_settings().short_date_format = "yyyy-MM-dd"; }},
      // Windows-1251 has no such letter: the file would hold "?" in its place.
      {"name outside the code page", [](user& u) { u.username = "Zo\u00eb"; }},
      {"folder outside the code page", [](user& u) { u.home_path = "\u65e5"; }},
      {"allowed file outside the code page", [](user& u) { u.allowed_files[1] = "f\u2603"; }},
      {"malformed UTF-8", [](user& u) { u.allowed[0] = "a\xff"; }},
  };
  for (const auto& c : cases) {
    const auto saved = rtl::format_settings();
    user u = account("second", "ok34");
    c.spoil(u);
    const std::string text = user_value_error(u);
    EXPECT_EQ(text.rfind("недопустимое значение поля ", 0), 0u) << c.what << ": " << text;
    rtl::format_settings() = saved;
  }
  EXPECT_EQ(user_value_error(account("Иванов", "ok12")), "");
  // Secrets never reach the message: they are checked in stored form, which always passes.
  // A keyword's text as the first value reads back.
  EXPECT_EQ(user_value_error(account("username", "pa;ss")), "");
  write_bytes("users/users.lst", "");
  std::vector<user> users{account("username", "pa;ss")};
  users[0].answers[1] = "a,b:c";
  users[0].allowed[0] = "allowed";
  save_users(users, 0);
  load_users();
  EXPECT_EQ(globals::user_list[0].username, "username");
  EXPECT_EQ(globals::user_list[0].allowed, (std::array<std::string, 2>{"allowed", "_"}));
  EXPECT_TRUE(matches_stored(globals::user_list[0].password, "pa;ss"));
  EXPECT_TRUE(matches_stored(globals::user_list[0].answers[1], "a,b:c"));
}

// What load_users read from a hand-made file is written back as it stands, also where it breaks
// the value rule: the administrator's logout saves it, and the file reads back the same.
TEST_F(Users, SaveWritesEveryRecordAsItStands) {
  const std::string hand_made =
      block("admin", stored_form("adm1"), "administrator", "admin", "_,_", "_,_", "r,_", "r,_", "1,2,3",
            stored_form("a") + "," + stored_form("b") + "," + stored_form("c")) +
      block("o'hara'", stored_form("p4ss"), "user", "\"home\"", "'x;y',_", "_,_", "r,_", "r,_", "1,2,3",
            stored_form("a") + "," + stored_form("b") + "," + stored_form("c"));
  write_bytes("users/users.lst", hand_made);
  load_users();
  ASSERT_EQ(globals::user_list.size(), 2u);
  ASSERT_NE(user_value_error(globals::user_list[1]), "");
  EXPECT_EQ(globals::user_list[1].username, "o'hara'");
  EXPECT_EQ(globals::user_list[1].home_path, "\"home\"");
  EXPECT_EQ(globals::user_list[1].allowed, (std::array<std::string, 2>{"'x;y'", "_"}));
  const std::vector<user> read = globals::user_list;

  save_users(read, 1);
  EXPECT_EQ(read_bytes("users/users.lst"), hand_made);
  load_users();
  EXPECT_EQ(globals::user_list, read);

  // A record the rule refuses for a reason no file can give is written all the same: the rule is
  // the callers', where a value enters.
  std::vector<user> users{account("first", "ok12"), account("second", "ok34")};
  users[1].role = "us'er";
  save_users(users, 1);
  EXPECT_NE(read_bytes("users/users.lst").find("role:us'er;\r\n"), std::string::npos);
}

// ---- stored form

TEST_F(Users, StoredFormIsSaltedAndKeepsTheFileRules) {
  const std::string h1 = stored_form("пароль");
  const std::string h2 = stored_form("пароль");
  EXPECT_NE(h1, h2);
  for (const std::string& h : {h1, h2}) {
    ASSERT_EQ(h.size(), 14u + 32 + 1 + 64) << h;
    EXPECT_EQ(h.substr(0, 14), "ARGONID.m8.t1.");
    EXPECT_EQ(h[46], '.');
    EXPECT_EQ(h.substr(14, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    EXPECT_EQ(h.substr(47).find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    EXPECT_EQ(h.find_first_of(";,:-$'\" "), std::string::npos);
    EXPECT_TRUE(matches_stored(h, "пароль"));
    EXPECT_FALSE(matches_stored(h, "пароль "));
    EXPECT_FALSE(matches_stored(h, ""));
    EXPECT_EQ(stored_form(h), h);
  }
  EXPECT_TRUE(matches_stored(stored_form(""), ""));
}

TEST_F(Users, ValuesNotInHashFormCompareExactly) {
  const std::string real = stored_form("abcd");
  const std::string looks_like[] = {
      "ARGONID",
      real.substr(0, real.size() - 1),  // hash one digit short
      "ARGONID.m8.t1.00." + real.substr(real.size() - 64),
      "ARGONID.m08" + real.substr(10),        // leading zero in the cost
      "ARGONID.m999999999" + real.substr(9),  // memory beyond the cap
      "ARGONID.m8.t0" + real.substr(13),      // no passes
      "argonid" + real.substr(7),             // prefix in the wrong case
  };
  for (const std::string& value : looks_like) {
    EXPECT_FALSE(is_stored_form(value)) << value;
    EXPECT_TRUE(matches_stored(value, value));
    EXPECT_FALSE(matches_stored(value, "abcd"));
    EXPECT_NE(stored_form(value), value);
  }
  EXPECT_TRUE(matches_stored("clear", "clear"));
  EXPECT_FALSE(matches_stored("clear", "Clear"));
  EXPECT_FALSE(matches_stored("clear", "clear "));
}

TEST_F(Users, ProductionCostIsArgon2idWith19MiBAndTwoPasses) {
  stored_form_cost() = hash_cost{};
  const std::string h = stored_form("abcd");
  EXPECT_EQ(h.rfind("ARGONID.m19456.t2.", 0), 0u) << h;
  EXPECT_TRUE(matches_stored(h, "abcd"));
}

}  // namespace
