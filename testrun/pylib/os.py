"""OS routines of the board: there is no operating system behind them.

The interpreter's OS module is `zelkoros`, which offers nothing but its error;
this module gives the names that library modules expect of `os` (path
handling, separators, an empty environment) and nothing that would need a
file system or processes.
"""
import sys
import zelkoros
from zelkoros import *

name = 'zelkoros'
linesep = '\n'
error = zelkoros.error

import zelkorospath as path
from zelkorospath import curdir, pardir, sep, pathsep, defpath, extsep, altsep, devnull

sys.modules['os.path'] = path

environ = {}

SEEK_SET = 0
SEEK_CUR = 1
SEEK_END = 2


def getenv(key, default=None):
    """The environment is empty on the board."""
    return environ.get(key, default)


def getcwd():
    return curdir


def getcwdu():
    return unicode(curdir)


def _refuse(*args, **kwargs):
    raise error("no file system on this platform")

stat = lstat = listdir = remove = rmdir = mkdir = rename = open = _refuse


def unlink(path):
    """Nothing to remove without a file system."""

O_RDONLY = 0
O_WRONLY = 1
O_RDWR = 2
O_APPEND = 8
O_CREAT = 256
O_TRUNC = 512
O_EXCL = 1024


def urandom(n):
    raise NotImplementedError("File I/O not available on zelkor hardware.")
