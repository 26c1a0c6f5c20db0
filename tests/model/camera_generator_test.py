#!/usr/bin/env python3
"""The camera decoder generator fails the build on a faulty table.

usage: camera_generator_test.py GENERATOR TABLE_DIR
Runs the generator on the tables as they are (must pass) and on copies with one
fault each (must fail, naming the fault).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

GENERATOR = TABLES = None


def run_generator(table_dir, out_dir):
    return subprocess.run([sys.executable, GENERATOR, table_dir, out_dir, '8'],
                          capture_output=True, text=True)


class Generator(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.tables = os.path.join(self.tmp, 'tables')
        shutil.copytree(TABLES, self.tables)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def edit(self, name, old, new):
        path = os.path.join(self.tables, name)
        with open(path, encoding='utf-8') as f:
            text = f.read()
        self.assertEqual(text.count(old), 1, 'fault site %r must be unique in %s' % (old, name))
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text.replace(old, new))

    def expect_failure(self, why):
        r = run_generator(self.tables, os.path.join(self.tmp, 'out'))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(why, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, 'out')), 'wrote output despite the fault')

    def test_tables_as_they_are(self):
        out = os.path.join(self.tmp, 'out')
        r = run_generator(self.tables, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(os.listdir(out)), 13)

    def test_overlapping_signals(self):
        self.edit('layouts.tbl', '    6  10  0   80   2 u uint8', '    6  10  0   80   3 u uint8')
        self.expect_failure('signal 7 of OBJECT_A overlaps another signal')

    def test_window_beyond_the_last_byte(self):
        self.edit('layouts.tbl', '   57  50  0  400  16 u uint16  -           -       0      50-51',
                  '   57  62  4  500  16 u uint16  -           -       0      .')
        self.expect_failure('window ends at byte 65, beyond byte 63')

    def test_type_rule(self):
        self.edit('layouts.tbl', '   19  18  7  151   1 u boolean', '   19  18  7  151   1 u uint8  ')
        self.expect_failure('breaks the type rule')

    def test_listed_window(self):
        self.edit('layouts.tbl', '    9  11  5   93  11 u uint16  -           -       0      11-12',
                  '    9  11  5   93  11 u uint16  -           -       0      11')
        self.expect_failure('listed window 11, the window rule gives 11-12')

    def test_signed_row_in_an_eight_byte_window(self):
        self.edit('layouts.tbl', '   15  18  2  146  32 u double  0.00001     -0.004',
                  '   15  18  2  146  32 s double  0.00001     -0.004')
        self.expect_failure('an 8-byte window serves only unsigned double rows')

    def test_start_value(self):
        self.edit('layouts.tbl', '   37  22  1  177   9 u double  0.01        -       0.4',
                  '   37  22  1  177   9 u double  0.01        -       0  ')
        self.expect_failure('start values')

    def test_port_type_count(self):
        self.edit('catalogue.tbl', 'ports double 2074', 'ports double 2075')
        self.expect_failure('double ports: 2074, expected 2075')

    def test_port_total(self):
        self.edit('catalogue.tbl', 'ports total 5437', 'ports total 5436')
        self.expect_failure('total ports: 5437, expected 5436')

    def test_lost_signal(self):
        self.edit('layouts.tbl', '   57  50  0  400  16 u uint16  -           -       0      50-51\n', '')
        self.expect_failure('ICM_Object_Prot39_B is id 0xE0, index 87, k 74, 56 signals')

    def test_published_numbering(self):
        self.edit('catalogue.tbl', 'member ICM_Object_Prot38_B      0xDE  85 72',
                  'member ICM_Object_Prot38_B      0xDE  85 73')
        self.expect_failure('ICM_Object_Prot38_B is id 0xDE, index 85, k 72')

    def test_duplicate_identifier(self):
        self.edit('messages.tbl', 'message ICM_Lanes_Road_Edge_Prot_C       0x6F',
                  'message ICM_Lanes_Road_Edge_Prot_C       0x6E')
        self.expect_failure('identifiers and names must be unique')

    def test_port_types(self):
        self.edit('catalogue.tbl', 'types ICM_Lanes_Host_Prot_A_2 uint16; double ×6; int8',
                  'types ICM_Lanes_Host_Prot_A_2 uint16; double ×5; int8')
        self.expect_failure('types differ from the layout')


if __name__ == '__main__':
    GENERATOR, TABLES = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
