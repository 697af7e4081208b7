"""The size check: how it finds and measures functions in C++ text, and which files of a small tree
it holds to which rule."""

import contextlib
import importlib.util
import io
import os
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts",
                      "check-sizes.py")
module_spec = importlib.util.spec_from_file_location("check_sizes", SCRIPT)
check_sizes = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(check_sizes)

# (what the case shows, the source text, the functions expected: (name, first line, lines)).
FUNCTION_CASES = [
    ("a plain function, from its head to its closing brace",
     "int f(int a) {\n  return a;\n}\n",
     [("f", 1, 3)]),
    ("a head over several lines and a template head count from the first",
     "template <typename T>\nstatic T\ntwice(T a,\n      T b)\n{\n  return a + b;\n}\n",
     [("twice", 1, 7)]),
    ("members defined in a class are functions; the class is not",
     "class C {\n public:\n  int get() const { return v_; }\n\n private:\n  void set(int v) {\n"
     "    v_ = v;\n  }\n  int v_ = 0;\n};\n",
     [("get", 3, 1), ("set", 6, 3)]),
    ("a lambda and a local class are part of the function they stand in",
     "void run() {\n  auto f = [](int x) {\n    return x;\n  };\n  struct L {\n"
     "    int g() { return 1; }\n  };\n  f(L{}.g());\n}\n",
     [("run", 1, 9)]),
    ("a constructor with brace-initialized members is one function",
     "Node::Node(int a)\n    : a_{a},\n      b_(a),\n      c_{}\n{\n  go();\n}\n",
     [("Node::Node", 1, 7)]),
    ("braces in strings, characters, raw strings and comments are not code",
     'void g() {\n  const char* s = "{{{";\n  char c = \'{\';\n  auto r = R"x(}})x";\n'
     "  // }\n  /* } { */\n}\nvoid h() {}\n",
     [("g", 1, 7), ("h", 8, 1)]),
    ("initializers at namespace scope are not functions",
     "const int table[] = {1, 2,\n  3};\nstruct P { int x; } p{1};\nstatic auto k = S{};\n"
     "int after() { return 0; }\n",
     [("after", 5, 1)]),
    ("functions in namespaces, extern \"C\" blocks and the unnamed namespace",
     'namespace a::b {\nnamespace {\nint one() { return 1; }\n}  // namespace\n}  // namespace a::b\n'
     'extern "C" {\nint two(void) {\n  return 2;\n}\n}\n',
     [("one", 3, 1), ("two", 7, 3)]),
    ("a preprocessor line with a brace, and one continued, are not code",
     "#define OPEN {\n#define LONG(x) \\\n  do { x; } while (0)\nint f() {\n  return 0;\n}\n",
     [("f", 4, 3)]),
    ("operators are functions, also operator= and operator()",
     "bool operator==(A a, A b) {\n  return a.v == b.v;\n}\nA& A::operator=(const A& o) {\n"
     "  v = o.v;\n  return *this;\n}\nint F::operator()(int x) const { return x; }\n",
     [("operator==", 1, 3), ("A::operator=", 4, 4), ("F::operator()", 8, 1)]),
    ("an enum with an underlying type is a scope, not a function",
     "enum class E : unsigned char {\n  a,\n  b,\n};\nvoid use(E) {}\n",
     [("use", 5, 1)]),
    ("a digit separator is not a character literal",
     "int big() {\n  return 1'000'000;\n}\nint small() { return '}'; }\n",
     [("big", 1, 3), ("small", 4, 1)]),
    ("a head after a declaration starts at its own first line",
     "int x;\n\n// what y does\nvoid y(\n    int a) {\n}\n",
     [("y", 4, 3)]),
]


class Functions(unittest.TestCase):
    def test_cases(self):
        for what, text, expected in FUNCTION_CASES:
            with self.subTest(what):
                self.assertEqual(check_sizes.functions(text), expected)

    def test_lines_are_kept_by_blanking(self):
        text = 'a /* x\ny */ "s\\"t" // c\n#if 1 \\\n  2\nb\n'
        blanked = check_sizes.blank(text)
        self.assertEqual(blanked.count("\n"), text.count("\n"))
        self.assertNotIn("x", blanked)
        self.assertNotIn("2", blanked)
        self.assertIn("b", blanked)


def body(lines):
    return "void f() {\n" + "  step();\n" * (lines - 2) + "}\n"


class Tree(unittest.TestCase):
    def run_check(self, files, file_limit=10, function_limit=5):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            return check_sizes.check(root, file_limit, function_limit)

    def test_only_product_files_are_held_to_the_file_limit(self):
        long_text = "int x;\n" * 11
        files = {f"{top}/long.cpp": long_text for top in check_sizes.PRODUCT_FOLDERS}
        files.update({"tests/long_test.cpp": long_text, "bench/long.cpp": long_text,
                      "acsifs/long.txt": long_text, "common/ok.h": "int x;\n" * 10})
        self.assertEqual(sorted(self.run_check(files)),
                         sorted(f"{top}/long.cpp: 11 lines (over 10)"
                                for top in check_sizes.PRODUCT_FOLDERS))

    def test_only_the_host_and_the_driver_are_held_to_the_function_limit(self):
        files = {"acsifs/fuse/a.cpp": body(6), "acsentry/b.h": body(6), "acsifs/ok.cpp": body(5),
                 "acsdesk/c.cpp": body(6), "platform/d.cpp": body(6), "tests/e.cpp": body(6)}
        self.assertEqual(sorted(self.run_check(files)),
                         ["acsentry/b.h:1: function f: 6 lines (over 5)",
                          "acsifs/fuse/a.cpp:1: function f: 6 lines (over 5)"])

    def test_exit_status_and_lines(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "acsifs"))
            with open(os.path.join(root, "acsifs", "big.cpp"), "w", encoding="utf-8") as f:
                f.write(body(check_sizes.FUNCTION_LIMIT + 1))
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(check_sizes.main(["check-sizes.py", root]), 1)
            self.assertEqual(out.getvalue(), f"acsifs/big.cpp:1: function f: "
                             f"{check_sizes.FUNCTION_LIMIT + 1} lines (over 80)\n")
            with open(os.path.join(root, "acsifs", "big.cpp"), "w", encoding="utf-8") as f:
                f.write(body(check_sizes.FUNCTION_LIMIT))
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(check_sizes.main(["check-sizes.py", root]), 0)

    def test_a_root_without_the_host_is_refused(self):
        with tempfile.TemporaryDirectory() as root:
            with contextlib.redirect_stderr(io.StringIO()) as err:
                self.assertEqual(check_sizes.main(["check-sizes.py", root]), 2)
            self.assertIn("holds no acsifs folder", err.getvalue())


if __name__ == "__main__":
    unittest.main()
