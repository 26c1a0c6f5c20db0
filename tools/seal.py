#!/usr/bin/env python3
"""Seal a linked image: write the ROM checksum and the enable words into it.

The functional-safety monitors compare a CRC-32 (IEEE 802.3) of the image's
read-only part with the word `zk7310_app_rom_crc_value`, check the ROM at
start-up when `zk7310_app_rom_check_on_off` holds the ROM-check enable word,
and lay out the heap monitor when `zk7310_app_heap_mon_on_off` holds the heap
monitor's enable word. This step writes those words into the linked ELF file.

It also gives the build its application UUID (`hblib_appl_uuid_1` to `_4`,
when the image has them): a name-based UUID (version 5 layout) from the
SHA-1 of the whole file with every sealed word taken as zero. The same build
always gets the same UUID, any other build another one, so the PC tool can
tell whether the file it reads symbols from is the image that runs.

The read-only part is what the program finds in memory at run time: every
loadable segment without write permission, in program-header order, its file
bytes [p_offset, p_offset + p_filesz). The sealed words lie in writable data,
so sealing never changes what it checksums.

Works on 32- and 64-bit ELF files of either byte order (the host build and the
board's 32-bit big-endian PowerPC build).

    seal.py IMAGE [--rom-check on|off] [--heap-monitor on|off|keep]
    seal.py IMAGE --print      (show the words and the CRC, change nothing)
"""

import argparse
import hashlib
import re
import struct
import sys
import zlib
from pathlib import Path

PT_LOAD = 1
PF_W = 2
SHT_SYMTAB = 2
SHT_PROGBITS = 1
SHF_WRITE = 1

CRC_SYMBOL = "zk7310_app_rom_crc_value"
ROM_CHECK_SYMBOL = "zk7310_app_rom_check_on_off"
HEAP_SYMBOL = "zk7310_app_heap_mon_on_off"
UUID_SYMBOLS = ["hblib_appl_uuid_%d" % i for i in range(1, 5)]

SOURCE_ROOT = Path(__file__).resolve().parent.parent


class SealError(Exception):
    pass


