#!/usr/bin/env python3
"""The camera decoder generator fails the build on a faulty table.

usage: camera_generator_test.py GENERATOR TABLE_DIR [CXX SOURCE_DIR]
Runs the generator on the tables as they are (must pass) and on copies with one
fault each (must fail, naming the fault). With a compiler, a message added to the
tables must also compile into the message block unchanged.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

GENERATOR = TABLES = CXX = SOURCE_DIR = None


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

    def test_an_added_message(self):
        """An 89th message, listed in the catalogue, builds: every count follows the tables."""
        self.edit('messages.tbl', 'message ICM_Lanes_Road_Edge_Prot_C       0x6F ROAD_EDGE_C',
                  'message ICM_Lanes_Road_Edge_Prot_C       0x6F ROAD_EDGE_C\n'
                  'message ICM_Zone_Extra 0x7FF LANE_HOST_A2')
        # Sorted last by name and by identifier, so only totals and the groups' last ports move.
        self.edit('catalogue.tbl', 'member ICM_Lanes_Host_Prot_A_1', 'member ICM_Zone_Extra 0x7FF 88 89 8 5437 5444\n'
                  'member ICM_Lanes_Host_Prot_A_1')
        for old, new in [('group real_T       6  1  7 5428 88 48 2073', 'group real_T 6 1 7 5443 89 7 2079'),
                         ('group uint16_T     0  1  1 5436 88 56  211', 'group uint16_T 0 1 1 5437 89 1 212'),
                         ('group int8_T       2  1  3  151  8 20   10', 'group int8_T 2 1 3 5444 89 8 11'),
                         ('ports total 5437', 'ports total 5445'), ('ports double 2074', 'ports double 2080'),
                         ('ports uint16 212', 'ports uint16 213'), ('ports int8 11', 'ports int8 12')]:
            self.edit('catalogue.tbl', old, new)
        out = os.path.join(self.tmp, 'gen', 'model', 'camera')
        r = run_generator(self.tables, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, 'YMICANPK_MAIN_CAN.h'), encoding='utf-8') as f:
            text = f.read()
        self.assertIn('CAMERA_MESSAGES = 89,', text)
        self.assertIn('CAMERA_PORTS = 5445,', text)
        self.assertIn('X(89)', text)
        if not CXX:
            self.skipTest('no compiler given')
        # Every unit of the build that includes the model's headers (the model, the
        # blockset, the image's link to it, the tools), as the build compiles them...
        units = []
        for folder in ['model', os.path.join('model', 'canpk'), os.path.join('model', 'camera'), 'app', 'tools']:
            for n in sorted(os.listdir(os.path.join(SOURCE_DIR, folder))):
                path = os.path.join(SOURCE_DIR, folder, n)
                if n.endswith('.cpp'):
                    with open(path, encoding='utf-8') as f:
                        if '#include "model/' in f.read():
                            units.append(path)
        self.assertIn(os.path.join(SOURCE_DIR, 'model', 'Aurelia_M3.cpp'), units)
        # ...and the generated units that hold tables or the new message's decoder (the
        # others only hold decoders of messages that were there before).
        for n in sorted(os.listdir(out)):
            path = os.path.join(out, n)
            with open(path, encoding='utf-8') as f:
                if n.endswith('.cpp') and ('_objects_' not in n or 'ICM_Zone_Extra' in f.read()):
                    units.append(path)
        compiles = [(unit, subprocess.Popen([CXX, '-std=c++20', '-fsyntax-only', '-I', os.path.join(self.tmp, 'gen'),
                                             '-I', SOURCE_DIR, unit], stderr=subprocess.PIPE, text=True))
                    for unit in units]
        for unit, p in compiles:
            err = p.communicate()[1]
            self.assertEqual(p.returncode, 0, unit + ':\n' + err)


if __name__ == '__main__':
    GENERATOR, TABLES = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 4:
        CXX, SOURCE_DIR = sys.argv[3], sys.argv[4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
