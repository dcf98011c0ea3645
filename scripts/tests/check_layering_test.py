#!/usr/bin/env python3
"""scripts/check-layering on small fixture trees: a clean tree passes, each
planted wrong include fails naming its file:line, an unreadable table is an
error of its own."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'check-layering')

TABLE = '''# Fixture

## Layout

| Folder | What it holds | What it may use |
|---|---|---|
| `base/` | logging | the C++ library |
| `rtc/` | engine, owns `rtc/ice_server.h` | `base/`, GStreamer |
| `sio/` | client | `base/`, Boost |
| `signaling/` | client | `sio/`, the `rtc/ice_server.h` type |
| `capture/` | capturer | `rtc/` |
| `testing/` | test support | `base/`, `sio/` |
| `bench/` | benchmarks | everything |
| `docs/` | pictures | - |

## Threads

| Folder | What it holds | What it may use |
|---|---|---|
| `rtc/` | would allow anything if read | `capture/` |
'''

CLEAN = {
    'base/log.h': '#pragma once\n#include <string>\n',
    'base/log.cc': '#include "base/log.h"\n#include "log.h"\n',
    'rtc/engine.cc': '#include "base/log.h"\n#include "rtc/ice_server.h"\n#include <gst/gst.h>\n',
    'rtc/ice_server.h': '#pragma once\n',
    'rtc/engine.h': '#pragma once\n',
    'sio/client.cc': '#include "base/log.h"\n',
    # A named file of rtc/, and base/ through sio/.
    'signaling/client.cc': '#include "rtc/ice_server.h"\n#include "sio/client.h"\n#include "base/log.h"\n',
    'capture/capturer.cc': '#include "rtc/engine.h"\n#include "base/log.h"\n',
    # Tests: their folder, what it may use, and testing/ with what it may use.
    'capture/tests/capturer_test.cc': ('#include "capture/capturer.h"\n#include "rtc/engine.h"\n'
                                       '#include "testing/x.h"\n#include "sio/client.h"\n'),
    'sio/fuzz/fuzz.cc': '#include "sio/client.h"\n#include "testing/x.h"\n',
    'testing/x.cc': '#include "sio/client.h"\n',
    'bench/b.cc': '#include "capture/capturer.h"\n#include "signaling/client.h"\n#include "testing/x.h"\n',
    # Not C/C++: not read.
    'docs/notes.txt': '#include "capture/capturer.h"\n',
    # A library's header with quotes, and a build tree: not checked.
    'rtc/glue.cc': '#include "gst/gst.h"\n',
    'build/CMakeCache.txt': '',
    'build/generated/x.cc': '#include "capture/capturer.h"\n',
}


class CheckLayeringTest(unittest.TestCase):
    def run_check(self, files, table=TABLE):
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, 'w') as f:
                    f.write(text)
            if table is not None:
                os.makedirs(os.path.join(root, 'docs'), exist_ok=True)
                with open(os.path.join(root, 'docs', 'architecture.md'), 'w') as f:
                    f.write(table)
            p = subprocess.run([sys.executable, CHECK, '--root', root], capture_output=True, text=True)
            return p.returncode, p.stdout, p.stderr

    def test_clean_tree_passes(self):
        code, out, err = self.run_check(CLEAN)
        self.assertEqual((code, out), (0, ''), err)

    def test_planted_wrong_includes_fail_with_file_and_line(self):
        cases = [
            # (file, its text, the expected start of the line naming it)
            ('rtc/bad.cc', '#include "base/log.h"\n#include "capture/capturer.h"\n',
             'rtc/bad.cc:2: `rtc/` includes "capture/capturer.h"'),
            # Not transitive upwards: rtc/ may not use what uses it.
            ('base/bad.cc', '#include "rtc/engine.h"\n', 'base/bad.cc:1: `base/`'),
            # A named file allows that file only.
            ('signaling/bad.cc', '\n\n#include "rtc/engine.h"\n',
             'signaling/bad.cc:3: `signaling/` includes "rtc/engine.h"'),
            # Tests get their folder and testing/, not another folder.
            ('rtc/tests/bad_test.cc', '#include "rtc/engine.h"\n#  include "capture/capturer.h"\n',
             'rtc/tests/bad_test.cc:2: `rtc/tests/`'),
            # Only tests and fuzzers get testing/.
            ('capture/bad.cc', '#include "testing/x.h"\n', 'capture/bad.cc:1: `capture/`'),
            # A row that lists nothing.
            ('docs/bad.cc', '#include "base/log.h"\n', 'docs/bad.cc:1: `docs/`'),
            # A project folder without a row, as included and as includer.
            ('rtc/new.cc', '#include "newfolder/a.h"\n', 'rtc/new.cc:1: includes "newfolder/a.h": `newfolder/` has no row'),
            ('newfolder/a.cc', '#include "base/log.h"\n', 'newfolder/a.cc: `newfolder/` has no row'),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel=rel):
                files = dict(CLEAN)
                files[rel] = text
                if rel == 'rtc/new.cc':
                    files['newfolder/a.h'] = ''
                code, out, _ = self.run_check(files)
                self.assertEqual(code, 1, out)
                lines = out.splitlines()
                self.assertEqual(len(lines), 1 if rel != 'rtc/new.cc' else 2, out)
                self.assertTrue(any(l.startswith(expected) for l in lines), out)

    def test_every_wrong_include_is_named(self):
        files = dict(CLEAN)
        files['rtc/a.cc'] = '#include "capture/capturer.h"\n#include "sio/client.h"\n'
        files['sio/b.h'] = '#include "signaling/client.h"\n'
        code, out, _ = self.run_check(files)
        self.assertEqual(code, 1)
        self.assertEqual(sorted(l.split(': ')[0] for l in out.splitlines()),
                         ['rtc/a.cc:1', 'rtc/a.cc:2', 'sio/b.h:1'])

    def test_a_table_that_cannot_be_read_is_an_error(self):
        header_changed = TABLE.replace('| What it may use |', '| Uses |')
        no_section = TABLE.replace('## Layout', '## Folders')
        bad_first_cell = TABLE.replace('| `sio/` |', '| sio |')
        for name, table in [('missing', None), ('header', header_changed),
                            ('section', no_section), ('first cell', bad_first_cell)]:
            with self.subTest(table=name):
                code, out, err = self.run_check(CLEAN, table)
                self.assertEqual(code, 2, out + err)
                self.assertIn('check-layering:', err)


if __name__ == '__main__':
    unittest.main()
