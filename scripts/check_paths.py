#!/usr/bin/env python3
"""Holds the code that runs on Windows to paths as paths (docs/design.md,
"Text and paths"). There a std::filesystem::path made from a std::string
reads its bytes in the ANSI code page, and .string() writes the path in it,
so a user named Jürgen or 山田太郎 gets another folder than their own. Text
becomes a path through base::PathFromText and a path text through
base::PathText; wide strings go through base::Narrow and base::Wide.

It fails on:
  - a path made from text: fs::path(text), fs::path p = text, p = text,
    p += text, path / text, a std::filesystem call or a file stream given
    text, a function of the tree whose parameter is a path given text, and a
    function returning a path that returns text;
  - .string(), .u8string() and their generic_ forms on a path;
  - WideCharToMultiByte;
outside the files that own those conversions. "Text" is what the check can
tell is narrow: a name declared std::string, std::string_view or char*
(nearest in scope, or a member or function declared so all over the tree),
a call that gives such text (std::to_string, getenv, .str(), .substr(),
PathText...), and a narrow literal that is not ASCII. What it can't tell it
lets pass, so a breach it names is one to mend.

Files that run only on Linux (a "_linux" name, src/platform/linux, a
component's LINUX sources, a CMake branch without WIN32, and headers only
they include) are not checked.

Usage: check_paths.py [SRC]   (SRC defaults to the src/ beside this script)"""
import multiprocessing
import os
import re
import sys

# The files that own the conversions, below src/.
OWNERS = {
    "core/base/path_text.h",
    "core/base/path_text_linux.cpp",
    "core/base/path_text_windows.cpp",
    "core/base/path_text_test.cpp",
    "core/base/windows_text.h",
    "core/base/windows_text_windows.cpp",
}

