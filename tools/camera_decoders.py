#!/usr/bin/env python3
"""Generates the camera's receive decoders and the CAN message block's tables.

Reads model/camera/layouts.tbl, messages.tbl and catalogue.tbl, checks them, and writes
YMICANPK_MAIN_CAN.h and its sources: one straight-line decode function per message, the
signal variables, scratch words and per-message arrays, the start values, and the message
and port tables. Any failed check ends the run with a message and status 1, which fails
the build.

usage: camera_decoders.py TABLE_DIR OUT_DIR OBJECT_UNITS
"""

import fnmatch
import os
import re
import sys

LAST_BYTE = 63

# type name -> (C type, data type id, id name)
TYPES = {
    'double': ('real_T', 0, 'DTYPE_DOUBLE'),
    'int8': ('int8_T', 2, 'DTYPE_INT8'),
    'uint8': ('uint8_T', 3, 'DTYPE_UINT8'),
    'uint16': ('uint16_T', 5, 'DTYPE_UINT16'),
    'uint32': ('uint32_T', 7, 'DTYPE_UINT32'),
    'boolean': ('boolean_T', 8, 'DTYPE_BOOLEAN'),
}
# groups of the block-output record that hold the message block's ports, in record order
GROUPS = [('double', 'real_T'), ('uint32', 'uint32_T'), ('uint16', 'uint16_T'),
          ('uint8', 'uint8_T'), ('int8', 'int8_T'), ('boolean', 'boolean_T')]


class TableError(Exception):
    pass


def fail(where, text):
    raise TableError('%s: %s' % (where, text))


class Row:
    def __init__(self, where, fields):
        if len(fields) != 11:
            fail(where, 'expected 11 columns, found %d' % len(fields))
        self.where = where
        try:
            self.j, self.byte, self.bit, self.start, self.length = (int(f) for f in fields[:5])
        except ValueError:
            fail(where, 'j, byte, bit, start and length must be integers')
        self.sign, self.type = fields[5], fields[6]
        self.factor = None if fields[7] == '-' else fields[7]
        self.offset = None if fields[8] == '-' else fields[8]
        self.init = fields[9]
        self.window_text = fields[10]
        for text in (self.factor, self.offset, self.init):
            if text is not None and not re.fullmatch(r'-?\d+(\.\d+)?', text):
                fail(where, 'not a decimal number: %s' % text)

    @property
    def signed(self):
        return self.sign == 's'

    @property
    def shift(self):
        return self.start % 8

    @property
    def first_byte(self):
        return self.start // 8

    @property
    def window(self):
        """Bytes read: the smallest of 1, 2, 4, 8 that holds the field from its first byte."""
        need = self.shift + self.length
        for w in (1, 2, 4, 8):
            if 8 * w >= need:
                return w
        fail(self.where, 'field does not fit an 8-byte window')

    def bits(self):
        return set(range(self.start, self.start + self.length))


