#!/usr/bin/env python3
"""The layer check (cmake/layers.py) on small trees: layers.py is the first argument."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'layers.py')

TABLE = textwrap.dedent('''\
    # lowest first
    low     low
    middle  mid
            mid2
    high    high
    allow low/granted high/b.h   # a temporary exception
''')


class LayerCheck(unittest.TestCase):
    def tree(self, files, graph=None, table=TABLE):
        root = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ['rm', '-rf', root])
        files = dict(files, **{'layers.txt': table})
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)) or root, exist_ok=True)
            with open(os.path.join(root, path), 'w') as out:
                out.write(text)
        args = [sys.executable, CHECK, '--table', os.path.join(root, 'layers.txt'), '--root', root]
        if graph is not None:
            with open(os.path.join(root, 'graph.txt'), 'w') as out:
                out.write(''.join('\t'.join(f.replace('@', root) for f in line) + '\n' for line in graph))
            args += ['--graph', os.path.join(root, 'graph.txt')]
        return subprocess.run(args, capture_output=True, text=True)

    base = {'low/a.h': '#pragma once\n', 'mid/m.h': '#include "low/a.h"\n', 'mid2/n.h': '#include "mid/m.h"\n',
            'high/b.h': '#include "mid2/n.h"\n#include <vector>\n#include "not/in/tree.h"\n'}

    def test_a_tree_that_includes_downward_passes(self):
        result = self.tree(self.base)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_an_upward_include_fails_with_its_file_and_line(self):
        cases = [
            ('low/a.cpp', '// one\n\n#include "high/b.h"\n', 'low/a.cpp:3: includes "high/b.h"'),
            ('low/sub/a.h', '#include "../../mid/m.h"\n', 'low/sub/a.h:1: includes "../../mid/m.h"'),
            ('mid/x.cpp', '#  include <high/b.h>\n', 'mid/x.cpp:1: includes "high/b.h"'),
            ('mid/y.cpp', '#include "mid2/n.h"\n#include "high/b.h"\n', 'mid/y.cpp:2'),
            ('other/z.cpp', '#include "low/a.h"\n', 'other/z.cpp is in no layer of the table'),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                result = self.tree(dict(self.base, **{path: text}))
                self.assertEqual(result.returncode, 1)
                self.assertIn(expected, result.stderr)
                self.assertIn('1 use(s) of a higher layer', result.stderr)

    def test_test_code_and_exceptions_are_not_offences(self):
        files = dict(self.base, **{'low/tests/t.cpp': '#include "high/b.h"\n',
                                   'low/fuzz/f.cpp': '#include "high/b.h"\n',
                                   'low/granted/g.cpp': '#include "high/b.h"\n'})
        result = self.tree(files)
        self.assertEqual(result.returncode, 0, result.stderr)
        # The exception names one header: another one of that layer still fails.
        result = self.tree(dict(files, **{'high/c.h': '\n', 'low/granted/h.cpp': '#include "high/c.h"\n'}))
        self.assertEqual(result.returncode, 1)
        self.assertIn('low/granted/h.cpp:1', result.stderr)

    def test_an_upward_link_or_compiled_source_fails(self):
        files = dict(self.base, **{'low/a.cpp': '\n', 'high/b.cpp': '\n', 'low/tests/t.cpp': '\n'})
        targets = [('target', 'lowlib', '@/low'), ('source', 'lowlib', '@/low/a.cpp'),
                   ('target', 'highlib', '@/high'), ('source', 'highlib', '@/high/b.cpp'),
                   ('link', 'highlib', 'lowlib'),
                   # a test program of the low folder may link anything
                   ('target', 'lowtests', '@/low'), ('test', 'lowtests', '1'), ('source', 'lowtests', '@/low/a.cpp'),
                   ('link', 'lowtests', 'highlib')]
        self.assertEqual(self.tree(files, targets).returncode, 0)
        cases = [
            ([('link', 'lowlib', 'highlib')], 'target lowlib (low) links highlib (high): layer low (low) uses the '
                                              'higher layer high (high)'),
            ([('source', 'lowlib', '@/high/b.cpp')], 'target lowlib (low) compiles high/b.cpp'),
            # a target defined from the top folder belongs where its sources are
            ([('target', 'late', '@'), ('source', 'late', '@/low/a.cpp'), ('link', 'late', 'highlib')],
             'target late (low) links highlib'),
        ]
        for extra, expected in cases:
            with self.subTest(expected=expected):
                result = self.tree(files, targets + extra)
                self.assertEqual(result.returncode, 1)
                self.assertIn(expected, result.stderr)

    def test_a_malformed_table_is_refused(self):
        for table, expected in [('low low\nlow mid\n', 'layer low listed twice'),
                                ('low low\nhigh low\n', 'folder low listed twice'),
                                ('low\n', '"<layer> <folder>..." expected'),
                                ('low low\nallow low\n', '"allow <from folder> <to folder>" expected')]:
            with self.subTest(table=table):
                result = self.tree(self.base, table=table)
                self.assertEqual(result.returncode, 2)
                self.assertIn(expected, result.stderr)


if __name__ == '__main__':
    unittest.main()
