"""Builds the library archive of the test runtime ("python27.zip").

Run by the build with the pyenv CPython 2.7.18 itself, so the compiled
modules carry that interpreter's magic. Every module of its standard library
(without test suites, GUI and packaging tools) and of our own Python library
is compiled in memory and stored, uncompressed, as a .pyc member; our own
modules replace standard ones of the same name. Members are sorted, dated
1980-01-01 and carry modification time 0, so the archive is the same byte
for byte on every build.

usage: python2.7 pylib_archive.py OUT.zip STDLIB_DIR OWN_DIR
"""
import imp
import marshal
import os
import struct
import sys
import zipfile

# Folders of the standard library that the board never runs.
SKIPPED_DIRS = set(['test', 'tests', 'lib-tk', 'idlelib', 'lib2to3', 'lib-dynload', 'site-packages',
                    'config', 'ensurepip', 'msilib', 'plat-linux2', 'curses', 'bsddb', 'sqlite3',
                    'ctypes', 'distutils', 'pydoc_data', 'hotshot', 'wsgiref', 'multiprocessing'])
ZIP_DATE = (1980, 1, 1, 0, 0, 0)


def sources(root):
    """(member name, path) of every .py below root."""
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
        rel = os.path.relpath(folder, root)
        if rel != '.' and not os.path.exists(os.path.join(folder, '__init__.py')):
            dirs[:] = []
            continue
        for f in files:
            if f.endswith('.py'):
                name = f if rel == '.' else rel.replace(os.sep, '/') + '/' + f
                found.append((name, os.path.join(folder, f)))
    return found


def compiled(name, path):
    with open(path, 'rU') as f:
        source = f.read()
    if source and not source.endswith('\n'):
        source += '\n'
    code = compile(source, name, 'exec', 0, True)
    return imp.get_magic() + struct.pack('<I', 0) + marshal.dumps(code)


def main(out, stdlib, own):
    members = dict(sources(stdlib))
    members.update(dict(sources(own)))  # ours win
    tmp = out + '.tmp'
    with zipfile.ZipFile(tmp, 'w', zipfile.ZIP_STORED) as z:
        for name in sorted(members):
            try:
                data = compiled(name, members[name])
            except SyntaxError:
                continue  # the library holds a few files that are not Python 2 on purpose
            info = zipfile.ZipInfo(name[:-3] + '.pyc', ZIP_DATE)
            info.external_attr = 0o644 << 16
            info.create_system = 3
            z.writestr(info, data)
    os.rename(tmp, out)


if __name__ == '__main__':
    main(*sys.argv[1:])