def check_row(row):
    where = row.where
    if row.start != 8 * row.byte + row.bit or not 0 <= row.bit < 8:
        fail(where, 'start %d is not byte %d bit %d' % (row.start, row.byte, row.bit))
    if not 1 <= row.length <= 32:
        fail(where, 'length %d outside 1 to 32' % row.length)
    if row.sign not in ('u', 's'):
        fail(where, 'sign must be u or s')
    if row.type not in TYPES:
        fail(where, 'unknown type %s' % row.type)
    # The type follows from the row: a factor makes a double; otherwise a one-bit row is
    # boolean and a longer one the smallest integer of its signedness that holds it.
    if row.factor is not None:
        expected = 'double'
    elif row.length == 1 and not row.signed:
        expected = 'boolean'
    elif row.signed:
        expected = 'int8' if row.length <= 8 else None
    else:
        expected = 'uint8' if row.length <= 8 else 'uint16' if row.length <= 16 else 'uint32'
    if row.type != expected:
        fail(where, 'type %s breaks the type rule (expected %s)' % (row.type, expected))
    if row.offset is not None and row.factor is None:
        fail(where, 'an offset without a factor')
    if row.factor is not None and float(row.factor) == 0.0:
        fail(where, 'factor 0')
    if row.offset is not None and float(row.offset) == 0.0:
        fail(where, "write an offset of 0 as '-'")
    if row.signed and row.type == 'double' and row.length != 32:
        fail(where, 'signed double rows are 32 bits long')
    if row.type != 'double' and float(row.init) != int(float(row.init)):
        fail(where, 'start value %s of an integer row' % row.init)
    w = row.window
    if w == 8 and (row.signed or row.type != 'double'):
        # No layout has one; the decoders define only the unsigned double 8-byte path.
        fail(where, 'an 8-byte window serves only unsigned double rows')
    if row.first_byte + w - 1 > LAST_BYTE:
        fail(where, 'window ends at byte %d, beyond byte %d' % (row.first_byte + w - 1, LAST_BYTE))
    if row.window_text != '.':
        m = re.fullmatch(r'(\d+)(?:-(\d+))?', row.window_text)
        if not m:
            fail(where, 'window must be BYTE or FIRST-LAST')
        first = int(m.group(1))
        last = int(m.group(2)) if m.group(2) else first
        if (first, last) != (row.first_byte, row.first_byte + w - 1):
            fail(where, 'listed window %s, the window rule gives %d-%d'
                 % (row.window_text, row.first_byte, row.first_byte + w - 1))


def table_lines(path):
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            text = line.split('#', 1)[0].strip()
            if text:
                yield '%s:%d' % (os.path.basename(path), number), text.split()


def read_layouts(path):
    layouts = {}
    current = None
    for where, f in table_lines(path):
        if f[0] == 'layout':
            name = f[1]
            if name in layouts:
                fail(where, 'layout %s defined twice' % name)
            rows = []
            if len(f) == 4 and f[2] == 'extends':
                if f[3] not in layouts:
                    fail(where, 'layout %s extends unknown %s' % (name, f[3]))
                rows = list(layouts[f[3]])
            elif len(f) != 2:
                fail(where, 'expected: layout NAME [extends BASE]')
            layouts[name] = rows
            current = name
            continue
        if current is None:
            fail(where, 'row before the first layout')
        row = Row(where, f)
        rows = layouts[current]
        if 1 <= row.j <= len(rows):
            rows[row.j - 1] = row
        elif row.j == len(rows) + 1:
            rows.append(row)
        else:
            fail(where, 'signal %d out of order in layout %s' % (row.j, current))
    for name, rows in layouts.items():
        used = set()
        last_start = -1
        for row in rows:
            check_row(row)
            if row.start <= last_start:
                fail(row.where, 'signals of %s are not in ascending order of start bit' % name)
            last_start = row.start
            if used & row.bits():
                fail(row.where, 'signal %d of %s overlaps another signal' % (row.j, name))
            used |= row.bits()
    return layouts


class Message:
    def __init__(self, name, ident, layout, rows):
        self.name, self.id, self.layout, self.rows = name, ident, layout, rows
        self.index = self.number = self.first_port = None

    @property
    def count(self):
        return len(self.rows)

    @property
    def decoder(self):
        return 'YMICANPK_MAIN_CAN_copy_' + self.name

    def var(self, j):
        return 'CANPKCAN_RX_Msg_%d_Sgn_%d' % (self.number, j)


def parse_objects(where, text):
    m = re.fullmatch(r'(\d+)(?:-(\d+))?', text)
    if not m:
        fail(where, 'objects must be N or FIRST-LAST')
    first = int(m.group(1))
    return set(range(first, int(m.group(2) or first) + 1))


