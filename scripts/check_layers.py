#!/usr/bin/env python3
"""Holds src/ to its layers: the folders under src/ are the layers below, each
includes only what its layer stands on, and each component's code sits in the
component's own namespace. Prints every breach and exits 1 if there is one.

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
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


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


def Code(text):
    """The text with comments, string and character literals blanked, so
    braces and keywords in them don't count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            j = text.find(")" + delim + '"', open_paren)
            i = n if open_paren < 0 or j < 0 else j + len(delim) + 2
            out.append('""')
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append(c + c)
        else:
            out.append(c)
            i += 1
    return "".join(out)


FORWARD = re.compile(r"^(\s*((class|struct|union)\s+\w+|enum\s+(class\s+)?\w+\s*:\s*[\w:]+)\s*;)*\s*$")
OPEN = re.compile(r"\b(inline\s+)?namespace\s+([\w:]*)\s*\{")


def TopNamespaces(code):
    """(name, body) of each namespace opened outside any brace."""
    found = []
    depth = 0
    i = 0
    while i < len(code):
        if depth == 0:
            m = OPEN.match(code, i)
            if m:
                start = m.end()
                d, j = 1, start
                while j < len(code) and d:
                    d += {"{": 1, "}": -1}.get(code[j], 0)
                    j += 1
                found.append((m.group(2), code[start:j - 1]))
                i = j
                continue
        c = code[i]
        depth += {"{": 1, "}": -1}.get(c, 0)
        i += 1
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


def Check(src):
    faults = []
    uses = {}
    layer_dirs = {l.split("/")[0] for l in LAYERS}
    for entry in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, entry)) and entry not in layer_dirs:
            faults.append(f"src/{entry}: a folder that is no layer")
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
            if IsTest(rel):
                allowed |= set(LAYERS[layer].get("tests", []))
            for m in INCLUDE.finditer(text):
                target = LayerOf(m.group(1))
                if target is not None and target not in allowed:
                    line = text.count("\n", 0, m.start()) + 1
                    faults.append(f"src/{rel}:{line}: {layer} includes {m.group(1)} of {target}")
            component = ComponentOf(src, path)
            if not IsTest(rel):
                for m in INCLUDE.finditer(text):
                    target = os.path.join(src, m.group(1))
                    if LayerOf(m.group(1)) is not None and os.path.exists(target):
                        used = ComponentOf(src, target)
                        if used != component:
                            uses.setdefault(component, set()).add(used)
            own = NamespaceOf(component)
            for ns, body in TopNamespaces(Code(text)):
                if ns == "" or ns == own or ns.startswith(own + "::"):
                    continue
                if FORWARD.match(body):
                    continue  # names declared ahead of their own headers
                faults.append(f"src/{rel}: defines in namespace {ns}, not {own}")
    for group in Cycles(uses):
        faults.append("components that use each other: " + ", ".join(group))
    return faults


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
