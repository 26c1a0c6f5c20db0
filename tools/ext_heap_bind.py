"""Binds the C heap calls of an interpreter extension module to the runtime heap.

The extension modules exist only as shared objects that call the C library's
malloc, calloc, realloc and free directly (array, cStringIO, cPickle, ...):
their memory would come from the host, not from the board. In the build's copy
of such an object, each of these imported names is renamed in place to a name
of the same length that the program defines on the runtime heap ('z' and the
name without its last letter), without the C library's version. The object's layout stays as it is; the build
fails where a name cannot be renamed alone (its text shared with another name).

usage: python2.7 ext_heap_bind.py OBJECT.so
"""
import struct
import sys

RENAMES = {'malloc': 'zmallo', 'calloc': 'zcallo', 'realloc': 'zreallo', 'free': 'zfre'}
SHT_DYNSYM, SHT_DYNAMIC, SHT_VERNEED, SHT_VERSYM = 11, 6, 0x6ffffffe, 0x6fffffff
VER_NDX_GLOBAL = 1
DT_STRING_TAGS = (1, 14, 15, 29)  # needed, soname, rpath, runpath


def fail(path, text):
    sys.stderr.write('%s: %s\n' % (path, text))
    sys.exit(1)


def sections(data):
    shoff, = struct.unpack_from('<Q', data, 0x28)
    shentsize, shnum = struct.unpack_from('<HH', data, 0x3A)
    for i in range(shnum):
        yield struct.unpack_from('<IIQQQQIIQQ', data, shoff + i * shentsize)


def string_refs(data, secs, strtab_index):
    """Every offset into the dynamic string table that something names."""
    refs = []
    for s in secs:
        kind, offset, size, link = s[1], s[4], s[5], s[6]
        if link != strtab_index:
            continue
        if kind == SHT_DYNSYM:
            refs += [struct.unpack_from('<I', data, offset + at)[0] for at in range(0, size, 24)]
        elif kind == SHT_DYNAMIC:
            for at in range(0, size, 16):
                tag, value = struct.unpack_from('<qQ', data, offset + at)
                if tag in DT_STRING_TAGS:
                    refs.append(value)
        elif kind == SHT_VERNEED:
            at = offset
            while True:
                _, count, file_name, aux, following = struct.unpack_from('<HHIII', data, at)
                refs.append(file_name)
                a = at + aux
                for _ in range(count):
                    _, _, _, name, next_aux = struct.unpack_from('<IHHII', data, a)
                    refs.append(name)
                    a += next_aux
                if not following:
                    break
                at += following
    return refs


def main():
    path = sys.argv[1]
    data = bytearray(open(path, 'rb').read())
    if data[:4] != b'\x7fELF' or data[4] != 2 or data[5] != 1:
        fail(path, 'not a 64-bit little-endian ELF object')
    secs = list(sections(data))
    versyms = [s[4] for s in secs if s[1] == SHT_VERSYM]
    for s in secs:
        if s[1] != SHT_DYNSYM:
            continue
        strtab = secs[s[6]]
        str_off, str_size = strtab[4], strtab[5]
        refs = string_refs(data, secs, s[6])
        for index, at in enumerate(range(s[4], s[4] + s[5], 24)):
            name_at, _, _, shndx = struct.unpack_from('<IBBH', data, at)
            start = str_off + name_at
            end = data.find(b'\0', start, str_off + str_size)
            name = bytes(data[start:end])
            if shndx != 0 or name not in RENAMES:
                continue
            # Renamed alone only: no other name ends with it or starts inside it.
            shared = data[start - 1] != 0 or any(name_at < r < name_at + len(name) for r in refs)
            if shared:
                fail(path, 'the name %s shares its text with another name' % name)
            data[start:end] = RENAMES[name]
            # The program's definition carries no C library version.
            for v in versyms:
                struct.pack_into('<H', data, v + 2 * index, VER_NDX_GLOBAL)
    open(path, 'wb').write(data)


if __name__ == '__main__':
    main()