def read_messages(path, layouts):
    messages = []
    fmt = None
    objects = None
    rules = {}  # kind -> [base, default layout, {n: layout}]
    for where, f in table_lines(path):
        if f[0] == 'format' and len(f) == 2:
            fmt = int(f[1])
        elif f[0] == 'message' and len(f) == 4:
            if f[3] not in layouts:
                fail(where, 'unknown layout %s' % f[3])
            messages.append(Message(f[1], int(f[2], 16), f[3], layouts[f[3]]))
        elif f[0] == 'objects' and len(f) == 3:
            objects = range(int(f[1]), int(f[2]) + 1)
        elif f[0] == 'object' and len(f) in (4, 5):
            kind, base, layout = f[1], int(f[2], 16), f[3]
            if layout not in layouts:
                fail(where, 'unknown layout %s' % layout)
            if len(f) == 4:
                if kind in rules:
                    fail(where, 'object %s has two default layouts' % kind)
                rules[kind] = [base, layout, {}]
            else:
                if kind not in rules or rules[kind][0] != base:
                    fail(where, 'object %s: give the default layout and the same base first' % kind)
                for n in parse_objects(where, f[4]):
                    rules[kind][2][n] = layout
        else:
            fail(where, 'unknown line')
    if fmt is None or objects is None:
        fail(path, 'format and objects lines are required')
    for n in objects:
        for kind in sorted(rules):
            base, default, special = rules[kind]
            layout = special.get(n, default)
            messages.append(Message('ICM_Object_Prot%d_%s' % (n, kind), base + 2 * n, layout,
                                    layouts[layout]))
    return fmt, messages


def number_messages(messages):
    if not messages:
        fail('messages', 'no message')
    if len({m.id for m in messages}) != len(messages) or len({m.name for m in messages}) != len(messages):
        fail('messages', 'identifiers and names must be unique')
    for m in messages:
        if not 0 <= m.id <= 0x7FF:
            fail(m.name, 'identifier 0x%X is not an 11-bit identifier' % m.id)
    for i, m in enumerate(sorted(messages, key=lambda m: m.id)):
        m.index = i
    port = 0
    # Byte-wise name order: '9' (0x39) sorts before '_' (0x5F).
    for k, m in enumerate(sorted(messages, key=lambda m: m.name.encode('ascii')), 1):
        m.number = k
        m.first_port = port
        port += m.count
    return port


def expand_types(where, text):
    out = []
    for item in (t.strip() for t in re.split(r';(?![^(]*\))', text)):
        m = re.fullmatch(r'(\(([^)]*)\)|\w+)(?:\s*×\s*(\d+))?', item)
        if not m:
            fail(where, 'cannot read type list item %r' % item)
        group = [t.strip() for t in m.group(2).split(';')] if m.group(2) else [m.group(1)]
        out += group * int(m.group(3) or 1)
    return out


