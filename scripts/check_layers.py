#!/usr/bin/env python3
"""Holds src/ to its layers: the folders under src/ are the layers below, each
includes only what its layer stands on, and each component's code sits in the
component's own namespace. Every include, in whatever form, is resolved to its
file; a target's files include only what its CMake dependencies bring (as gn
check holds a target to its deps), no target depends on one above its layer,
and what is in a component's internal/ folder or namespace is its own. Prints
every breach and exits 1 if there is one.

Usage: check_layers.py [SRC]   (SRC defaults to the src/ beside this script)"""
import os
import re
import sys

# Low to high. A layer's code includes its own layer and the ones it stands on;
# its tests (see IsTest) may also include the layers after "tests". A layer
# that "groups" adds nothing to its components' namespaces; the others are a
# component themselves, whose parts nest in its namespace.
LAYERS = {
    "core": dict(on=[], groups=True),
    "net": dict(on=["core"], groups=True),
    "host": dict(on=["core", "net"], tests=["platform/linux"]),
    "platform/linux": dict(on=["core", "net", "host"], groups=True, tests=["features"]),
    "platform/windows": dict(on=["core", "net", "host"], groups=True, tests=["features"]),
    "features": dict(on=["core", "net", "host", "platform/linux", "platform/windows"], groups=True),
    "agents": dict(on=["core", "net", "host", "platform/linux", "platform/windows", "features"]),
    "viewer": dict(on=["core", "net"], tests=["host"]),
    "cmd": dict(on=["core", "net", "host", "platform/linux", "platform/windows", "features", "agents", "viewer"]),
}
# The programs under cmd/ are named for the program, not for a namespace.
PROGRAM_NAMESPACE = "quillmere::cmd"
KEYWORDS = {"private", "public", "protected", "delete", "new", "default", "register", "export"}
SOURCE = re.compile(r"\.(h|cpp|cc)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def LayerOf(rel):
    """The layer a path below src/ is in, or None."""
    return next((layer for layer in LAYERS if rel == layer or rel.startswith(layer + "/")), None)


def IsTest(path):
    name = os.path.basename(path)
    return ("/testdata/" in path or name.startswith("fake_")
            or re.search(r"_(test|bench|fuzz|testing)(_\w+)?\.(h|cpp)$", name) is not None)


def ComponentOf(src, path):
    """The folder of the component that holds the file: its nearest folder
    with a CMakeLists.txt."""
    d = os.path.dirname(path)
    while d != src and not os.path.exists(os.path.join(d, "CMakeLists.txt")):
        d = os.path.dirname(d)
    return os.path.relpath(d, src)


def NamespaceOf(component):
    layer = LayerOf(component)
    if layer == "cmd":
        return PROGRAM_NAMESPACE
    parts = component.split("/")
    if LAYERS[layer].get("groups"):
        parts = parts[len(layer.split("/")):]
    parts = [p.replace("-", "_") + ("_" if p in KEYWORDS else "") for p in parts]
    return "::".join(["quillmere"] + parts)


LITERAL = re.compile(r"//[^\n]*|/\*.*?(?:\*/|\Z)|(?<![\w])R\"([^(\s]*)\(.*?(?:\)\1\"|\Z)"
                     r"|\"(?:\\.|[^\"\\\n])*(?:\"|(?=\n)|\Z)|'(?:\\.|[^'\\\n])*(?:'|(?=\n)|\Z)", re.S)


def Code(text):
    """The text with comments, string and character literals blanked, so
    braces and keywords in them don't count."""
    def Blank(m):
        t = m.group(0)
        if t.startswith("//"):
            return ""
        if t.startswith("/*"):
            return " "
        if t.startswith("R"):
            return '""'
        return t[0] * 2
    return LITERAL.sub(Blank, text)


FORWARD = re.compile(r"^(\s*((class|struct|union)\s+\w+|enum\s+(class\s+)?\w+\s*:\s*[\w:]+)\s*;)*\s*$")


BRACE = re.compile(r"\b(?:inline\s+)?namespace\s+([\w:]*)\s*\{|[{}]")


def TopNamespaces(code):
    """(name, body) of each namespace opened outside any brace."""
    found = []
    depth = 0
    opened = None
    for m in BRACE.finditer(code):
        if m.group(0) == "}":
            depth -= 1
            if depth == 0 and opened is not None:
                found.append((opened[0], code[opened[1]:m.start()]))
                opened = None
            continue
        if m.group(1) is not None and depth == 0:
            opened = (m.group(1), m.end())
        depth += 1
    if opened is not None:  # one left open runs to the end
        found.append((opened[0], code[opened[1]:]))
    return found


def Cycles(edges):
    """The groups of components that use each other (Tarjan's strongly
    connected components of more than one)."""
    index, low, stack, on, groups = {}, {}, [], set(), []
    def Visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                Visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))
    for v in sorted(edges):
        if v not in index:
            Visit(v)
    return groups


