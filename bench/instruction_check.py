#!/usr/bin/env python3
"""Instruction counts under callgrind, the same on any machine however loaded.

usage: instruction_check.py decoders DECODER_BENCH LIMIT
         the camera decoders' instructions per signal (port writes included,
         as `decoder_bench --instructions` counts them) are at most LIMIT
       instruction_check.py replay REPLAY_BENCH FIGURE TOLERANCE
         one replay of 10 s of the camera's log (`replay_bench --once`) takes
         FIGURE instructions, within the fraction TOLERANCE either way
Exit 77 (skipped, said loudly) without valgrind.
"""

import ctypes
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def fixed_layout():
    # The board's programs re-execute themselves once without address-space
    # randomisation; under valgrind that would run the tool's own binary.
    libc = ctypes.CDLL(None, use_errno=True)
    current = libc.personality(0xFFFFFFFF)
    if current != -1:
        libc.personality(current | 0x0040000)  # ADDR_NO_RANDOMIZE


def decoders(bench, limit):
    r = subprocess.run([bench, '--instructions'], capture_output=True, text=True)
    print(r.stdout, end='')
    m = re.search(r'^generated decoders\s+([0-9.]+) instructions per signal \((\d+) instructions, .* (\d+) signals\)',
                  r.stdout, re.M)
    if r.returncode != 0 or not m:
        print('decoder_bench --instructions failed:\n' + r.stderr)
        return 1
    per_signal = float(m.group(1))
    # Nothing counted is no cheap decoder: its functions were not found (a
    # renamed function the pattern misses, a build that inlined them away).
    if int(m.group(2)) == 0 or int(m.group(3)) == 0:
        print('FAILED: callgrind counted no instructions in the decoders (or no signals): their pattern in '
              'bench/decoder_bench.cpp matches no function of this build')
        return 1
    if per_signal > limit:
        print('FAILED: the decoders take %.2f instructions per signal, above the limit of %.2f' % (per_signal, limit))
        return 1
    print('the decoders take %.2f instructions per signal (limit %.2f)' % (per_signal, limit))
    return 0


def replay(bench, figure, tolerance):
    with tempfile.NamedTemporaryFile(prefix='replay_callgrind_') as out:
        r = subprocess.run(['valgrind', '--tool=callgrind', '--quiet', '--callgrind-out-file=' + out.name,
                            '--toggle-collect=replay_bench_replay*', bench, '--once'],
                           capture_output=True, text=True, preexec_fn=fixed_layout)
        print(r.stdout, end='')
        text = open(out.name, encoding='utf-8', errors='replace').read()
    m = re.search(r'^totals:\s*(\d+)', text, re.M)
    if r.returncode != 0 or not m:
        print('replay_bench --once under callgrind failed:\n' + r.stderr)
        return 1
    n = int(m.group(1))
    if n == 0:
        print('FAILED: callgrind counted no instructions in the replay: its pattern matches no function of this build')
        return 1
    change = n / figure - 1.0
    print('a replay of 10 s of the camera log takes %d instructions (%+.2f %% against %d)' % (n, 100 * change, figure))
    if abs(change) > tolerance:
        print('FAILED: more than %.0f %% from the figure; if the change is meant, measure it anew and '
              'write the new figure into bench/CMakeLists.txt' % (100 * tolerance))
        return 1
    return 0


def main(argv):
    if not shutil.which('valgrind'):
        print('!! valgrind is not installed: the instruction-count checks are NOT RUN (scripts/setup.sh installs it)')
        return SKIP
    if argv[1] == 'decoders' and len(argv) == 4:
        return decoders(argv[2], float(argv[3]))
    if argv[1] == 'replay' and len(argv) == 5:
        return replay(argv[2], int(argv[3]), float(argv[4]))
    print(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