def check_catalogue(path, messages, layouts, total):
    by_name = {m.name: m for m in messages}
    by_number = {m.number: m for m in messages}
    listed = set()
    counts = {t: 0 for t in TYPES}
    for m in messages:
        for row in m.rows:
            counts[row.type] += 1
    ports = []  # (message, row) by port number
    for m in sorted(messages, key=lambda m: m.number):
        ports += [(m, row) for row in m.rows]
    init_rules = []
    listed_totals = 0
    for where, f in table_lines(path):
        kind = f[0]
        if kind == 'member' and len(f) == 8:
            m = by_name.get(f[1])
            if m is None:
                fail(where, 'no message %s' % f[1])
            got = (m.id, m.index, m.number, m.count, m.first_port, m.first_port + m.count - 1)
            want = (int(f[2], 16),) + tuple(int(x) for x in f[3:])
            if got != want:
                fail(where, '%s is id 0x%X, index %d, k %d, %d signals, ports %d-%d' % ((m.name,) + got))
            listed.add(m.name)
        elif kind == 'object_a' and len(f) == 4:
            m = by_name['ICM_Object_Prot%s_A' % f[1]]
            if (m.number, m.first_port) != (int(f[2]), int(f[3])):
                fail(where, '%s has k %d, first port %d' % (m.name, m.number, m.first_port))
        elif kind == 'group' and len(f) == 9:
            t = {g: n for n, g in GROUPS}.get(f[1])
            if t is None:
                fail(where, 'unknown group %s' % f[1])
            of_type = [p for p, (m, row) in enumerate(ports) if row.type == t]
            first, last = of_type[0], of_type[-1]
            got = (first, ports[first][0].number, ports[first][1].j,
                   last, ports[last][0].number, ports[last][1].j, len(of_type) - 1)
            if got != tuple(int(x) for x in f[2:]):
                fail(where, 'group %s is %s' % (f[1], got))
        elif kind == 'types':
            if f[1] == 'layout':
                rows, text = layouts[f[2]], ' '.join(f[3:])
            else:
                rows, text = by_name[f[1]].rows, ' '.join(f[2:])
            if [r.type for r in rows] != expand_types(where, text):
                fail(where, 'types differ from the layout')
        elif kind == 'ports' and len(f) == 3:
            listed_totals += f[1] == 'total'
            got = total if f[1] == 'total' else counts.get(f[1])
            if got != int(f[2]):
                fail(where, '%s ports: %s, expected %s' % (f[1], got, f[2]))
        elif kind == 'init' and len(f) == 4:
            init_rules.append((where, f[1], int(f[2]), float(f[3])))
        else:
            fail(where, 'unknown line')
    if listed_totals != 1:
        fail(path, 'the catalogue must give the total of ports once (ports total N)')
    missing = set(by_name) - listed
    if missing:
        fail(path, 'messages not in the catalogue: %s' % ', '.join(sorted(missing)))
    # Start values other than 0 must be exactly those the catalogue lists.
    for m in messages:
        want = {j: v for _, pattern, j, v in init_rules if fnmatch.fnmatchcase(m.name, pattern)}
        got = {row.j: float(row.init) for row in m.rows if float(row.init) != 0.0}
        if got != want:
            fail(m.name, 'start values %s, the catalogue lists %s' % (got, want))
    for t, n in counts.items():
        if n == 0:
            fail(path, 'no %s port' % t)


# ---------------------------------------------------------------------------------------
# Code

def literal(text):
    """A C++ double literal of the decimal; the compiler takes the nearest double."""
    return text if '.' in text else text + '.0'


def load(row, width_bytes):
    b = row.first_byte
    cast = 'uint64_T' if width_bytes == 8 else 'uint32_T'
    terms = ['(%s)d[%d]' % (cast, b)]
    terms += ['(%s)d[%d] << %d' % (cast, b + i, 8 * i) for i in range(1, width_bytes)]
    return ' | '.join(terms)


def scaled(row, raw):
    if row.offset is None:
        return '%s * %s' % (raw, literal(row.factor))
    # One rounding of raw * factor + offset.
    return 'std::fma(%s, %s, %s)' % (raw, literal(row.factor), literal(row.offset))