def Resolve(src, path, form, name):
    """The file below src/ an include names, as the compiler finds it: a
    quoted name beside the including file first, then every name in src/
    (each target has -I src). None for a file outside src/ (a library's or
    the system's)."""
    places = [os.path.dirname(path)] if form == '"' else []
    for base in places + [src]:
        full = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(full) and full.startswith(src + os.sep):
            return os.path.relpath(full, src)
    return None


# --- The build's targets, read from the CMakeLists.txt files ---------------

COMMAND = re.compile(r"\b(\w+)\s*\(")
QM_COMPONENT_WORDS = {"SOURCES", "LINUX", "WINDOWS", "DEPS", "PRIVATE_DEPS", "TESTS", "TEST_DEPS", "TEST_LOCK",
                      "TEST_LOCK_MATCH", "BENCH", "FUZZ"}
LINK_WORDS = {"PUBLIC", "PRIVATE", "INTERFACE"}
LIBRARY_KINDS = {"STATIC", "SHARED", "OBJECT", "INTERFACE", "MODULE", "WIN32", "EXCLUDE_FROM_ALL"}


def Commands(text):
    """(name, arguments) of each command of a CMake file, comments left out;
    an argument is a word or a quoted string, generator expressions whole."""
    text = re.sub(r"#[^\n]*", "", text)
    found = []
    for m in COMMAND.finditer(text):
        depth, j = 1, m.end()
        while j < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[j], 0)
            j += 1
        body = text[m.end():j - 1]
        args, word, depth = [], "", 0
        for c in body:
            if c.isspace() and depth == 0:
                if word:
                    args.append(word.strip('"'))
                word = ""
                continue
            if word.startswith("$") or (c == "<" and word.endswith("$")):  # a generator expression stays whole
                depth += {"<": 1, ">": -1}.get(c, 0)
            word += c
        if word:
            args.append(word.strip('"'))
        found.append((m.group(1), args))
    return found


def Expand(word, variables, seen=()):
    """The words a word stands for: each ${variable} set in the file (every
    value it is given anywhere, whatever the conditions), and each name in a
    generator expression."""
    m = re.search(r"\$\{(\w+)\}", word)
    if m and m.group(1) in variables and m.group(1) not in seen:
        out = []
        for value in variables[m.group(1)]:
            out += Expand(word[:m.start()] + value + word[m.end():], variables, seen + (m.group(1),))
        return out
    if "$<" in word:
        return [w for w in re.split(r"[<>:,;$]", word) if re.match(r"^[\w./+-]+$", w) and w not in ("BOOL", "NOT", "IF")]
    return [] if "${" in word else [word]


class Target:
    def __init__(self, name, folder, test=False, component=False):
        self.name, self.folder, self.test, self.component = name, folder, test, component
        self.files, self.public, self.private = set(), set(), set()
        self.tests_of = None  # the target whose tests these are


