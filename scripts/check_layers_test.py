#!/usr/bin/env python3
"""The layer check on a small tree with one breach of each kind."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402


class CheckLayers(unittest.TestCase):
    maxDiff = None

    def Tree(self, files):
        root = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__("shutil").rmtree(root))
        src = os.path.join(root, "src")
        for path, text in files.items():
            full = os.path.join(src, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return src

    def Sound(self):
        return {
            "CMakeLists.txt": "add_subdirectory(core)\nadd_subdirectory(net)\nadd_subdirectory(host)\n",
            "core/CMakeLists.txt": "add_subdirectory(base)\n",
            "core/base/CMakeLists.txt": "",
            "core/base/base.h": "namespace quillmere::base {\nint x;\n}\n",
            "net/CMakeLists.txt": "add_subdirectory(wire)\n",
            "net/wire/CMakeLists.txt": "",
            "net/wire/wire.h": '#include "core/base/base.h"\n'
                               "// a brace in a comment: {\n"
                               "namespace quillmere::host {\nclass Host;\nstruct Peer;\n}\n"
                               'namespace quillmere::wire {\nconst char* s = "namespace quillmere::x {";\n'
                               'const char* r = R"x(})x";\nnamespace internal {\nint y;\n}\n}\n',
            "host/CMakeLists.txt": "add_subdirectory(screen)\n",
            "host/host.h": '#include "host/screen/screen.h"\nnamespace quillmere::host {\n}\n',
            "host/screen/CMakeLists.txt": "",
            "host/screen/screen.h": "namespace quillmere::host::screen {\n}\n",
            "host/picture_test.cpp": '#include "platform/linux/vscreen/vscreen.h"\n',
        }

    def testASoundTreePasses(self):
        self.assertEqual(check_layers.Check(self.Tree(self.Sound())), [])

    def testEachBreachIsSaid(self):
        files = self.Sound()
        files.update({
            "core/base/up.cpp": '#include "host/screen/screen.h"\n',
            "host/picture.cpp": '#include "platform/linux/vscreen/vscreen.h"\n',
            "net/wire/stray.cpp": "namespace quillmere::base {\nint Stray() { return 1; }\n}\n",
            "host/screen/wrong.cpp": "namespace quillmere::screen {\nint Wrong();\n}\n",
            "misc/x.h": "",
            "net/unlisted/CMakeLists.txt": "",
            "core/base/cycle.h": '#include "core/logfile/logfile.h"\n',
            "core/logfile/CMakeLists.txt": "",
            "core/logfile/logfile.h": '#include "core/base/base.h"\n',
        })
        files["core/CMakeLists.txt"] += "add_subdirectory(logfile)\n"
        faults = check_layers.Check(self.Tree(files))
        want = [
            "src/misc: a folder that is no layer",
            "src/core/base/up.cpp:1: core includes host/screen/screen.h of host",
            "src/net/unlisted: not listed in src/net/CMakeLists.txt",
            "src/net/wire/stray.cpp: defines in namespace quillmere::base, not quillmere::wire",
            "src/host/picture.cpp:1: host includes platform/linux/vscreen/vscreen.h of platform/linux",
            "src/host/screen/wrong.cpp: defines in namespace quillmere::screen, not quillmere::host::screen",
            "components that use each other: core/base, core/logfile",
        ]
        self.assertEqual(sorted(faults), sorted(want))


if __name__ == "__main__":
    unittest.main()