def row_code(m, row):
    """The row's extraction into locals, then its signal variable and its port.

    Returns the lines and the names of the row's unsigned, signed and 64-bit working
    values (None where the row has none)."""
    var = m.var(row.j)
    j = row.j
    w = row.window
    ctype = TYPES[row.type][0]
    out = []
    desc = 'start %d, %d bit%s%s, %s' % (row.start, row.length, '' if row.length == 1 else 's',
                                          ', signed' if row.signed else '', row.type)
    if row.factor is not None:
        desc += ' = raw * %s' % row.factor
        if row.offset:
            off = row.offset
            desc += (' - %s' % off[1:] if off.startswith('-') else ' + %s' % off) + ', fused'
    out.append('    /* %d: %s */' % (j, desc))
    out.append('    CAMERA_WINDOW(d);')
    u = s = l = None
    if w == 8:
        expr = '(%s)' % load(row, 8)
        if row.shift:
            expr = '(%s >> %d)' % (expr, row.shift)
        l = 'l%d' % j
        out.append('    const uint64_T %s = %s & 0x%XULL;' % (l, expr, (1 << row.length) - 1))
        # The value has at most 32 bits: a 32-bit conversion is exact and needs no branch.
        value = scaled(row, '(real_T)(uint32_T)%s' % l)
    else:
        u = 'u%d' % j
        if row.type == 'boolean':
            # One bit: a test of the byte, no shift and mask.
            expr = 'CAMERA_BIT(d[%d], 0x%02X)' % (row.first_byte, 1 << row.shift)
        else:
            expr = load(row, w)
            if w > 1:
                expr = '(%s)' % expr
            if row.shift:
                expr = '%s >> %d' % (expr, row.shift)
            # No mask where the shift already leaves only the field's bits.
            if row.length < 32 and row.shift + row.length < 8 * w:
                expr = '%s & 0x%Xu' % ('(%s)' % expr if row.shift else expr, (1 << row.length) - 1)
        if row.signed and row.length < 32:
            sign = 1 << (row.length - 1)
            # Branch-free: sets every bit from bit `length` up when the top bit is set.
            expr = '((%s) ^ 0x%Xu) - 0x%Xu' % (expr, sign, sign)
        out.append('    const uint32_T %s = %s;' % (u, expr))
        if row.signed:
            s = 's%d' % j
            out.append('    const int32_T %s = (int32_T)%s;' % (s, u))
        t = row.type
        if t == 'double':
            value = scaled(row, '(real_T)%s' % (s if row.signed else u))
        elif t == 'int8':
            value = '(int8_T)%s' % s
        elif t == 'uint32':
            value = u
        else:
            value = '(%s)%s' % (ctype, u)
    v = 'v%d' % j
    out.append('    const %s %s = %s;' % (ctype, v, value))
    out.append('    %s = %s;' % (var, v))
    out.append('    *(%s *)port[%d].signalAddress = %s;' % (ctype, m.first_port + j - 1, v))
    return out, (u, s, l)


def decoder_code(m):
    out = ['/* %s: id 0x%X, table index %d, message %d, ports %d to %d */'
           % (m.name, m.id, m.index, m.number, m.first_port, m.first_port + m.count - 1),
           'CAMERA_DECODER void %s(const MsgData *frame, int32_T skip, SimStruct *S)' % m.decoder,
           '{',
           '    if (skip != 0) {',
           '        return;',
           '    }',
           '    const uint8_T *d = frame->dataPtr;',
           '    CANPKCAN_MIDFRX[%d] = (uint8_T)frame->format;' % m.index,
           '    CANPKCAN_RXLEN[%d] = (uint8_T)frame->length;' % m.index,
           '    /* Each value goes to its variable and, through the port\'s signal address, to',
           '       its port while it is still in a register. */',
           '    OutputPortRecord *const port = S->outputPorts;']
    last = [None, None, None]
    for row in m.rows:
        lines, temps = row_code(m, row)
        out += lines
        last = [t or p for t, p in zip(temps, last)]
    # The working words hold the last row's value of their kind, written once: the
    # byte-wide port stores may alias them, which would otherwise force a store per row.
    for name, t in zip(('unsignedTemp', 'signedTemp', 'ulong64Temp'), last):
        if t is not None:
            out.append('    %s = %s;' % (name, t))
    out.append('}')
    return out


HEADER_NOTE = '// Generated by tools/camera_decoders.py from the tables in model/camera; do not edit.'


def write(path, lines):
    with open(path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines) + '\n')