def Targets(src):
    """The build's targets by name, each with the files it is made of (below
    src/) and the targets it names as public and private dependencies."""
    targets = {}
    for root, dirs, files in os.walk(src):
        dirs.sort()
        if "CMakeLists.txt" not in files:
            continue
        folder = os.path.relpath(root, src)
        with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
            commands = Commands(f.read())
        variables = {}
        for name, args in commands:
            if name in ("set", "list") and args:
                key, values = (args[0], args[1:]) if name == "set" else (args[1] if len(args) > 1 else "", args[2:])
                if name == "list" and args[0] != "APPEND":
                    continue
                variables.setdefault(key, []).extend(values)

        def Words(args):
            return [w for a in args for w in Expand(a, variables)]

        def Sections(args, words):
            out, at = {}, None
            for a in args:
                if a in words:
                    at = a
                    out.setdefault(at, [])
                elif at is not None:
                    out[at].append(a)
            return out

        def Files(words):
            """The sources below src/ among the words (a file the build makes is not)."""
            return {os.path.normpath(os.path.join(folder, w)) for w in words
                    if SOURCE.search(w) and not os.path.isabs(w)}

        for name, args in commands:
            if name == "qm_component" and args:
                main = targets.setdefault("qm_" + args[0], Target("qm_" + args[0], folder, component=True))
                parts = {k: Words(v) for k, v in Sections(args[1:], QM_COMPONENT_WORDS).items()}
                main.files |= Files(parts.get("SOURCES", []) + parts.get("LINUX", []) + parts.get("WINDOWS", []))
                main.public |= set(parts.get("DEPS", []))
                main.private |= set(parts.get("PRIVATE_DEPS", []))
                test = targets.setdefault(main.name + "_test", Target(main.name + "_test", folder, test=True))
                test.files |= Files(parts.get("TESTS", []) + parts.get("BENCH", []) + parts.get("FUZZ", []))
                test.private |= {main.name, *parts.get("TEST_DEPS", [])}
                test.tests_of = main.name
                for kind in ("_bench",):
                    targets[main.name + kind] = test
            elif name in ("add_library", "add_executable") and args:
                for t in Expand(args[0], variables):
                    target = targets.setdefault(t, Target(t, folder, test=t.endswith(("_test", "_bench", "_fuzz"))))
                    target.files |= Files([w for w in Words(args[1:]) if w not in LIBRARY_KINDS])
            elif name in ("target_link_libraries", "target_sources") and args:
                for t in Expand(args[0], variables):
                    target = targets.get(t)
                    if target is None:
                        continue
                    at = "PUBLIC"
                    for a in args[1:]:
                        if a in LINK_WORDS:
                            at = a
                            continue
                        words = Expand(a, variables)
                        if name == "target_sources":
                            target.files |= Files(words)
                        elif at == "PRIVATE":
                            target.private |= set(words)
                        else:
                            target.public |= set(words)
    return targets


def Reach(targets, name, private=True, memo=None):
    """The targets whose headers a target's files may include: itself, what
    it depends on, and what those depend on publicly, on and on."""
    memo = {} if memo is None else memo
    key = (name, private)
    if key in memo:
        return memo[key]
    memo[key] = {name}
    t = targets.get(name)
    out = {name}
    if t is not None:
        for d in (t.public | t.private) if private else t.public:
            out |= Reach(targets, d, False, memo)
        if t.tests_of:
            out |= Reach(targets, t.tests_of, True, memo)
    memo[key] = out
    return out


def Owners(src, targets):
    """The target each file below src/ belongs to: the one that lists it (a
    library before the tests and programs that also list it), a header the
    one that lists its source, and any other file the first library of the
    folder of its component."""
    owner, first = {}, {}
    # Components first, in the order the files make them; tests and programs after.
    order = sorted(targets.values(), key=lambda t: (not t.component, t.test))
    for t in order:
        for f in sorted(t.files):
            owner.setdefault(f, t.name)
        if t.component:
            first.setdefault(t.folder, t.name)
    def Of(rel, listed=False):
        if rel in owner:
            return owner[rel]
        folder, name = os.path.split(os.path.splitext(rel)[0])
        # A header's source, or the source a fake or a test helper stands in for.
        for stem in (name, re.sub(r"^fake_|_testing$|_test$", "", name)):
            for suffix in (".cpp", "_linux.cpp", "_windows.cpp", ".cc"):
                if os.path.join(folder, stem + suffix) in owner:
                    return owner[os.path.join(folder, stem + suffix)]
        return None if listed else first.get(ComponentOf(src, os.path.join(src, rel)))
    return Of


# --- The check -------------------------------------------------------------

QUALIFIED_INTERNAL = re.compile(r"(?<![\w:])((?:::)?(?:\w+::)+)(\w*internal)::")


