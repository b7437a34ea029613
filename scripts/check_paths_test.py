#!/usr/bin/env python3
"""The path check on a small tree: each kind of breach is found, and the
ways a path and text meet soundly pass."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_paths  # noqa: E402

HEADER = """#pragma once
#include <filesystem>
#include <string>
namespace quillmere::store {
std::string UserDir();
struct Flags {
  std::string name;
  std::filesystem::path dir;
};
class Store {
 public:
  static int Open(const std::filesystem::path& dir, int clock = 0);
  static int Named(const std::string& name);
};
class Log {
 public:
  explicit Log(const std::filesystem::path& file, int most = 0);
};
}
namespace quillmere::other {
int Open(const std::string& text);
}
"""

# Each line a breach, with the words its fault says.
BREACHES = {
    "fs::path a(name);": "the path a is made from text",
    "fs::path b = dir_text + \"x\";": "the path b is made from text",
    "auto c = fs::path(store::UserDir());": "a path made from text",
    "use(fs::path{std::getenv(\"HOME\")});": "a path made from text",
    "use(folder / name);": "joined with text by /",
    "folder /= dir_text.substr(1);": "joined with text by /=",
    "folder = name;": "the path folder is given text",
    "folder += dir_text;": "the path folder is given text",
    "flags.dir = name;": "the path dir is given text",
    "use(fs::exists(dir_text));": "std::filesystem::exists given text",
    "std::ofstream out(name);": "std::ofstream opened by text",
    "use(store::Store::Open(name, 1));": "Open takes a path and is given text",
    "store::Log log(name);": "Log takes a path and is given text",
    "use(std::make_unique<store::Log>(dir_text, 2));": "Log takes a path and is given text",
    "use(folder.string());": ".string() on a path",
    "use(folder.u8string());": ".u8string() on a path",
    "use(folder.filename().generic_string());": ".generic_string() on a path",
    "use(fs::path(\"J\u00fcrgen\"));": "a path made from text",
    "use(fs::path(\"caf\\u00e9\"));": "a path made from text",
    "WideCharToMultiByte(0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr);": "WideCharToMultiByte",
}

# Ways that are sound, or that the check can't tell from sound ones.
SOUND = [
    "fs::path a = base::PathFromText(name);",
    "fs::path b = folder / \"pairing.json\" / kName;",
    "fs::path c(L\"wide\");",
    "fs::path d = fs::path(wide) / std::to_string(7);",
    "std::string e = base::PathText(folder / \"x\");",
    "use(folder.native());",
    "use(store::Store::Open(folder));",
    "use(other::Open(name));",
    "use(store::Store::Named(name));",
    "store::Log log(folder);",
    "use(std::make_shared<store::Log>(folder / \"host.log\"));",
    "const double ratio = 8.0; use(1.0 / ratio);",
    "use(fs::exists(folder));",
    "for (const auto& entry : fs::directory_iterator(folder)) use(entry.path());",
    "fs::path f = u8\"J\u00fcrgen\";",
    "std::string g = \"J\u00fcrgen\"; use(g);",
]

CODE = """#include <filesystem>
#include <fstream>
#include <string>
#include "net/store/store.h"
namespace quillmere::cmd {
namespace fs = std::filesystem;
constexpr const char* kName = "pairing.json";
void use(...);
void Case(const std::string& name, std::string_view dir_text, fs::path folder, const std::wstring& wide,
          store::Flags& flags) {
%s
}
}
"""


class CheckPaths(unittest.TestCase):
    maxDiff = None

    def Tree(self, files):
        root = tempfile.mkdtemp()
        self.addCleanup(lambda: shutil.rmtree(root))
        src = os.path.join(root, "src")
        for path, text in files.items():
            full = os.path.join(src, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return src

    def testEachBreachIsFoundOnItsLine(self):
        lines = list(BREACHES)
        src = self.Tree({"net/store/store.h": HEADER, "cmd/run.cpp": CODE % "\n".join(lines)})
        first = CODE.split("\n").index("%s") + 1
        found = check_paths.Check(src)
        for n, line in enumerate(lines):
            want = BREACHES[line]
            at = f"src/cmd/run.cpp:{first + n}: "
            self.assertTrue(any(f.startswith(at) and want in f for f in found), f"{line!r}: {want!r} in {found}")
        self.assertEqual(len(found), len(lines), found)

    def testSoundWaysPass(self):
        src = self.Tree({"net/store/store.h": HEADER, "cmd/run.cpp": CODE % "\n".join(SOUND)})
        self.assertEqual(check_paths.Check(src), [])

    def testAMemberIsWhatEveryDeclarationOfItSays(self):
        # The fixture's own root is a path, the actor's is text: actor.root is
        # text, and the check can't tell which one a member names.
        header = "#pragma once\n#include <string>\nnamespace quillmere { struct Actor { std::string root; }; }\n"
        code = ('#include "agents/actor.h"\n#include <filesystem>\nnamespace quillmere {\n'
                "class Fixture {\n std::filesystem::path root;\n"
                " void Set(Actor& actor) { actor.root = base::PathText(root); }\n};\n}\n")
        src = self.Tree({"agents/actor.h": header, "agents/actor_test.cpp": code})
        self.assertEqual(check_paths.Check(src), [])

    def testOnlyCodeThatRunsOnWindowsIsChecked(self):
        breach = CODE % "use(folder.string());"
        src = self.Tree({
            "net/store/store.h": HEADER,
            # Linux's own files, by name, by place, by CMake, and a header only they include.
            "cmd/run_linux.cpp": breach,
            "platform/linux/desktop/desktop.cpp": breach,
            "cmd/CMakeLists.txt": "qm_component(entry SOURCES run.cpp LINUX shell.cpp)\n"
                                  "if(QM_TESTS AND NOT WIN32)\n  add_executable(t proc_test.cpp)\nendif()\n",
            "cmd/shell.cpp": breach,
            "cmd/proc_test.cpp": breach + '#include "cmd/linux_only.h"\n',
            "cmd/linux_only.h": breach,
            # The owners of the conversions.
            "core/base/path_text_windows.cpp": breach,
            "core/base/windows_text_windows.cpp": "void N() { WideCharToMultiByte(0, 0, 0, 0, 0, 0, 0, 0); }\n",
            # A breach in a comment or a string is none.
            "cmd/run.cpp": CODE % '// use(folder.string());\nuse("folder.string()");',
            # A header that code for Windows includes is checked.
            "cmd/both.cpp": '#include "cmd/shared.h"\n',
            "cmd/shared.h": breach,
        })
        self.assertEqual([f.split(": ")[0].rsplit(":", 1)[0] for f in check_paths.Check(src)], ["src/cmd/shared.h"])


if __name__ == "__main__":
    unittest.main()