def header(messages, fmt, counts):
    by_k = sorted(messages, key=lambda m: m.number)
    out = [HEADER_NOTE,
           '// The CAN message block\'s receive decoders of the camera\'s %d messages, their signal' % len(messages),
           '// variables, scratch words and per-message arrays.',
           '#pragma once',
           '',
           '#include "model/model_types.h"',
           '#include "model/msgdata.h"',
           '#include "model/simstruct.h"',
           '',
           'enum {',
           '    CAMERA_MESSAGES = %d,' % len(messages),
           '    CAMERA_PORTS = %d,' % sum(m.count for m in messages),
           '    CAMERA_FORMAT = %d,  // blockset format code of every camera message' % fmt]
    for t, group in GROUPS:
        out.append('    CAMERA_PORTS_%s = %d,  // %s slots the message block takes' % (t.upper(), counts[t], group))
    out += ['};',
            '',
            '// X(k) once per message number k, 1 to CAMERA_MESSAGES: the per-message variables',
            '// the model names by number (CANPKCAN_RXCT1 ...) are declared from this list.',
            '#define CAMERA_MESSAGE_NUMBERS(X) \\']
    numbers = ['X(%d)' % m.number for m in by_k]
    for i in range(0, len(numbers), 12):
        out.append('    ' + ' '.join(numbers[i:i + 12]) + (' \\' if i + 12 < len(numbers) else ''))
    out += ['',
            '// Before each row: its window is read afresh, as one load where the machine allows.',
            '// Without it the compiler reuses bytes that earlier windows read and joins the',
            '// window from them with shifts and ors. Emits no instruction.',
            '#if defined(__GNUC__)',
            '#define CAMERA_WINDOW(d) __asm__("" : "+r"(d))',
            '#else',
            '#define CAMERA_WINDOW(d) ((void)0)',
            '#endif',
            '',
            '// The decoders lie together in a section of their own: the board keeps that',
            '// span in the host\'s caches for the step (camera_hot_memory).',
            '#if defined(__GNUC__) && defined(__ELF__)',
            '#define CAMERA_DECODER __attribute__((section("camera_decoders")))',
            '#else',
            '#define CAMERA_DECODER',
            '#endif',
            '',
            '// A one-bit row as 0 or 1. On x86 a test of the byte and a set from its flag: the',
            '// compiler would shift and mask instead, one instruction more for most rows.',
            '#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))',
            '#define CAMERA_BIT(byte, mask)                                                         \\',
            '    __extension__({                                                                    \\',
            '        uint8_T bit_;                                                                  \\',
            '        __asm__("testb %2, %1\\n\\tsetne %b0" : "=q"(bit_) : "m"(byte), "n"(mask) : "cc"); \\',
            '        (uint32_T)bit_;                                                                \\',
            '    })',
            '#else',
            '#define CAMERA_BIT(byte, mask) ((uint32_T)(((byte) & (mask)) != 0))',
            '#endif',
            '',
            'extern "C" {',
            '',
            '// Working values of the extraction, shared by all decoders (left holding the last',
            '// row\'s value of their kind).',
            'extern uint32_T unsignedTemp;',
            'extern int32_T signedTemp;',
            'extern uint64_T ulong64Temp;',
            '',
            '// By table index: identifier, format code, length of the last decoded frame.',
            'extern int32_T CANPKCAN_MIDRX[CAMERA_MESSAGES];',
            'extern uint8_T CANPKCAN_MIDFRX[CAMERA_MESSAGES];',
            'extern uint8_T CANPKCAN_RXLEN[CAMERA_MESSAGES];',
            '']
    for m in by_k:
        out.append('void %s(const MsgData *frame, int32_T skip, SimStruct *S);' % m.decoder)
    out.append('')
    for m in by_k:
        out.append('// %s' % m.name)
        for row in m.rows:
            out.append('extern %s %s;' % (TYPES[row.type][0], m.var(row.j)))
    out += ['', '}  // extern "C"']
    return out


def signals_unit(messages):
    out = [HEADER_NOTE, '#include "model/camera/YMICANPK_MAIN_CAN.h"', '', 'extern "C" {', '',
           'uint32_T unsignedTemp;', 'int32_T signedTemp;', 'uint64_T ulong64Temp;', '',
           'int32_T CANPKCAN_MIDRX[CAMERA_MESSAGES];', 'uint8_T CANPKCAN_MIDFRX[CAMERA_MESSAGES];',
           'uint8_T CANPKCAN_RXLEN[CAMERA_MESSAGES];', '']
    for m in sorted(messages, key=lambda m: m.number):
        for row in m.rows:
            out.append('%s %s;' % (TYPES[row.type][0], m.var(row.j)))
    out += ['', '}  // extern "C"']
    return out


def decoder_unit(units):
    out = [HEADER_NOTE, '#include <cmath>', '', '#include "model/camera/YMICANPK_MAIN_CAN.h"', '',
           'extern "C" {']
    for m in units:
        out.append('')
        out += decoder_code(m)
    out += ['', '}  // extern "C"']
    return out