SOURCE = re.compile(r"\.(h|cpp|cc)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

TEXT, PATH, WIDE, ASCII, OTHER = "text", "path", "wide", "ascii", "other"

TOKEN = re.compile(r"""
   (?P<ws>\s+)
  |(?P<comment>//[^\n]*|/\*.*?\*/)
  |(?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)
  |(?P<raw>(?P<rawpre>u8|u|U|L)?R"(?P<delim>[^(\s"]*)\((?P<rawbody>.*?)\)(?P=delim)")
  |(?P<str>(?P<strpre>u8|u|U|L)?"(?P<strbody>(?:\\.|[^"\\\n])*)")
  |(?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])*')
  |(?P<num>\.?\d(?:[eEpP][+-]|[\w.'])*)
  |(?P<id>[A-Za-z_]\w*)
  |(?P<op>::|->|\+=|/=|==|!=|<=|>=|&&|\|\||\+\+|--|<<|.)
""", re.X | re.S | re.M)

NON_ASCII_ESCAPE = re.compile(r"\\(u|U|x[89a-fA-F][0-9a-fA-F]|[2-3][0-7][0-7])")


class Tok:
    __slots__ = ("kind", "text", "line", "lit")

    def __init__(self, kind, text, line, lit=None):
        self.kind, self.text, self.line, self.lit = kind, text, line, lit


def Tokens(text):
    """The tokens of the code: names, operators, numbers and literals, with
    their lines; no spaces, comments or preprocessor lines."""
    out = []
    line, last = 1, 0
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("ws", "comment", "pp"):
            continue
        start = m.start()
        line += text.count("\n", last, start)
        last = start
        if kind == "raw":
            out.append(Tok("lit", m.group(0), line, LiteralKind(m.group("rawpre") or "", m.group("rawbody"), True)))
        elif kind == "str":
            out.append(Tok("lit", m.group(0), line, LiteralKind(m.group("strpre") or "", m.group("strbody"), False)))
        else:
            out.append(Tok(kind, m.group(0), line))
    return out


def LiteralKind(prefix, body, raw):
    if prefix in ("L", "u", "U", "u8"):
        return WIDE  # converts to a path as the characters it holds
    if any(ord(c) > 127 for c in body) or (not raw and NON_ASCII_ESCAPE.search(body)):
        return TEXT
    return ASCII


# Types, as token lists, and the kind of what they declare.
TYPES = [
    (["std", "::", "string_view"], TEXT),
    (["std", "::", "string"], TEXT),
    (["char", "*"], TEXT),
    (["std", "::", "filesystem", "::", "path"], PATH),
    (["std", "::", "filesystem", "::", "directory_entry"], PATH),
    (["fs", "::", "path"], PATH),
    (["fs", "::", "directory_entry"], PATH),
    (["filesystem", "::", "path"], PATH),
    (["std", "::", "wstring_view"], WIDE),
    (["std", "::", "wstring"], WIDE),
    (["std", "::", "u8string"], WIDE),
    (["wchar_t", "*"], WIDE),
    (["PWSTR"], WIDE),
    (["LPWSTR"], WIDE),
    (["LPCWSTR"], WIDE),
    (["PCWSTR"], WIDE),
    (["auto"], None),  # the kind of its initialiser
]
QUALIFIERS = {"const", "&", "&&", "*", "volatile", "constexpr", "inline", "static"}
KEYWORDS = {"return", "operator", "const", "if", "while", "for", "switch", "sizeof", "new", "delete", "case",
            "default", "throw", "else", "do", "using", "typename", "template", "co_return", "co_await", "co_yield",
            "goto", "namespace", "class", "struct", "union", "enum", "friend", "virtual", "public", "private",
            "protected", "explicit", "static_assert", "decltype", "noexcept", "alignas"}

# Calls whose result the check knows, by their last name (qualified or not).
CALLS = {
    "to_string": ASCII, "HexEncode": ASCII, "getenv": TEXT, "Sprintf": TEXT, "PathText": TEXT, "Narrow": TEXT,
    "PathFromText": PATH, "u8path": PATH, "current_path": PATH, "temp_directory_path": PATH, "absolute": PATH,
    "canonical": PATH, "weakly_canonical": PATH, "relative": PATH, "proximate": PATH, "read_symlink": PATH,
    "Wide": WIDE, "_wgetenv": WIDE,
}
# Methods whose result the check knows; SAME: the kind of what they are called on.
SAME = "same"
METHODS = {
    "str": TEXT, "string": TEXT, "generic_string": TEXT, "substr": SAME, "c_str": SAME, "data": SAME,
    "u8string": WIDE, "generic_u8string": WIDE, "wstring": WIDE, "native": WIDE,
    "filename": PATH, "parent_path": PATH, "stem": PATH, "extension": PATH, "lexically_normal": PATH,
    "lexically_relative": PATH, "lexically_proximate": PATH, "relative_path": PATH, "root_path": PATH,
    "root_name": PATH, "replace_extension": PATH, "replace_filename": PATH, "remove_filename": PATH,
    "make_preferred": PATH, "path": PATH,
}
TO_TEXT = {"string", "u8string", "generic_string", "generic_u8string"}
# The operators a breach or a declaration may start at.
WATCHED_OPS = {"/", "/=", "=", "+=", ">"}
STREAMS = {"ifstream", "ofstream", "fstream"}


def Matching(toks, i):
    """The index of the bracket that closes the one at i."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    open_, close = toks[i].text, pairs[toks[i].text]
    depth = 0
    for j in range(i, len(toks)):
        t = toks[j].text
        if toks[j].kind != "op":
            continue
        if t == open_:
            depth += 1
        elif t == close:
            depth -= 1
            if depth == 0:
                return j
    return len(toks) - 1


def Split(toks, i, j, seps):
    """The top-level pieces of toks[i:j] between the separators."""
    pieces, start, depth = [], i, 0
    for k in range(i, j):
        t = toks[k]
        if t.kind == "op" and t.text in "([{":
            depth += 1
        elif t.kind == "op" and t.text in ")]}":
            depth -= 1
        elif depth == 0 and t.kind == "op" and t.text in seps:
            pieces.append((start, k))
            start = k + 1
    pieces.append((start, j))
    return [p for p in pieces if p[0] < p[1]]


TYPES_BY_FIRST = {}
for _words, _kind in TYPES:
    TYPES_BY_FIRST.setdefault(_words[0], []).append((_words, _kind))


def TypeAt(toks, i):
    """(kind, end) of a type from the list above starting at i, or None."""
    candidates = TYPES_BY_FIRST.get(toks[i].text)
    if not candidates or toks[i].kind != "id" or (i > 0 and toks[i - 1].text == "::"):
        return None
    for words, kind in candidates:
        n = len(words)
        if all(toks[i + k].text == words[k] for k in range(1, min(n, len(toks) - i))) and i + n <= len(toks):
            if i + n < len(toks) and toks[i + n].text == "::":
                return None  # a name inside the type (std::string::npos)
            return kind, i + n
    return None


class Tree:
    """What the headers declare, or one file on top of them: each name of a
    member or function and the kinds it is declared with, and each
    function's parameters."""

    def __init__(self, below=None):
        self.names = {}   # name -> set of kinds
        self.params = {}  # name -> [(where, fewest, most, kinds of the parameters)]
        self.below = below

    def Name(self, name):
        kinds = self.names.get(name)
        if kinds is None and self.below is not None:
            return self.below.Name(name)
        return next(iter(kinds)) if kinds and len(kinds) == 1 else None

    def Member(self, name):
        """The kind of a member by its name: what this file and the headers
        declare it as, when they all agree (a file's own variable of that name
        says nothing of another class's member)."""
        kinds = set(self.names.get(name, ()))
        if self.below is not None:
            kinds |= self.below.names.get(name, set())
        return next(iter(kinds)) if len(kinds) == 1 else None

    def TakesPath(self, name):
        """Whether a function of that name has a path among its parameters."""
        return any(PATH in kinds for _, _, _, kinds in self.Declared(name))

    def Declared(self, name):
        return self.params.get(name, []) + (self.below.Declared(name) if self.below is not None else [])

    def Param(self, name, qualifier, count, index):
        """The kind of parameter index of the functions called name, inside
        the scope the qualifier names (a::b), that take count arguments,
        when they all agree."""
        kinds = {kinds[index] for where, fewest, most, kinds in self.Declared(name)
                 if fewest <= count <= most and index < len(kinds) and
                 (not qualifier or where == qualifier or where.endswith("::" + qualifier))}
        return next(iter(kinds)) if len(kinds) == 1 else None


class File:
    """One file's tokens read once: its declarations in their scopes, then
    its breaches."""

    def __init__(self, rel, toks, tree):
        self.rel, self.toks, self.tree = rel, toks, tree
        self.faults = []

    # --- kinds of expressions -------------------------------------------

    def Lookup(self, name, scopes):
        for scope in reversed(scopes):
            if name in scope["names"]:
                return scope["names"][name]
        return self.tree.Name(name)

    def Expr(self, i, j, scopes):
        """The kind of the expression toks[i:j]: text when a piece joined by
        + or ?: is text, else the first piece's."""
        if i >= j:
            return None
        pieces = Split(self.toks, i, j, {"+", "?", ":"})
        kinds = [self.Operand(a, b, scopes) for a, b in pieces]
        if TEXT in kinds:
            return TEXT
        if len(Split(self.toks, i, j, {"/"})) > 1:
            return PATH  # a path joined with something
        return kinds[0] if kinds else None

    def Operand(self, i, j, scopes):
        toks = self.toks
        while i < j and toks[i].text in ("*", "&", "!", "-", "::") and toks[i].kind == "op":
            i += 1
        if i >= j:
            return None
        if toks[i].kind == "lit":
            kinds = [t.lit for t in toks[i:j] if t.kind == "lit"]
            return TEXT if TEXT in kinds else kinds[0]
        if toks[i].text == "(":
            k = Matching(toks, i) + 1
            kind = self.Expr(i + 1, k - 1, scopes)
            if k < j and toks[k].kind in ("id", "lit", "num", "chr"):
                return None  # a cast
        elif toks[i].kind != "id":
            return None
        elif TypeAt(toks, i) is not None:
            kind, end = TypeAt(toks, i)
            if end >= j or toks[end].text not in ("(", "{"):
                return None  # a declaration, not an expression
            k = Matching(toks, end) + 1  # std::string(...), fs::path{...}
        else:
            # A name, qualified or not, then calls, indexes and members.
            k = i
            qualified = False
            while k + 2 < j and toks[k + 1].text == "::" and toks[k + 2].kind == "id":
                k += 2
                qualified = True
            name = toks[k].text
            k += 1
            if name in CALLS and k < j and toks[k].text == "(":
                kind = CALLS[name]
            elif qualified and toks[i].text in ("std", "fs", "filesystem"):
                kind = None
            elif qualified:
                kind = self.tree.Name(name)
            else:
                kind = self.Lookup(name, scopes)
        while k < j:
            t = toks[k]
            if t.text in ("(", "["):
                if t.text == "[":
                    kind = None
                k = Matching(toks, k) + 1
            elif t.text in (".", "->") and k + 1 < j and toks[k + 1].kind == "id":
                member = toks[k + 1].text
                k += 2
                if k < j and toks[k].text == "<":
                    close = next((m for m in range(k, j) if toks[m].text == ">"), None)
                    if close is None:
                        return None
                    inner = TypeAt(toks, k + 1)
                    kind = inner[0] if member == "get" and inner and inner[1] == close else None
                    k = close + 1
                    continue
                if member in METHODS:
                    kind = kind if METHODS[member] == SAME else METHODS[member]
                else:
                    kind = self.tree.Member(member)
            else:
                return None  # something the check doesn't read
        return kind

    # --- the pass over the file ---------------------------------------------

    def Fault(self, i, what):
        self.faults.append(f"src/{self.rel}:{self.toks[i].line}: {what}")

    def Run(self, check):
        """Walks the file; records declarations (always) and breaches (when
        check)."""
        toks = self.toks
        scopes = [{"names": {}, "type": "namespace", "returns": None, "where": ""}]
        pending = {}        # parameters waiting for the body they belong to
        pending_returns = None
        parens = []         # the open ( and [, with where they are
        opened = {}         # where each ) closed so far was opened
        i = 0
        while i < len(toks):
            t = toks[i]
            if t.kind == "op" and t.text == "{":
                kind = "block"
                where = scopes[-1]["where"]
                back = i - 1
                while back >= 0 and toks[back].text not in (";", "{", "}", ")"):
                    if toks[back].text in ("class", "struct", "union", "namespace", "enum"):
                        kind = "namespace" if toks[back].text == "namespace" else "class"
                        named = [t.text for t in toks[back + 1:i] if t.kind == "id" or t.text == "::"]
                        if toks[back].text != "namespace":
                            named = named[:1]
                        where = "::".join(w for w in (where, "".join(named)) if w)
                        break
                    back -= 1
                returns = None
                if kind == "block":
                    returns = pending_returns
                    lambda_ = back >= 0 and toks[back].text == ")" and opened.get(back, 0) > 0 and \
                        toks[opened[back] - 1].text == "]"
                    if returns is None and not lambda_ and scopes[-1]["type"] == "block":
                        returns = scopes[-1]["returns"]
                scopes.append({"names": dict(pending) if kind == "block" else {}, "type": kind, "returns": returns,
                               "where": where})
                pending, pending_returns = {}, None
                i += 1
                continue
            if t.kind == "op" and t.text == "}":
                if len(scopes) > 1:
                    scopes.pop()
                i += 1
                continue
            if t.kind == "op" and t.text in "([":
                parens.append((t.text, i))
            elif t.kind == "op" and t.text in ")]":
                if parens:
                    opened[i] = parens.pop()[1]
            elif t.kind == "op" and t.text == ";" and not parens:
                pending, pending_returns = {}, None
            if t.kind != "id" and t.text not in WATCHED_OPS:
                i += 1
                continue
            in_parens = bool(parens and parens[-1][0] == "(")
            all_scopes = scopes + [{"names": pending}]

            if self.Constructor(i, scopes):
                close = Matching(toks, i + 1)
                pieces = Split(toks, i + 2, close, {","})
                params = [self.ParamKind(a, b) for a, b in pieces]
                defaults = sum(any(t.text == "=" for t in toks[a:b]) for a, b in pieces)
                where = scopes[-1]["where"].rpartition("::")[0]
                self.tree.params.setdefault(t.text, []).append((where, len(params) - defaults, len(params), params))
                self.Parameters(i + 2, close, pending)
                pending_returns = None
                i = close + 1
                continue

            declared = self.Declaration(i, all_scopes)
            if declared is not None:
                name, kind, name_at, after = declared
                target = pending if in_parens else scopes[-1]["names"]
                scope_type = "param" if in_parens else scopes[-1]["type"]
                is_function = after < len(toks) and toks[after].text == "(" and scope_type in ("namespace", "class")
                if kind == OTHER and scope_type not in ("namespace", "class") and toks[i].text == ">":
                    kind = None  # a comparison, more likely
                if kind is not None:
                    target[name] = kind
                    if scope_type in ("namespace", "class"):
                        self.tree.names.setdefault(name, set()).add(kind)
                if is_function:
                    close = Matching(toks, after)
                    pieces = Split(toks, after + 1, close, {","})
                    params = [self.ParamKind(a, b) for a, b in pieces]
                    defaults = sum(any(t.text == "=" for t in toks[a:b]) for a, b in pieces)
                    if params == [None] and [t.text for t in toks[after + 1:close]] == ["void"]:
                        params = []
                    self.tree.params.setdefault(name, []).append(
                        (scopes[-1]["where"], len(params) - defaults, len(params), params))
                    self.Parameters(after + 1, close, pending)
                    pending_returns = kind
                    i = close + 1
                    continue
                if check and kind == PATH:
                    self.CheckInit(i, name_at, after, all_scopes)
                elif check and kind == OTHER and scope_type == "block" and toks[after].text in ("(", "{") and \
                        toks[name_at - 1].kind == "id":
                    self.CheckCall(name_at - 1, after, all_scopes)  # T name(args): T's constructor

            if check:
                self.CheckAt(i, all_scopes, scopes[-1].get("returns"))
            i += 1
        return self.faults

    def Constructor(self, i, scopes):
        """Whether a constructor of the class whose scope is open is declared at i."""
        toks = self.toks
        if scopes[-1]["type"] != "class" or toks[i].kind != "id" or i + 1 >= len(toks) or toks[i + 1].text != "(":
            return False
        if i > 0 and toks[i - 1].text in ("~", ".", "->", "::"):
            return False
        return toks[i].text == scopes[-1]["where"].rpartition("::")[2]

    def ParamKind(self, a, b):
        typed = None
        for k in range(a, b):
            typed = TypeAt(self.toks, k)
            if typed is not None:
                return typed[0]
            if self.toks[k].text not in QUALIFIERS:
                break
        return None

    def Parameters(self, a, b, pending):
        toks = self.toks
        for x, y in Split(toks, a, b, {","}):
            k = x
            while k < y and toks[k].text in QUALIFIERS:
                k += 1
            typed = TypeAt(toks, k)
            if typed is None or typed[0] is None:
                continue
            k = typed[1]
            while k < y and toks[k].text in QUALIFIERS:
                k += 1
            if k < y and toks[k].kind == "id":
                pending[toks[k].text] = typed[0]

    def Declaration(self, i, scopes):
        """(name, kind, index of the name, index after it) of a declaration
        whose type starts at i."""
        toks = self.toks
        if toks[i].kind != "id" and toks[i].text != ">":
            return None
        if i > 0 and toks[i - 1].text in (".", "->"):
            return None
        typed = TypeAt(toks, i)
        if typed is None:
            typed = self.OtherType(i)
        if typed is None:
            return None
        kind, k = typed
        while k < len(toks) and toks[k].text in QUALIFIERS:
            k += 1
        if k >= len(toks) or toks[k].kind != "id" or toks[k].text in KEYWORDS:
            return None
        name_at = k
        while k + 2 < len(toks) and toks[k + 1].text == "::" and toks[k + 2].kind == "id":
            k += 2
            name_at = k
        after = k + 1
        if after >= len(toks) or toks[after].text not in (";", ",", ")", "=", "(", "{", "[", ":"):
            return None
        if toks[name_at].text == "operator":
            return None
        if kind is None:  # auto: its initialiser's kind
            if toks[after].text != "=":
                return None
            end = self.End(after + 1)
            kind = self.Expr(after + 1, end, scopes)
        elif kind == TEXT and self.Constant(i):
            # A constant of ASCII text is as good as a literal.
            start = after
            if toks[start].text == "[":
                start = Matching(toks, start) + 1
            if start < len(toks) and toks[start].text in ("=", "{"):
                start += 1
            if self.Expr(start, self.End(start), scopes) == ASCII:
                kind = ASCII
        return toks[name_at].text, kind, name_at, after

    def OtherType(self, i):
        """(OTHER, end) of a type the check has no kind for, at i: a name, or
        the > that ends a template's arguments, followed by the declared
        name."""
        toks = self.toks
        t = toks[i]
        if t.kind == "id" and t.text not in KEYWORDS and not (i > 0 and toks[i - 1].text == "::"):
            k = i
            while k + 2 < len(toks) and toks[k + 1].text == "::" and toks[k + 2].kind == "id":
                k += 2
            return OTHER, k + 1
        if t.text == ">" and i + 2 < len(toks) and toks[i + 1].kind == "id" and \
                toks[i + 2].text in ("=", ";", "{", ":", "("):
            return OTHER, i + 1
        return None

    def Constant(self, i):
        """Whether the declaration whose type starts at i is const."""
        k = i
        while k > 0 and self.toks[k - 1].text not in (";", "{", "}", "(", ",", ")"):
            k -= 1
        return any(t.text in ("const", "constexpr") for t in self.toks[k:i + 4])

    def End(self, i):
        """Where the expression from i ends: a top-level ; , ) } or ]."""
        depth = 0
        toks = self.toks
        for k in range(i, len(toks)):
            t = toks[k]
            if t.kind != "op":
                continue
            if t.text in "([{":
                depth += 1
            elif t.text in ")]}":
                if depth == 0:
                    return k
                depth -= 1
            elif depth == 0 and t.text in (";", ","):
                return k
        return len(toks)

    def CheckInit(self, i, name_at, after, scopes):
        """A path declared with its value: fs::path p = text, p(text), p{text}."""
        toks = self.toks
        t = toks[after].text
        if t == "=":
            if self.Expr(after + 1, self.End(after + 1), scopes) == TEXT:
                self.Fault(name_at, f"the path {toks[name_at].text} is made from text: base::PathFromText makes it")
        elif t in ("(", "{"):
            close = Matching(toks, after)
            args = Split(toks, after + 1, close, {","})
            if args and self.Expr(*args[0], scopes) == TEXT:
                self.Fault(name_at, f"the path {toks[name_at].text} is made from text: base::PathFromText makes it")

    def CheckAt(self, i, scopes, returns):
        toks = self.toks
        t = toks[i]
        prev = toks[i - 1].text if i > 0 else ""
        nxt = toks[i + 1].text if i + 1 < len(toks) else ""
        if t.kind == "id" and t.text == "WideCharToMultiByte":
            self.Fault(i, "WideCharToMultiByte: base::Narrow is the one conversion")
            return
        if t.kind == "id" and t.text in TO_TEXT and prev in (".", "->") and nxt == "(" and \
                i + 2 < len(toks) and toks[i + 2].text == ")":
            self.Fault(i, f".{t.text}() on a path: base::PathText gives its text")
            return
        # fs::path(text), fs::path{text}
        typed = TypeAt(toks, i) if t.kind == "id" else None
        if typed is not None and typed[0] == PATH and typed[1] < len(toks) and toks[typed[1]].text in ("(", "{") \
                and prev not in (".", "->"):
            close = Matching(toks, typed[1])
            args = Split(toks, typed[1] + 1, close, {","})
            if args and self.Expr(*args[0], scopes) == TEXT:
                self.Fault(i, "a path made from text: base::PathFromText makes it")
            return
        # std::filesystem calls given text
        if t.kind == "id" and nxt == "(" and prev == "::" and i >= 2 and toks[i - 2].text in ("fs", "filesystem") \
                and t.text not in ("u8path", "path"):
            close = Matching(toks, i + 1)
            for a, b in Split(toks, i + 2, close, {","}):
                if self.Expr(a, b, scopes) == TEXT:
                    self.Fault(i, f"std::filesystem::{t.text} given text: base::PathFromText makes its path")
                    break
            return
        # file streams opened by text
        if t.kind == "id" and t.text in STREAMS and prev == "::":
            k = i + 1
            if k < len(toks) and toks[k].kind == "id":
                k += 1
            if k < len(toks) and toks[k].text in ("(", "{"):
                close = Matching(toks, k)
                args = Split(toks, k + 1, close, {","})
                if args and self.Expr(*args[0], scopes) == TEXT:
                    self.Fault(i, f"std::{t.text} opened by text: base::PathFromText makes its path")
            return
        # path / text, path /= text
        if t.kind == "op" and t.text in ("/", "/="):
            end = self.OperandEnd(i + 1)
            if self.Operand(i + 1, end, scopes) == TEXT:
                self.Fault(i, f"a path joined with text by {t.text}: base::PathFromText makes the part a path")
            return
        # p = text, p += text, where p is a path
        if t.kind == "op" and t.text in ("=", "+=") and i > 0 and toks[i - 1].kind == "id":
            start = i - 1
            while start >= 2 and toks[start - 1].text in (".", "->", "::") and toks[start - 2].kind == "id":
                start -= 2
            member = start < i - 1 or (start > 0 and toks[start - 1].text in (".", "->"))
            if not member and start > 0 and (toks[start - 1].kind == "id" or toks[start - 1].text in QUALIFIERS):
                return  # a declaration, seen above
            name = toks[i - 1].text
            kind = self.tree.Member(name) if member else self.Lookup(name, scopes)
            if kind == PATH and self.Expr(i + 1, self.End(i + 1), scopes) == TEXT:
                self.Fault(i, f"the path {name} is given text: base::PathFromText makes it")
            return
        # return text from a function that returns a path
        if t.kind == "id" and t.text == "return" and returns == PATH:
            if self.Expr(i + 1, self.End(i + 1), scopes) == TEXT:
                self.Fault(i, "text returned as a path: base::PathFromText makes it")
            return
        # std::make_unique<T>(text), std::make_shared<T>(text): T's constructor given text
        if t.kind == "id" and t.text in ("make_unique", "make_shared") and nxt == "<":
            close = next((m for m in range(i + 2, len(toks)) if toks[m].text in (">", ";")), None)
            if close is not None and toks[close].text == ">" and close + 1 < len(toks) and \
                    toks[close + 1].text == "(" and toks[close - 1].kind == "id":
                self.CheckCall(close - 1, close + 1, scopes)
            return
        # the tree's functions whose parameter is a path, given text
        if t.kind == "id" and nxt == "(" and t.text not in KEYWORDS and t.text not in CALLS:
            self.CheckCall(i, i + 1, scopes)

    def CheckCall(self, i, open_, scopes):
        """A call of the function (or constructor) named at i, its arguments
        in the brackets opened at open_: a path parameter given text."""
        toks = self.toks
        name = toks[i].text
        if not self.tree.TakesPath(name):
            return
        close = Matching(toks, open_)
        args = Split(toks, open_ + 1, close, {","})
        k = i
        while k >= 2 and toks[k - 1].text == "::" and toks[k - 2].kind == "id":
            k -= 2
        qualifier = "".join(x.text for x in toks[k:i - 1]) if k < i else ""
        for n, (a, b) in enumerate(args):
            if self.tree.Param(name, qualifier, len(args), n) == PATH and self.Expr(a, b, scopes) == TEXT:
                self.Fault(i, f"{name} takes a path and is given text: base::PathFromText makes it")
                break

    def OperandEnd(self, i):
        """Where the operand that starts at i ends."""
        toks = self.toks
        k = i
        while k < len(toks) and toks[k].kind == "op" and toks[k].text in ("*", "&", "!", "::"):
            k += 1
        if k < len(toks) and toks[k].text == "(":
            k = Matching(toks, k) + 1
        elif k < len(toks) and toks[k].kind == "lit":
            while k < len(toks) and toks[k].kind == "lit":
                k += 1
            return k
        elif k < len(toks) and toks[k].kind == "id":
            k += 1
        while k < len(toks):
            t = toks[k].text
            if t in ("(", "[", "{") and toks[k].kind == "op":
                k = Matching(toks, k) + 1
            elif t in (".", "->", "::") and k + 1 < len(toks) and toks[k + 1].kind == "id":
                k += 2
            else:
                break
        return k


def LinuxOnlyInCMake(src):
    """The sources CMake builds on Linux alone: a component's LINUX list, a
    $<$<NOT:$<BOOL:${WIN32}>>:...> entry, and the files named in a branch of
    an if() that holds only without WIN32."""
    names = set()
    keywords = r"SOURCES|LINUX|WINDOWS|DEPS|PRIVATE_DEPS|TESTS|TEST_DEPS|TEST_LOCK|TEST_LOCK_MATCH|BENCH|FUZZ"
    for root, _, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
            text = f.read()
        rel = os.path.relpath(root, src)
        found = []
        for m in re.finditer(rf"\bLINUX\b(.*?)(?=\b(?:{keywords})\b|\))", text, re.S):
            found += m.group(1).split()
        found += re.findall(r"\$<\$<NOT:\$<BOOL:\$\{WIN32\}>>:([^>]+)>", text)
        branches = []  # per open if(): whether its branch holds only without WIN32, and its else's
        for line in text.splitlines():
            s = line.split("#", 1)[0].strip()
            m = re.match(r"(if|elseif|else|endif)\s*\((.*)\)\s*$", s, re.I)
            word = m.group(1).lower() if m else None
            if word == "if":
                cond = m.group(2)
                without = re.search(r"\bNOT\s+WIN32\b", cond) is not None and not re.search(r"\bOR\b", cond)
                branches.append((without, re.fullmatch(r"\s*WIN32\s*", cond) is not None))
            elif word in ("else", "elseif") and branches:
                branches[-1] = (branches[-1][1] and word == "else", False)
            elif word == "endif" and branches:
                branches.pop()
            elif any(without for without, _ in branches):
                found += re.findall(r"[\w./${}-]+\.(?:cpp|cc|h)\b", s)
        names |= {os.path.normpath(os.path.join(rel, w)) for w in found if SOURCE.search(w)}
    return names


def IsLinuxName(rel):
    stem = os.path.splitext(os.path.basename(rel))[0]
    return ("_linux" in stem or rel.startswith("platform/linux/") or "/testdata/" in rel
            or rel.startswith("testdata/"))


def Files(src):
    """Each source below src/ that runs on Windows, with its text."""
    texts = {}
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if SOURCE.search(name):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    texts[os.path.relpath(path, src)] = f.read()
    linux = {rel for rel in texts if IsLinuxName(rel)} | (LinuxOnlyInCMake(src) & set(texts))
    # A header counts when a file that runs on Windows includes it.
    includes = {rel: [m.group(1) for m in INCLUDE.finditer(text)] for rel, text in texts.items()}
    windows = set()
    todo = [rel for rel in texts if not rel.endswith(".h") and rel not in linux]
    while todo:
        rel = todo.pop()
        if rel in windows:
            continue
        windows.add(rel)
        for inc in includes.get(rel, []):
            for cand in (inc, os.path.normpath(os.path.join(os.path.dirname(rel), inc))):
                if cand in texts and cand not in linux and cand not in windows:
                    todo.append(cand)
    return {rel: texts[rel] for rel in sorted(texts)}, windows


_SHARED = {}  # what the workers of Check read, made before they fork


def _Declared(rel):
    tree = Tree()
    File(rel, Tokens(_SHARED["texts"][rel]), tree).Run(check=False)
    return tree.names, tree.params


def _CheckFile(rel):
    return File(rel, Tokens(_SHARED["texts"][rel]), Tree(below=_SHARED["tree"])).Run(check=True)


def _Map(pool, f, items):
    return pool.map(f, items, chunksize=16) if pool else [f(x) for x in items]


def Check(src):
    texts, windows = Files(src)
    _SHARED.update(texts=texts)
    try:
        pool = multiprocessing.get_context("fork").Pool(min(8, os.cpu_count() or 1))
    except (OSError, ValueError):  # no processes to be had: one file after another
        pool = None
    try:
        # What every header declares, Linux ones too; then each file that runs on Windows against it.
        tree = Tree()
        for names, params in _Map(pool, _Declared, [rel for rel in texts if rel.endswith(".h")]):
            for name, kinds in names.items():
                tree.names.setdefault(name, set()).update(kinds)
            for name, decls in params.items():
                tree.params.setdefault(name, []).extend(decls)
        _SHARED.update(tree=tree)
        if pool:  # the workers were forked before the tree was whole
            pool.close()
            pool = multiprocessing.get_context("fork").Pool(min(8, os.cpu_count() or 1))
        found = _Map(pool, _CheckFile, [rel for rel in sorted(windows) if rel not in OWNERS])
    finally:
        if pool:
            pool.close()
        _SHARED.clear()
    return [f for faults in found for f in faults]


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    faults = Check(os.path.normpath(src))
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} places where a path and text meet on their own; docs/design.md, \"Text and paths\", "
              "says how they meet")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