def header_word(header, name):
    """The value of `NAME = 0x...u` in one of our headers."""
    text = (SOURCE_ROOT / header).read_text()
    m = re.search(r"\b%s\s*=\s*(0x[0-9A-Fa-f]+)u?\b" % re.escape(name), text)
    if not m:
        raise SealError("%s: no value for %s" % (header, name))
    return int(m.group(1), 16)


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF":
            raise SealError("not an ELF file")
        cls, order = data[4], data[5]
        if cls not in (1, 2) or order not in (1, 2):
            raise SealError("unknown ELF class %d or byte order %d" % (cls, order))
        self.data = data
        self.bits = 32 if cls == 1 else 64
        self.end = "<" if order == 1 else ">"
        if self.bits == 32:
            fields = struct.unpack_from(self.end + "HHIIIIIHHHHHH", data, 16)
        else:
            fields = struct.unpack_from(self.end + "HHIQQQIHHHHHH", data, 16)
        (_, _, _, _, self.phoff, self.shoff, _, _, self.phentsize, self.phnum, self.shentsize, self.shnum,
         _) = fields
        self.segments = [self._phdr(i) for i in range(self.phnum)]
        self.sections = [self._shdr(i) for i in range(self.shnum)]

    def _phdr(self, i):
        off = self.phoff + i * self.phentsize
        if self.bits == 32:
            p_type, p_offset, p_vaddr, _, p_filesz, _, p_flags, _ = struct.unpack_from(self.end + "8I", self.data, off)
        else:
            p_type, p_flags, p_offset, p_vaddr, _, p_filesz, _, _ = struct.unpack_from(self.end + "IIQQQQQQ",
                                                                                      self.data, off)
        return {"type": p_type, "flags": p_flags, "offset": p_offset, "vaddr": p_vaddr, "filesz": p_filesz}

    def _shdr(self, i):
        off = self.shoff + i * self.shentsize
        if self.bits == 32:
            _, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, _, _, sh_entsize = struct.unpack_from(
                self.end + "10I", self.data, off)
        else:
            _, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, _, _, sh_entsize = struct.unpack_from(
                self.end + "IIQQQQIIQQ", self.data, off)
        return {"type": sh_type, "flags": sh_flags, "addr": sh_addr, "offset": sh_offset, "size": sh_size,
                "link": sh_link, "entsize": sh_entsize}

    def rom_ranges(self):
        """File ranges of the read-only loadable segments, in program-header order."""
        return [(s["offset"], s["filesz"]) for s in self.segments
                if s["type"] == PT_LOAD and not (s["flags"] & PF_W) and s["filesz"] > 0]

    def rom_crc(self):
        crc = 0
        for off, size in self.rom_ranges():
            if off + size > len(self.data):
                raise SealError("a segment reaches past the end of the file")
            crc = zlib.crc32(self.data[off:off + size], crc)
        return crc & 0xFFFFFFFF

    def symbols(self):
        """name -> (value, section index) of every symbol of the symbol table."""
        table = next((s for s in self.sections if s["type"] == SHT_SYMTAB), None)
        if table is None:
            raise SealError("no symbol table (stripped file?)")
        strings = self.sections[table["link"]]
        fmt = self.end + ("IIIBBH" if self.bits == 32 else "IBBHQQ")
        entsize = table["entsize"] or struct.calcsize(fmt)
        result = {}
        for n in range(table["size"] // entsize):
            fields = struct.unpack_from(fmt, self.data, table["offset"] + n * entsize)
            if self.bits == 32:
                name, value, _, _, _, shndx = fields
            else:
                name, _, _, shndx, value, _ = fields
            start = strings["offset"] + name
            stop = self.data.index(b"\0", start)
            result.setdefault(self.data[start:stop].decode("latin-1"), (value, shndx))
        return result

    def word_offset(self, symbols, name):
        """File offset of a 4-byte word in writable data that has bytes in the file."""
        if name not in symbols:
            raise SealError("symbol %s not found" % name)
        value, shndx = symbols[name]
        if shndx == 0 or shndx >= len(self.sections):
            raise SealError("symbol %s is not defined in a section" % name)
        sec = self.sections[shndx]
        if sec["type"] != SHT_PROGBITS or not (sec["flags"] & SHF_WRITE):
            raise SealError("symbol %s is not in initialised writable data (put it in .data)" % name)
        off = sec["offset"] + value - sec["addr"]
        if value < sec["addr"] or value + 4 > sec["addr"] + sec["size"]:
            raise SealError("symbol %s lies outside its section" % name)
        for start, size in self.rom_ranges():
            if start <= off < start + size:
                raise SealError("symbol %s lies inside the checked read-only part" % name)
        return off

    def read_word(self, off):
        return struct.unpack_from(self.end + "I", self.data, off)[0]

    def write_word(self, off, value):
        struct.pack_into(self.end + "I", self.data, off, value)

    def build_uuid(self, sealed_offsets):
        """Four words of the build's UUID: SHA-1 of the file, sealed words as zero."""
        plain = bytearray(self.data)
        for off in sealed_offsets:
            struct.pack_into("I", plain, off, 0)
        b = bytearray(hashlib.sha1(plain).digest()[:16])
        b[6] = (b[6] & 0x0F) | 0x50
        b[8] = (b[8] & 0x3F) | 0x80
        return list(struct.unpack(">4I", bytes(b)))


def main(argv):
    ap = argparse.ArgumentParser(description="Write the ROM checksum and enable words into a linked image.")
    ap.add_argument("image")
    ap.add_argument("--rom-check", choices=("on", "off"), default="off")
    ap.add_argument("--heap-monitor", choices=("on", "off", "keep"), default="keep")
    ap.add_argument("--print", action="store_true", help="show the words and the CRC, change nothing")
    args = ap.parse_args(argv)

    path = Path(args.image)
    try:
        elf = Elf(bytearray(path.read_bytes()))
        symbols = elf.symbols()
        crc_off = elf.word_offset(symbols, CRC_SYMBOL)
        check_off = elf.word_offset(symbols, ROM_CHECK_SYMBOL)
        heap_off = elf.word_offset(symbols, HEAP_SYMBOL) if args.heap_monitor != "keep" else None
        uuid_offs = None
        if all(n in symbols for n in UUID_SYMBOLS):
            uuid_offs = [elf.word_offset(symbols, n) for n in UUID_SYMBOLS]
        crc = elf.rom_crc()
        if args.print:
            print("%s: ROM %d bytes in %d segments, CRC 0x%08X; %s = 0x%08X, %s = 0x%08X" % (
                path, sum(size for _, size in elf.rom_ranges()), len(elf.rom_ranges()), crc, CRC_SYMBOL,
                elf.read_word(crc_off), ROM_CHECK_SYMBOL, elf.read_word(check_off)))
            if uuid_offs:
                print("%s: application UUID %s" % (path, " ".join("%08X" % elf.read_word(o) for o in uuid_offs)))
            return 0
        if uuid_offs:
            sealed = [crc_off, check_off] + ([] if heap_off is None else [heap_off])
            if HEAP_SYMBOL in symbols and heap_off is None:
                sealed.append(elf.word_offset(symbols, HEAP_SYMBOL))
            for off, word in zip(uuid_offs, elf.build_uuid(sealed + uuid_offs)):
                elf.write_word(off, word)
        elf.write_word(crc_off, crc)
        rom_enable = header_word("frame/safety_words.h", "FSE_ROM_CHECK_ENABLE")
        elf.write_word(check_off, rom_enable if args.rom_check == "on" else 0)
        if heap_off is not None:
            heap_enable = header_word("frame/heap.h", "HEAP_MON_ENABLE")
            elf.write_word(heap_off, heap_enable if args.heap_monitor == "on" else 0)
        if elf.rom_crc() != crc:
            raise SealError("sealing changed the checked part")
        path.write_bytes(elf.data)
    except (SealError, OSError, struct.error, ValueError) as e:
        print("seal: %s: %s" % (path, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
