"""The library archive is the same byte for byte on every build, holds only
stored .pyc members with a fixed date, and our own modules replace the
standard library's.

usage: python2.7 pylib_archive_test.py TOOL STDLIB_DIR OWN_DIR
"""
import filecmp
import imp
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile


def main(tool, stdlib, own):
    tmp = tempfile.mkdtemp()
    try:
        a, b = os.path.join(tmp, 'a.zip'), os.path.join(tmp, 'b.zip')
        for out in (a, b):
            subprocess.check_call([sys.executable, '-E', '-S', tool, out, stdlib, own])
        assert filecmp.cmp(a, b, shallow=False), 'two builds differ'
        z = zipfile.ZipFile(a)
        names = z.namelist()
        assert names == sorted(names)
        for info in z.infolist():
            assert info.filename.endswith('.pyc'), info.filename
            assert info.compress_type == zipfile.ZIP_STORED, info.filename
            assert info.date_time == (1980, 1, 1, 0, 0, 0), info.filename
        for needed in ('re.pyc', 'pickle.pyc', 'logging/__init__.pyc', 'encodings/__init__.pyc'):
            assert needed in names, needed
        assert not [n for n in names if n.startswith('test/')]
        qsxlib = sorted(n for n in names if n.startswith('qsxlib/'))
        assert qsxlib == ['qsxlib/__init__.pyc', 'qsxlib/canlib/__init__.pyc',
                          'qsxlib/canlib/controllers/__init__.pyc', 'qsxlib/canlib/controllers/canpklib.pyc',
                          'qsxlib/dynamicvariable.pyc', 'qsxlib/errors.pyc', 'qsxlib/globalvariables.pyc',
                          'qsxlib/utilities.pyc', 'qsxlib/variablemanager_const.pyc'], qsxlib
        for ours in ('zelkorospath.pyc', 'sitecustomize.pyc', 'hashlib.pyc'):
            assert ours in names, ours
        assert 'code for hash' not in z.read('hashlib.pyc'), 'hashlib.pyc is not ours'
        os_pyc = z.read('os.pyc')
        assert os_pyc[:4] == imp.get_magic()
        assert 'zelkoros' in os_pyc, 'os.pyc is not ours'
    finally:
        shutil.rmtree(tmp)


if __name__ == '__main__':
    main(*sys.argv[1:])
    print('ok')