def Check(src):
    faults = []
    uses = {}
    layer_dirs = {l.split("/")[0] for l in LAYERS}
    targets = Targets(src)
    owner_of = Owners(src, targets)
    reach = {}
    includes = {}

    def IncludesOf(rel):
        """(line, written name, file below src/ or None, form) of each include of the file."""
        if rel not in includes:
            with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as f:
                text = f.read()
            includes[rel] = [(text.count("\n", 0, m.start()) + 1, m.group(2),
                              Resolve(src, os.path.join(src, rel), m.group(1), m.group(2)), m.group(1))
                             for m in INCLUDE.finditer(text)]
        return includes[rel]

    def Helper(rel):
        """A test helper header of no target's own: its includes are its includers'."""
        return IsTest(rel) and rel.endswith(".h") and owner_of(rel, listed=True) is None

    def Depends(rel, owner, seen):
        """Each include of the file that the owner's dependencies do not bring,
        and those of the test helpers it includes, for the same owner."""
        for line, name, included, _ in IncludesOf(rel):
            if included is None:
                continue
            if Helper(included):
                # It stands on what it includes, nothing of its folder's own.
                if included not in seen:
                    seen.add(included)
                    Depends(included, owner, seen)
                continue
            included_owner = owner_of(included)
            if (included_owner is not None and included_owner not in reach[owner]
                    and targets[included_owner].folder != targets[owner].folder):
                faults.append(f"src/{rel}:{line}: includes {name} of {included_owner}, which {owner} does not depend on")

    namespaces = set()
    for root, dirs, files in os.walk(src):
        rel_root = os.path.relpath(root, src)
        if rel_root != "." and "CMakeLists.txt" in files and LayerOf(rel_root) is not None:
            namespaces.add(NamespaceOf(rel_root))
    for entry in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, entry)) and entry not in layer_dirs:
            faults.append(f"src/{entry}: a folder that is no layer")
    # No target depends on one of a layer its own does not stand on.
    for t in sorted(targets.values(), key=lambda t: t.name):
        layer = LayerOf(t.folder)
        if layer is None:
            continue
        allowed = {layer, *LAYERS[layer]["on"]}
        if t.test:
            allowed |= set(LAYERS[layer].get("tests", []))
        for d in sorted(t.public | t.private):
            used = targets.get(d)
            if used is None or d == t.tests_of:
                continue
            d_layer = LayerOf(used.folder)
            if d_layer is not None and d_layer not in allowed:
                faults.append(f"src/{t.folder}/CMakeLists.txt: {t.name} depends on {d} of {d_layer}")
    for root, dirs, files in os.walk(src):
        dirs.sort()
        rel_root = os.path.relpath(root, src)
        if rel_root != "." and "CMakeLists.txt" in files:
            parent = os.path.join(os.path.dirname(root), "CMakeLists.txt")
            while not os.path.exists(parent):
                parent = os.path.join(os.path.dirname(os.path.dirname(parent)), "CMakeLists.txt")
            below = os.path.relpath(root, os.path.dirname(parent))
            with open(parent, encoding="utf-8") as f:
                listed = f.read()
            if not re.search(rf"add_subdirectory\(\s*{re.escape(below)}\s*\)", listed):
                faults.append(f"src/{rel_root}: not listed in {os.path.relpath(parent, os.path.dirname(src))}")
        for name in sorted(files):
            if not SOURCE.search(name):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            layer = LayerOf(rel)
            if layer is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            allowed = {layer, *LAYERS[layer]["on"]}
            test = IsTest(rel)
            if test:
                allowed |= set(LAYERS[layer].get("tests", []))
            component = ComponentOf(src, path)
            owner = owner_of(rel)
            if owner is not None and test and not targets[owner].test and owner + "_test" in targets:
                owner = owner + "_test"  # a test's helper beside the code is held to the tests' dependencies
            if owner is not None and not Helper(rel):
                if owner not in reach:
                    reach[owner] = Reach(targets, owner)
                Depends(rel, owner, set())
            for line, name, included, form in IncludesOf(rel):
                # A name not found is judged by its text (a header the build makes).
                shown = included or (name if form == '"' else None)
                target = LayerOf(shown) if shown else None
                if target is not None and target not in allowed:
                    faults.append(f"src/{rel}:{line}: {layer} includes {name} of {target}")
                if included is None:
                    continue
                used = ComponentOf(src, os.path.join(src, included))
                if "/internal/" in "/" + included and used != component:
                    faults.append(f"src/{rel}:{line}: includes {name}, which is internal to {used}")
                if not test and used != component:
                    uses.setdefault(component, set()).add(used)
            own = NamespaceOf(component)
            code = Code(text)
            for ns, body in TopNamespaces(code):
                if ns == "" or ns == own or ns.startswith(own + "::"):
                    continue
                if FORWARD.match(body):
                    continue  # names declared ahead of their own headers
                faults.append(f"src/{rel}: defines in namespace {ns}, not {own}")
            for m in QUALIFIED_INTERNAL.finditer(code):
                chain = m.group(1).strip(":")
                scopes = own.split("::")
                candidates = ["::".join(scopes[:i] + [chain]) for i in range(len(scopes), 0, -1)]
                named = next((c for c in candidates if c in namespaces), None)
                if named is not None and named != own:
                    faults.append(f"src/{rel}: uses {chain}::{m.group(2)}, which is internal to {named}")
    for group in Cycles(uses):
        faults.append("components that use each other: " + ", ".join(group))
    return sorted(set(faults), key=faults.index)


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    src = os.path.normpath(src)
    faults = Check(src)
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} breaches of the layers; docs/design.md says what each layer may use")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
