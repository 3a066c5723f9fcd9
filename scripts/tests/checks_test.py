#!/usr/bin/env python3
"""The layer and table checks against small trees, each holding one way of
stepping around them. Every tree starts from the same few honest files, so a
check that fails on it fails for the file the case adds."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

scripts = pathlib.Path(__file__).resolve().parent.parent

# Headers the cases reach, one per row they stand for.
honest = {
    "base/text.h": "#pragma once\n",
    "agent/child.h": "#pragma once\n",
    "core/runtime/kv.h": "#pragma once\n",
    "core/runtime/core.h": '#pragma once\n#include "kv.h"\n',
    "core/workspace/store.h": '#pragma once\n#include "../runtime/kv.h"\n#include <base/text.h>\n',
    "core/mcp/mcp.h": "#pragma once\n",
    "core/entry/boot.h": "#pragma once\n",
    "tests/support/block_on.h": '#pragma once\n#include "base/text.h"\n',
    "tests/support/site.h": '#pragma once\n#include "agent/child.h"\n',
    "core/runtime/store.cpp": 'const char* s = "CREATE TABLE IF NOT EXISTS kv (k TEXT)";\n',
}


def tree_with(files):
    root = pathlib.Path(tempfile.mkdtemp(prefix="rz-checks-"))
    for name, text in {**honest, **files}.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root


def run(script, *args):
    out = subprocess.run([sys.executable, str(scripts / script), *args], capture_output=True,
                         text=True)
    return out.returncode, out.stderr


class Layers(unittest.TestCase):
    def check(self, files, *args):
        root = tree_with(files)
        self.addCleanup(shutil.rmtree, root)
        return run("check-layers", "--root", str(root), "--build", str(root / "build"), *args)

    def test_each_include_form_of_a_higher_header_fails(self):
        cases = [
            # (file, its text, what the fault names)
            ("core/workspace/a.cpp", '#include "../mcp/mcp.h"\n', "may not include core/mcp/mcp.h"),
            ("core/workspace/a.cpp", "#include <core/mcp/mcp.h>\n", "may not include core/mcp/mcp.h"),
            ("core/workspace/a.cpp", '  #  include  "core/entry/boot.h"\n',
             "may not include core/entry/boot.h"),
            ("speech/a.cpp", '#include "../core/runtime/core.h"\n',
             "speech/ may not include core/runtime/core.h"),
            ("speech/a.cpp", "#include <core/runtime/core.h>\n",
             "speech/ may not include core/runtime/core.h"),
            ("engines/sql/a.cpp", '#include "../../agent/child.h"\n',
             "engines/ may not include agent/child.h"),
            ("core/workspace/a.cpp", '#include "core/../core/mcp/mcp.h"\n',
             "may not include core/mcp/mcp.h"),
            ("net/tests/a_test.cpp", '#include "tests/support/site.h"\n',
             "net/ may not include agent/child.h (through tests/support/site.h)"),
        ]
        for name, text, fault in cases:
            with self.subTest(name=name, text=text):
                code, err = self.check({name: text})
                self.assertEqual(code, 1, err)
                self.assertIn(f"{name}:", err)
                self.assertIn(fault, err)

    def test_includes_the_rows_allow_pass(self):
        code, err = self.check({
            "core/mcp/a.cpp": textwrap.dedent("""\
                #include "mcp.h"
                #include "../workspace/store.h"
                #include <core/runtime/core.h>
                #include <vector>
                #include "core/runtime/version.h"
                """),
            "net/tests/a_test.cpp": '#include "tests/support/block_on.h"\n',
            "core/tests/a_test.cpp": '#include "core/entry/boot.h"\n#include "tests/support/site.h"\n',
        })
        self.assertEqual((code, err), (0, ""))

    def test_a_type_of_a_higher_folder_named_ahead_fails(self):
        higher = {
            "core/mcp/mcp.h": "#pragma once\nstruct McpServers {\n  int port;\n};\n",
            "tunnel/tunnel.h": "#pragma once\nclass Tunnel final : public Base {};\n",
        }
        cases = [
            # (file, its text, what the fault names)
            ("core/runtime/core.h", "#pragma once\nnamespace rz {\nstruct McpServers;\n}\n",
             "core/runtime/core.h:3: names McpServers ahead, a type of core/mcp/mcp.h"),
            ("base/a.h", "#pragma once\n  class Tunnel;\n",
             "base/a.h:2: names Tunnel ahead, a type of tunnel/tunnel.h"),
        ]
        for name, text, fault in cases:
            with self.subTest(name=name):
                code, err = self.check({**higher, name: text})
                self.assertEqual(code, 1, err)
                self.assertIn(fault, err)
        # A type of a row below, of the folder's own, defined in the file itself or
        # defined nowhere in the tree (a library's) may be named ahead.
        code, err = self.check({
            **higher,
            "core/runtime/kv.h": "#pragma once\nstruct Kv {};\n",
            "core/mcp/a.h": "#pragma once\nstruct Kv;\nstruct McpServers;\nclass Tunnel;\n",
            "core/workspace/b.cpp": "struct Conn;\nstruct Conn {\n  Conn* next;\n};\n",
            "core/runtime/c.h": "#pragma once\nstruct sqlite3;\n// struct McpServers;\n",
            "core/tests/a_test.cpp": "struct McpServers;\n",
        })
        self.assertEqual((code, err), (0, ""))

    def test_a_header_the_compiler_opened_fails_though_no_include_spells_it(self):
        # The macro hides the name from any reading of the text; the build's
        # record of what the compiler opened does not.
        files = {"core/workspace/a.cpp": '#define HIGHER <core/entry/boot.h>\n#include HIGHER\n'}
        self.assertEqual(self.check(files), (0, ""))
        for generator in ("ninja", "make"):
            with self.subTest(generator=generator):
                root = tree_with(files)
                self.addCleanup(shutil.rmtree, root)
                build = root / "build"
                build.mkdir()
                source = root / "core/workspace/a.cpp"
                if generator == "ninja":
                    (build / "build.ninja").write_text(textwrap.dedent(f"""\
                        rule cxx
                          command = g++ -MD -MF $out.d -I{root} -c $in -o $out
                          depfile = $out.d
                          deps = gcc
                        build a.o: cxx {source}
                        """))
                    subprocess.run(["ninja", "-C", str(build)], check=True, capture_output=True)
                else:
                    subprocess.run(["g++", "-MD", "-MF", str(build / "a.o.d"), f"-I{root}", "-c",
                                    str(source), "-o", str(build / "a.o")], check=True)
                code, err = run("check-layers", "--root", str(root), "--build", str(build))
                self.assertEqual(code, 1, err)
                self.assertIn("core/workspace/a.cpp: core/workspace/ may not include "
                              "core/entry/boot.h", err)

                # Once the source drops the include, the older record is not held against it.
                source.write_text("int a;\n")
                stamp = os.stat(build / "a.o").st_mtime_ns + 10**9
                os.utime(source, ns=(stamp, stamp))
                self.assertEqual(run("check-layers", "--root", str(root), "--build", str(build)),
                                 (0, ""))


class Tables(unittest.TestCase):
    def check(self, files):
        root = tree_with(files)
        self.addCleanup(shutil.rmtree, root)
        return run("check-tables", "--root", str(root))

    def test_each_way_of_naming_another_folders_table_fails(self):
        cases = [
            # (the statement as the source spells it, the table it names)
            ('"delete from kv where k = ?1"', "kv"),
            ('"DELETE FROM " "kv"', "kv"),
            ('"DELETE FROM "  // the key\n    "kv WHERE k = ?1"', "kv"),
            ('"SELECT v FROM \\"kv\\" WHERE k = ?1"', "kv"),
            ('R"(SELECT v FROM "kv")"', "kv"),
            ('"SELECT v FROM main.kv"', "kv"),
            ('"SELECT v FROM \\"main\\".`kv`"', "kv"),
            ('"insert or replace into [kv] (k, v) VALUES (?1, ?2)"', "kv"),
            ('"UPDATE OR IGNORE kv SET v = ?2"', "kv"),
            ('"SELECT 1 FROM history h, kv AS k"', "kv"),
            ('"SELECT 1 FROM history h JOIN Kv ON 1"', "kv"),
            ('"drop table if exists kv"', "kv"),
        ]
        for sql, table in cases:
            with self.subTest(sql=sql):
                code, err = self.check({"core/records/a.cpp": f"auto q = {sql};\n"})
                self.assertEqual(code, 1, err)
                self.assertIn(f"core/records/a.cpp:1: the {table} table is core/runtime/'s", err)

    def test_a_benchmark_naming_another_folders_table_fails(self):
        for name in ("bench/a_bench.cpp", "bench/support.h"):
            with self.subTest(name=name):
                code, err = self.check({name: 'auto q = "INSERT INTO envs (ws, id) VALUES (?, ?)";\n'})
                self.assertEqual(code, 1, err)
                self.assertIn(f"{name}:1: the envs table is core/workspace/'s", err)

    def test_the_owner_tests_comments_and_other_words_pass(self):
        code, err = self.check({
            "core/runtime/a.cpp": 'auto q = "delete from kv";\n',
            "core/tests/a_test.cpp": 'auto q = "DELETE FROM kv";\n',
            "core/records/a.cpp": textwrap.dedent("""\
                // reads from kv through core/runtime/kv.h
                auto q = "SELECT * FROM history"; /* not "FROM kv" */
                auto c = 'k'; int n = 1'000;
                auto p = "FROM"; auto t = 'v';
                auto r = "kv";
                """),
        })
        self.assertEqual((code, err), (0, ""))

    def test_a_created_table_without_an_owner_fails(self):
        code, err = self.check({
            "core/runtime/store.cpp": 'auto s = "create table if not exists \\"drafts\\" (id)";\n'
        })
        self.assertEqual(code, 1)
        self.assertIn("the drafts table has no owner", err)


if __name__ == "__main__":
    unittest.main()