def init_literal(row):
    if row.type == 'double':
        return literal(row.init)
    return '%dU' % int(float(row.init)) if row.type != 'int8' else str(int(float(row.init)))


def tables_unit(messages, layouts):
    used = []
    for m in sorted(messages, key=lambda m: m.index):
        if m.layout not in used:
            used.append(m.layout)
    out = [HEADER_NOTE, '#include "model/camera/camera.h"', '']
    for name in used:
        out.append('static const CameraRow rows_%s[%d] = {' % (name, len(layouts[name])))
        for row in layouts[name]:
            out.append('    {%d, %d, %d, %s, %s, %s, %s},  // %d' % (
                row.start, row.length, int(row.signed), TYPES[row.type][2],
                literal(row.factor) if row.factor else '0.0',
                literal(row.offset) if row.offset else '0.0', literal(row.init), row.j))
        out.append('};')
    out += ['', '// By table index (ascending identifier).',
            'const CameraMessage camera_messages[CAMERA_MESSAGES] = {']
    for m in sorted(messages, key=lambda m: m.index):
        out.append('    {"%s", "%s", 0x%X, %d, %d, %d, %d, rows_%s, %s},' % (
            m.name, m.layout, m.id, m.index, m.number, m.first_port, m.count, m.layout, m.decoder))
    out += ['};', '', '// By port number: signal variable, slot in the type\'s group, type, message index, signal.',
            'const CameraPort camera_ports[CAMERA_PORTS] = {']
    slots = {t: 0 for t in TYPES}
    for m in sorted(messages, key=lambda m: m.number):
        for row in m.rows:
            out.append('    {&%s, %d, %s, %d, %d},' % (m.var(row.j), slots[row.type], TYPES[row.type][2],
                                                       m.index, row.j))
            slots[row.type] += 1
    out.append('};')
    return out


def start_unit(messages):
    out = [HEADER_NOTE, '#include "model/camera/camera.h"', '',
           'void camera_set_start_values()', '{']
    for m in sorted(messages, key=lambda m: m.number):
        for row in m.rows:
            out.append('    %s = %s;' % (m.var(row.j), init_literal(row)))
    out.append('}')
    return out


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    table_dir, out_dir, units = argv[1], argv[2], int(argv[3])
    try:
        layouts = read_layouts(os.path.join(table_dir, 'layouts.tbl'))
        fmt, messages = read_messages(os.path.join(table_dir, 'messages.tbl'), layouts)
        total = number_messages(messages)
        check_catalogue(os.path.join(table_dir, 'catalogue.tbl'), messages, layouts, total)
    except TableError as e:
        sys.stderr.write('camera_decoders: %s\n' % e)
        return 1
    counts = {t: sum(1 for m in messages for r in m.rows if r.type == t) for t in TYPES}
    os.makedirs(out_dir, exist_ok=True)
    write(os.path.join(out_dir, 'YMICANPK_MAIN_CAN.h'), header(messages, fmt, counts))
    write(os.path.join(out_dir, 'YMICANPK_MAIN_CAN_signals.cpp'), signals_unit(messages))
    write(os.path.join(out_dir, 'YMICANPK_MAIN_CAN_tables.cpp'), tables_unit(messages, layouts))
    write(os.path.join(out_dir, 'YMICANPK_MAIN_CAN_start.cpp'), start_unit(messages))
    lanes = [m for m in messages if m.name.startswith('ICM_Lanes_')]
    objects = sorted((m for m in messages if m not in lanes), key=lambda m: m.number)
    write(os.path.join(out_dir, 'YMICANPK_MAIN_CAN_lanes.cpp'),
          decoder_unit(sorted(lanes, key=lambda m: m.number)))
    per_unit = -(-len(objects) // units)
    for u in range(units):
        write(os.path.join(out_dir, 'YMICANPK_MAIN_CAN_objects_%d.cpp' % u),
              decoder_unit(objects[u * per_unit:(u + 1) * per_unit]))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
