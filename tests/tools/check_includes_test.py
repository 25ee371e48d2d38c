#!/usr/bin/env python3
# Tests of tools/check_includes on small trees: each case writes a library table and a few files
# into a temporary folder, runs the checker and compares its findings with the expected ones.
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check_includes")

# A base, a library on it and a program folder on that: the good tree every case starts from.
TABLE = "qv_base|src/lib src/os|\nqv_image|src/lib/image|qv_base\nqv_app|launcher|qv_image\n"
GOOD = {
    "src/lib/base.h": "#pragma once\n",
    "src/lib/fmt.cpp": '#include "lib/base.h"\n#include "os/os_file.h"\n#include <string.h>\n',
    "src/lib/internal/fmt_table.h": '#include "lib/base.h"\n',
    "src/lib/lane.cpp": '#include "lib/internal/fmt_table.h"\n',
    "src/os/os_file.h": '#include "lib/base.h"\n',
    "src/lib/image/png.h": '#include "lib/base.h"\n',
    "src/lib/image/png.cpp": '#include "png.h"\n#include "lib/image/internal/inflate.h"\n',
    "src/lib/image/internal/inflate.h": '#include "lib/base.h"\n',
    "launcher/la_main.cpp": '#include "lib/image/png.h"\n#include "lib/base.h"\n#include "generated.h"\n',
}

CASES = [
    # (name, table or None for TABLE, files added or replaced, expected finding fragments)
    ("good tree passes, also through a dependency's dependency", None, {}, []),
    ("include without a dependency", None,
     {"src/lib/fmt.cpp": '#include "lib/image/png.h"\n'},
     ["src/lib/fmt.cpp:1: includes lib/image/png.h (library qv_image), which qv_base does not depend on"]),
    ("upward include from a header", None,
     {"src/os/os_file.h": '#pragma once\n\n#include "launcher/la_main.cpp"\n'},
     ["src/os/os_file.h:3: includes launcher/la_main.cpp (library qv_app), which qv_base does not depend on"]),
    ("another library's internal header, dependency or not", None,
     {"launcher/la_main.cpp": '#include "lib/image/internal/inflate.h"\n'},
     ["launcher/la_main.cpp:1: includes lib/image/internal/inflate.h, an internal header of qv_image (from qv_app)"]),
    ("internal header of the base from a library above it", None,
     {"src/lib/image/png.cpp": '#include "lib/internal/fmt_table.h"\n'},
     ["includes lib/internal/fmt_table.h, an internal header of qv_base (from qv_image)"]),
    ("file outside every library folder", None,
     {"src/engine/gpu/gpu.cpp": '#include "lib/base.h"\n'},
     ["src/engine/gpu/gpu.cpp: lies in no declared library's folder"]),
    ("internal folder of an undeclared folder", None,
     {"src/engine/internal/x.h": "#pragma once\n"},
     ["src/engine/internal/x.h: lies in no declared library's folder"]),
    ("dependency cycle", TABLE.replace("qv_base|src/lib src/os|", "qv_base|src/lib src/os|qv_app"), {},
     ["library cycle: qv_app -> qv_image -> qv_base -> qv_app"]),
    ("library that depends on itself", TABLE + "qv_self|src/self|qv_self\n", {"src/self/s.cpp": ""},
     ["library cycle: qv_self -> qv_self"]),
    ("dependency on an undeclared library", TABLE + "qv_net|src/lib/net|qv_base qv_quic\n", {},
     ["library qv_net depends on qv_quic, which is not declared"]),
    ("folder declared twice", TABLE + "qv_audio|src/lib/audio|qv_base\nqv_sound|src/lib/audio|qv_base\n", {},
     ["folder src/lib/audio is declared by both qv_audio and qv_sound"]),
    ("a file named by a small library belongs to it, not to its folder's library",
     TABLE + "qv_hex|src/lib/image/hex.h src/lib/image/hex.cpp|qv_base\nqv_tool|src/tool|qv_hex\n",
     {"src/lib/image/hex.h": "#pragma once\n", "src/lib/image/hex.cpp": '#include "lib/image/hex.h"\n',
      "src/tool/t.cpp": '#include "lib/image/hex.h"\n#include "lib/image/png.h"\n'},
     ["src/tool/t.cpp:2: includes lib/image/png.h (library qv_image), which qv_tool does not depend on"]),
]


def run_checker(root, table_text):
    table = os.path.join(root, "table.txt")
    with open(table, "w") as f:
        f.write(table_text)
    result = subprocess.run([sys.executable, CHECKER, "--root", root, "--table", table], capture_output=True,
                            text=True)
    return result.returncode, [line for line in result.stdout.splitlines() if line]


class CheckIncludes(unittest.TestCase):
    def test_cases(self):
        for name, table, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                tree = dict(GOOD)
                tree.update(files)
                for path, text in tree.items():
                    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(root, path), "w") as f:
                        f.write(text)
                code, findings = run_checker(root, table if table is not None else TABLE)
                self.assertEqual(len(findings), len(expected), findings)
                for fragment in expected:
                    self.assertTrue(any(fragment in line for line in findings), (fragment, findings))
                self.assertEqual(code, 1 if expected else 0, findings)

    def test_missing_table_is_a_usage_error(self):
        with tempfile.TemporaryDirectory() as root:
            result = subprocess.run([sys.executable, CHECKER, "--root", root, "--table", os.path.join(root, "none")],
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    unittest.main()
