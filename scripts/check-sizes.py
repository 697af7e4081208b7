#!/usr/bin/env python3
"""Checks the size rules of the source tree: no product source file over 600 lines, and no function
of the host (acsifs/) or the driver (acsentry/) over 80 lines.

The product is what the programs are built from: acsdesk/, acsentry/, acsifs/, platform/, common/
and tools/ (their C and C++ files). A file's size is its count of lines.

A function's size is counted from the first line of its definition (where its return type, template
head or name begins) to the line of its closing brace, both included. What is defined inside a
function's body (lambdas, local classes and their members) is part of that function: a lambda is a
piece of the code that surrounds it, written where it is used, so a long one makes its function long
and is cut out of it like any other step. Member functions defined inside a class are functions of
their own; so are the members of a class at namespace scope.

The script needs no build tree: it reads each file as text, with its comments, strings, character
literals and preprocessor lines blanked (line breaks kept), and follows the braces. At namespace,
class or extern "C" scope, a brace opens a function's body when the text before it, since the end of
the last declaration, has a parameter list and is not an initializer (no "=" before its first
parenthesis, outside "operator="). A brace-initialized member in a constructor's initializer list
belongs to the definition it stands in.

Usage: check-sizes.py [ROOT]   (ROOT defaults to the folder above this script). Exit status 0 when
every file and function keeps to the rules, 1 otherwise, with one line per fault:
  FILE: N lines (over 600)
  FILE:LINE: function NAME: N lines (over 80)
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
PRODUCT_FOLDERS = ("acsdesk", "acsentry", "acsifs", "platform", "common", "tools")
FUNCTION_FOLDERS = ("acsifs", "acsentry")
FILE_LIMIT = 600
FUNCTION_LIMIT = 80

# Words that open a scope whose braces hold declarations rather than code.
SCOPE_WORDS = re.compile(r"\b(namespace|class|struct|union|enum|extern)\b")
# Words that make the text before a brace something other than a function's head.
NOT_FUNCTION = re.compile(r"^\s*(typedef|using|static_assert|return)\b")


def blank(text):
    """The text with comments, strings, character literals and preprocessor lines replaced by
    spaces, line breaks kept, so that lines still count as in the file."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        line_start = False
        if c == "\n":
            out.append(c)
            line_start = True
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and re.match(r'R"([^ ()\\\t\n]{0,16})\(', text[i:i + 20]) and \
                not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")):
            delim = re.match(r'R"([^ ()\\\t\n]{0,16})\(', text[i:i + 20]).group(1)
            end = text.find(")" + delim + '"', i)
            end = n if end < 0 else end + len(delim) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c in "\"'":
            # A string or a character literal; a ' between digits is a digit separator.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum() \
                    and not re.match(r"'(\\.|.)'", text[i:i + 4]):
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def strip_groups(head):
    """The head with every brace group (a member's brace initializer) taken out."""
    out, depth = [], 0
    for c in head:
        if c == "{":
            depth += 1
        elif c == "}":
            depth = max(depth - 1, 0)
        elif depth == 0:
            out.append(c)
    return "".join(out)


def is_function_head(head):
    raw = head.rstrip()
    flat = " ".join(strip_groups(head).split())
    if not flat or "(" not in flat or NOT_FUNCTION.match(flat):
        return False
    before = flat[:flat.index("(")]
    if re.search(r"\)\s*(noexcept\s*)?:(?!:)", flat) and not raw.endswith((")", "}")):
        # A constructor's initializer list, at the brace of one member's initializer.
        return False
    if SCOPE_WORDS.search(before) and not re.search(r"\boperator\b", before):
        # "struct X f(...)" is rare; "class X : public Y<(1)>" and "enum" heads are scopes.
        if re.match(r"^(template\s*<.*>\s*)?(class|struct|union|enum|namespace|extern)\b", flat):
            return False
    if "=" in before.replace("operator", "", 1) and not re.search(r"\boperator\s*[^\w\s(]*=", before):
        return False
    return True


def function_name(head):
    flat = " ".join(strip_groups(head).split())
    m = re.search(r"((?:[\w~]+\s*(?:<[^()]*>)?\s*::\s*)*(?:operator\s*\(\s*\)|operator\s*[^\s(]+|operator\s+\w+|[\w~]+))"
                  r"\s*\(", flat)
    return m.group(1).replace(" ", "") if m else flat[:40]


def functions(text):
    """(name, first line, line count) of each function defined at namespace or class scope."""
    code = blank(text)
    found = []
    # Each open brace: its kind ('scope', 'function', 'group') and, for a function, its start.
    stack = []
    head_start = 0
    line = 1
    head_line = None
    i = 0
    for i, c in enumerate(code):
        if c == "\n":
            line += 1
            continue
        inside_function = any(kind == "function" for kind, _, _ in stack)
        if inside_function:
            if c == "{":
                stack.append(("group", None, None))
            elif c == "}":
                kind, start_line, name = stack.pop()
                if kind == "function":
                    found.append((name, start_line, line - start_line + 1))
                    head_start, head_line = i + 1, None
            continue
        if c in ";":
            head_start, head_line = i + 1, None
            continue
        if c == "{":
            head = code[head_start:i]
            if stack and stack[-1][0] == "group":
                stack.append(("group", None, None))
            elif is_function_head(head):
                stack.append(("function", head_line or line, function_name(head)))
            elif SCOPE_WORDS.search(strip_groups(head)) and "=" not in strip_groups(head) \
                    and not head.rstrip().endswith(")"):
                stack.append(("scope", None, None))
                head_start, head_line = i + 1, None
            else:
                # An initializer or a member's brace group: part of the declaration being read.
                stack.append(("group", None, None))
            continue
        if c == "}":
            kind = stack.pop()[0] if stack else "scope"
            if kind == "scope":
                head_start, head_line = i + 1, None
            continue
        if c == ":" and not stack_is_group(stack):
            # An access label ends nothing, but "public:" must not begin a head.
            prev = code[head_start:i].strip()
            if prev in ("public", "private", "protected"):
                head_start, head_line = i + 1, None
                continue
        if head_line is None and not c.isspace():
            head_line = line
    return found


def stack_is_group(stack):
    return bool(stack) and stack[-1][0] == "group"


def product_files(root):
    for top in PRODUCT_FOLDERS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root)


def check(root, file_limit=FILE_LIMIT, function_limit=FUNCTION_LIMIT):
    faults = []
    for rel in product_files(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        lines = text.count("\n") + (0 if text.endswith("\n") or not text else 1)
        if lines > file_limit:
            faults.append(f"{rel}: {lines} lines (over {file_limit})")
        if rel.split(os.sep)[0] in FUNCTION_FOLDERS:
            for name, first, count in functions(text):
                if count > function_limit:
                    faults.append(f"{rel}:{first}: function {name}: {count} lines "
                                  f"(over {function_limit})")
    return faults


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if not os.path.isdir(os.path.join(root, "acsifs")):
        print(f"check-sizes: {root} holds no acsifs folder", file=sys.stderr)
        return 2
    faults = check(root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
