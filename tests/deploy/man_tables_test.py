#!/usr/bin/env python3
"""cmake/TesselManTables.cmake, which writes the manual pages' entries from
the tables of the docs when they are installed: tables made here, their
entries put into a page and shown by man, and the mistakes in a document or a
call that stop the install.

Environment: TESSEL_CMAKE.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deploy_support import manual_entries  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CMAKE = os.environ.get('TESSEL_CMAKE', 'cmake')

# A table between two others that are not asked for; its marker is a
# sentence, as for tessel-check's statuses.
DOCUMENT = '''# A document

| key | meaning | note |
|---|---|---|
| `before` | not this table | no |

The table of settings follows.

| key | Meaning | note |
|---|:--|---|
{rows}

## Next

| key | meaning | note |
|---|---|---|
| `after` | not this table | no |
'''

# Row (key | meaning | note) and the entry man shows for it: its tag, then
# "<Meaning>." and "<note>" as one paragraph.
ROWS = [
    ('| `site-root` | plain text | `x-y` |', 'site-root', 'Plain text. x-y'),
    ('| `a\\b` | a `back\\slash` and a \\\\ in text | `\\fB` |', 'a\\b', 'A back\\slash and a \\ in text. \\fB'),
    # A code span keeps its letter case.
    ('| `pipe` | `a\\|b` and a \\| bar | x |', 'pipe', 'a|b and a | bar. x'),
    # Lines that begin with a dot or a quote are no requests to roff.
    ('| `dot` | .hidden file | .TP |', 'dot', '.hidden file. .TP'),
    ('| `quote` | text | \'quoted |', 'quote', "Text. 'quoted"),
    # Cells whose semicolons or brackets a CMake list would split or join.
    ('| `[site]` | one; two [three | a;b] |', '[site]', 'One; two [three. a;b]'),
    ('| `link` | see [the guide](docs/operating.md#deploying) or [`tessel-check`](#check) | <meaning> |', 'link',
     'See the guide or tessel-check. <meaning>'),
    # A full stop of its own; a program's name that keeps its letter case.
    ('| `stop` | ends here. | n |', 'stop', 'Ends here. n'),
    ('| `name` | tessel starts | n |', 'name', 'tessel starts. n'),
]


def cmake_script(scratch, document, marker, tag, body):
    """Runs tessel_man_table_entries on document and returns (status, error,
    the entries put into a page)."""
    markdown = os.path.join(scratch, 'doc.md')
    with open(markdown, 'w') as f:
        f.write(document)
    page = os.path.join(scratch, 'page.1')
    script = os.path.join(scratch, 'entries.cmake')
    with open(script, 'w') as f:
        f.write(f'include("{SOURCE}/cmake/TesselManTables.cmake")\n'
                f'tessel_man_table_entries(entries "{markdown}" "{marker}" "{tag}" "{body}")\n'
                f'file(WRITE "{page}" ".TH PAGE 1\\n.SH NAME\\npage \\\\- test\\n.SH TABLE\\n'
                '${entries}\\n.SH END\\n")\n')
    result = subprocess.run([CMAKE, '-P', script], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stderr, page


class Entries(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix='tessel-man-tables-')

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    @unittest.skipIf(shutil.which('man') is None, 'man is missing')
    def test_each_row_is_an_entry_that_man_shows_as_written(self):
        document = DOCUMENT.format(rows='\n'.join(row for row, _, _ in ROWS))
        status, error, page = cmake_script(self.scratch, document, 'The table of settings', '<key>',
                                           '<Meaning>.\\n<note>')
        self.assertEqual((status, error), (0, ''))
        with open(page) as f:
            roff = f.read()
        self.assertIn('\\fBsite\\-root\\fR', roff)
        shown = subprocess.run(['man', '--warnings', '--nh', '--nj', '-l', page], capture_output=True, text=True,
                               timeout=60, env=dict(os.environ, MANWIDTH='4000'))
        self.assertEqual(shown.stderr, '')
        self.assertEqual(manual_entries(shown.stdout, 'TABLE'), [(tag, text) for _, tag, text in ROWS])

    def test_a_missing_table_or_column_stops_the_install(self):
        rows = '| `k` | m | n |'
        cases = [
            ('no such line', DOCUMENT.format(rows=rows), 'No such line', '<key>', 'no line begins with'),
            # Only the table before the next heading counts.
            ('no table', DOCUMENT.replace('{rows}', '').replace('| key | Meaning | note |\n|---|:--|---|\n', ''),
             'The table of settings', '<key>', 'no table with rows'),
            ('no rows', DOCUMENT.format(rows=''), 'The table of settings', '<key>', 'no table with rows'),
            ('unknown column', DOCUMENT.format(rows=rows), 'The table of settings', '<default>',
             'the table has no column "default"'),
            ('a row short of a cell', DOCUMENT.format(rows='| `k` | m |'), 'The table of settings', '<key>',
             '2 cells where the header has 3'),
        ]
        for name, document, marker, tag, message in cases:
            with self.subTest(name):
                status, error, _ = cmake_script(self.scratch, document, marker, tag, '<meaning>')
                self.assertNotEqual(status, 0)
                self.assertIn(message, ' '.join(error.split()))


if __name__ == '__main__':
    unittest.main(verbosity=2)
