"""Common pathname manipulations of the board (use through os.path).

The rules are those of Windows paths; the board has no file system, so the
queries answer without looking."""
import ntpath
from ntpath import (isabs, join, splitdrive, splitunc, split, splitext, basename, dirname, commonprefix,
                    normpath)

__all__ = ['normcase', 'isabs', 'join', 'splitdrive', 'split', 'splitext', 'basename', 'dirname', 'commonprefix',
           'getsize', 'getmtime', 'getatime', 'getctime', 'islink', 'exists', 'lexists', 'isdir', 'isfile',
           'ismount', 'walk', 'expanduser', 'expandvars', 'normpath', 'abspath', 'splitunc', 'curdir', 'pardir',
           'sep', 'pathsep', 'defpath', 'altsep', 'extsep', 'devnull', 'realpath', 'supports_unicode_filenames']

curdir = '.'
pardir = '..'
extsep = '.'
sep = '\\'
pathsep = ';'
altsep = '/'
defpath = '.;C:\\bin'
devnull = 'nul'
supports_unicode_filenames = False


def normcase(s):
    return s.replace('/', '\\').lower()


def abspath(path):
    return normpath(path)

realpath = abspath


def exists(path):
    return False

lexists = exists


def isdir(path):
    return 0

isfile = islink = ismount = getsize = isdir


def getmtime(path):
    return None

getatime = getctime = expanduser = expandvars = getmtime


def walk(top, func, arg):
    return None
