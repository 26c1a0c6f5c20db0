#!/usr/bin/env python3
"""Compares two traces of the draws (FUZZ_DRAWS) of the same inputs, one from
a gcc build of a target and one from a clang build: each byte of each input
must be drawn at the same place of the source, each call made at the same
point. Where the two differ, a call drew two values in one expression and
the compilers took them in other orders.

The compilers give a call's column differently (clang the start of the
expression, gcc its opening parenthesis): a site is named by the column of
the first parenthesis at or after the one given. A draw in a table's entry
(a .def file expanded through a macro) is named by the entry's line alone:
there the two give columns of their own to the whole expansion.

  draws_compare.py [--base DIR] GCC_TRACE CLANG_TRACE [NAMES_FILE]

DIR is where the builds' relative source paths start (a build folder).
NAMES_FILE lists the inputs in trace order (one a line) for the report.
Exit status 1 when the traces differ."""
import functools
import os
import sys

sources = {}
base = '.'


@functools.lru_cache(maxsize=None)
def site(text):
    try:
        path, line, column = text.rsplit(':', 2)
        line, column = int(line), int(column)
    except ValueError:  # a line cut short (the program ended while writing it)
        return text, 0, 0
    lines = sources.get(path)
    if lines is None:
        try:
            with open(os.path.join(base, path), encoding='utf-8', errors='replace') as f:
                lines = f.read().split('\n')
        except OSError:
            lines = []
        sources[path] = lines
    if path.endswith('.def'):
        column = 0
    elif 0 < line <= len(lines):
        at = lines[line - 1].find('(', max(column - 1, 0))
        if at >= 0:
            column = at + 1
    return path, line, column


def normal(entry):
    what, _, rest = entry.partition(' ')
    if what in ('input', 'call', 'end'):
        return entry
    path, line, column = site(what)
    return '%s:%d:%d %s' % (path, line, column, rest) if line else entry


def inputs(path):
    current = None
    with open(path, encoding='utf-8', errors='replace') as f:
        for raw in f:
            entry = raw.rstrip('\n')
            if entry.startswith('input '):
                if current is not None:
                    yield current
                current = [entry]
            elif current is not None:
                current.append(entry)
    if current is not None:
        yield current


def source_text(entry):
    what = entry.split(' ', 1)[0]
    if what in ('input', 'call', 'end'):
        return ''
    path, line, _ = site(what)
    lines = sources.get(path) or []
    return lines[line - 1].strip() if 0 < line <= len(lines) else ''


def main():
    global base
    args = sys.argv[1:]
    if args[:1] == ['--base'] and len(args) > 1:
        base, args = args[1], args[2:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    names = []
    if len(args) > 2:
        with open(args[2]) as f:
            names = [n.rstrip('\n') for n in f]
    try:
        gcc, clang = list(inputs(args[0])), list(inputs(args[1]))
    except OSError as e:
        print('%s: %s' % (e.filename, e.strerror), file=sys.stderr)
        return 2
    if not gcc and not clang:  # a comparison of nothing proves nothing
        print('no input in either trace')
        return 1
    differing, draws, shown = 0, 0, 0
    for k in range(max(len(gcc), len(clang))):
        a = gcc[k] if k < len(gcc) else []
        b = clang[k] if k < len(clang) else []
        draws += sum(1 for e in b if not e.startswith(('input', 'call', 'end')))
        at = next((i for i in range(max(len(a), len(b)))
                   if i >= len(a) or i >= len(b) or normal(a[i]) != normal(b[i])), None)
        if at is None:
            continue
        differing += 1
        if shown < 5:
            shown += 1
            name = names[k] if k < len(names) else 'input %d' % (k + 1)
            print('%s: the traces part at entry %d' % (name, at))
            for label, t in (('gcc  ', a), ('clang', b)):
                e = normal(t[at]) if at < len(t) else '(trace ends)'
                print('  %s %s    %s' % (label, e, source_text(t[at]) if at < len(t) else ''))
    print("%d inputs, %d bytes drawn: %d inputs drawn otherwise" % (max(len(gcc), len(clang)), draws, differing))
    return 1 if differing else 0


if __name__ == '__main__':
    sys.exit(main())
