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
            "core/base/CMakeLists.txt": "qm_component(base SOURCES base.cpp)\n",
            "core/base/base.h": "namespace quillmere::base {\nint x;\n}\n",
            "net/CMakeLists.txt": "add_subdirectory(wire)\n",
            "net/wire/CMakeLists.txt": "set(wire_tests wire_test.cpp)\n"
                                       "qm_component(wire SOURCES wire.cpp DEPS qm_base TESTS ${wire_tests})\n",
            "net/wire/internal/core.h": "",
            "net/wire/wire.cpp": '#include "net/wire/internal/core.h"\n#include "wire.h"\n',
            "net/wire/wire.h": '#include "core/base/base.h"\n'
                               "// a brace in a comment: {\n"
                               "namespace quillmere::host {\nclass Host;\nstruct Peer;\n}\n"
                               'namespace quillmere::wire {\nconst char* s = "namespace quillmere::x {";\n'
                               'const char* r = R"x(})x";\nnamespace internal {\nint y;\n}\n}\n',
            "host/CMakeLists.txt": "add_subdirectory(screen)\n"
                                   "qm_component(host SOURCES host.cpp DEPS qm_screen PRIVATE_DEPS qm_wire\n"
                                   "  TESTS picture_test.cpp)\n",
            # The base comes through the wire's own dependencies.
            "host/host.h": '#include <host/screen/screen.h>\n#include "core/base/base.h"\n'
                           "namespace quillmere::host {\n}\n",
            "host/host.cpp": '#include "host.h"\n#include "../net/wire/wire.h"\n',
            "host/screen/CMakeLists.txt": "qm_component(screen SOURCES screen.cpp)\n",
            "host/screen/screen.h": "namespace quillmere::host::screen {\n}\n",
            "host/picture_test.cpp": '#include "platform/linux/vscreen/vscreen.h"\n'
                                     "void F() { ::testing::internal::CaptureStderr(); }\n",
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
            "core/logfile/CMakeLists.txt": "qm_component(logfile SOURCES logfile.cpp DEPS qm_base)\n",
            "core/logfile/logfile.h": '#include "core/base/base.h"\n',
            # An include written from the top, or by a path up and down again.
            "core/base/angle_test.cpp": "#include <host/screen/screen.h>\n",
            "net/wire/back_test.cpp": '#include "../../host/host.h"\n',
            # A dependency above the layer, and includes of what no dependency brings.
            "net/wire/wire_test.cpp": '#include "core/logfile/logfile.h"\n',
            "host/screen/screen.cpp": '#include "net/stun/stun.h"\n',
            "net/stun/CMakeLists.txt": "qm_component(stun)\n",
            "net/stun/stun.h": "",
            # Another component's insides.
            "host/peek.cpp": '#include "net/wire/internal/core.h"\n'
                             "namespace quillmere::host {\nint Peek() { return wire::internal::Y; }\n}\n",
        })
        files["net/CMakeLists.txt"] += "add_subdirectory(up)\nadd_subdirectory(stun)\n"
        files["net/up/CMakeLists.txt"] = "qm_component(up SOURCES up.cpp PRIVATE_DEPS $<$<BOOL:${WIN32}>:qm_host>)\n"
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
            "src/core/base/cycle.h:1: includes core/logfile/logfile.h of qm_logfile, which qm_base does not depend on",
            "src/core/base/angle_test.cpp:1: core includes host/screen/screen.h of host",
            "src/core/base/angle_test.cpp:1: includes host/screen/screen.h of qm_screen, which qm_base_test does not "
            "depend on",
            "src/core/base/up.cpp:1: includes host/screen/screen.h of qm_screen, which qm_base does not depend on",
            "src/net/wire/back_test.cpp:1: net includes ../../host/host.h of host",
            "src/net/wire/back_test.cpp:1: includes ../../host/host.h of qm_host, which qm_wire_test does not depend on",
            "src/net/wire/wire_test.cpp:1: includes core/logfile/logfile.h of qm_logfile, which qm_wire_test does not depend on",
            "src/net/up/CMakeLists.txt: qm_up depends on qm_host of host",
            "src/host/screen/screen.cpp:1: includes net/stun/stun.h of qm_stun, which qm_screen does not depend on",
            "src/host/peek.cpp:1: includes net/wire/internal/core.h, which is internal to net/wire",
            "src/host/peek.cpp: uses wire::internal, which is internal to quillmere::wire",
        ]
        self.assertEqual(sorted(faults), sorted(want))


if __name__ == "__main__":
    unittest.main()
