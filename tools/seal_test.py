#!/usr/bin/env python3
"""Tests of seal.py on small hand-made ELF files of both classes and byte orders."""

import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

SEAL = Path(__file__).resolve().parent / "seal.py"
NAMES = ["zk7310_app_rom_crc_value", "zk7310_app_rom_check_on_off", "zk7310_app_heap_mon_on_off"]


def make_elf(bits, end, symbols_in_text=False):
    """An executable with one read-only segment (headers and .text) and one
    writable segment (.data with the three words), plus a symbol table."""
    ehsize, phentsize, shentsize = (52, 32, 40) if bits == 32 else (64, 56, 64)
    text = bytes(range(256)) * 3
    data = struct.pack(end + "4I", 0, 0, 0, 0x11111111)
    strtab = b"\0" + b"\0".join(n.encode() for n in NAMES) + b"\0"
    base = 0x10000000
    text_off = ehsize + 2 * phentsize
    data_off = (text_off + len(text) + 15) & ~15
    sym_off = data_off + len(data)
    symsize = 16 if bits == 32 else 24
    str_off = sym_off + symsize * 4
    sh_off = (str_off + len(strtab) + 7) & ~7

    def sym(name_off, value, shndx):
        if bits == 32:
            return struct.pack(end + "IIIBBH", name_off, value, 4, 0x11, 0, shndx)
        return struct.pack(end + "IBBHQQ", name_off, 0x11, 0, shndx, value, 4)

    syms = sym(0, 0, 0)
    name_off = 1
    for i, n in enumerate(NAMES):
        shndx, value = (1, base + text_off + 4 * i) if symbols_in_text else (2, base + data_off + 4 * i)
        syms += sym(name_off, value, shndx)
        name_off += len(n) + 1

    def phdr(p_type, flags, off, vaddr, size):
        if bits == 32:
            return struct.pack(end + "8I", p_type, off, vaddr, vaddr, size, size, flags, 0x1000)
        return struct.pack(end + "IIQQQQQQ", p_type, flags, off, vaddr, vaddr, size, size, 0x1000)

    def shdr(sh_type, flags, addr, off, size, link=0, entsize=0):
        if bits == 32:
            return struct.pack(end + "10I", 0, sh_type, flags, addr, off, size, link, 0, 4, entsize)
        return struct.pack(end + "IIQQQQIIQQ", 0, sh_type, flags, addr, off, size, link, 0, 8, entsize)

    ident = b"\x7fELF" + bytes([1 if bits == 32 else 2, 1 if end == "<" else 2, 1]) + bytes(9)
    fmt = end + ("HHIIIIIHHHHHH" if bits == 32 else "HHIQQQIHHHHHH")
    header = ident + struct.pack(fmt, 2, 20 if bits == 32 else 62, 1, base + text_off, ehsize, sh_off, 0, ehsize,
                                 phentsize, 2, shentsize, 5, 0)
    phdrs = phdr(1, 5, 0, base, text_off + len(text)) + phdr(1, 6, data_off, base + data_off, len(data))
    shdrs = (bytes(shentsize) + shdr(1, 6, base + text_off, text_off, len(text))
             + shdr(1, 3, base + data_off, data_off, len(data)) + shdr(2, 0, 0, sym_off, len(syms), 4, symsize)
             + shdr(3, 0, 0, str_off, len(strtab)))
    image = bytearray(sh_off + len(shdrs))
    for off, blob in ((0, header), (ehsize, phdrs), (text_off, text), (data_off, data), (sym_off, syms),
                      (str_off, strtab), (sh_off, shdrs)):
        image[off:off + len(blob)] = blob
    return image, data_off, zlib.crc32(bytes(image[:text_off + len(text)]))


class SealTest(unittest.TestCase):
    def seal(self, image, *args):
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "image"
            path.write_bytes(image)
            done = subprocess.run([sys.executable, str(SEAL), str(path), *args], capture_output=True, text=True)
            return done.returncode, path.read_bytes(), done.stderr

    def test_both_classes_and_byte_orders(self):
        for bits in (32, 64):
            for end in ("<", ">"):
                with self.subTest(bits=bits, end=end):
                    image, data_off, crc = make_elf(bits, end)
                    rc, out, err = self.seal(image, "--rom-check", "on", "--heap-monitor", "on")
                    self.assertEqual(rc, 0, err)
                    crc_word, check, heap, after = struct.unpack_from(end + "4I", out, data_off)
                    self.assertEqual(crc_word, crc)
                    self.assertEqual(check, 0x524F4D43)  # FSE_ROM_CHECK_ENABLE
                    self.assertEqual(heap, 0x48504D4E)   # HEAP_MON_ENABLE
                    self.assertEqual(after, 0x11111111)  # nothing else touched
                    self.assertEqual(out[:data_off], bytes(image[:data_off]))

    def test_defaults_leave_the_heap_word_and_switch_the_check_off(self):
        image, data_off, crc = make_elf(32, ">")
        struct.pack_into(">I", image, data_off + 8, 0xABCDEF01)
        rc, out, err = self.seal(image)
        self.assertEqual(rc, 0, err)
        self.assertEqual(struct.unpack_from(">3I", out, data_off), (crc, 0, 0xABCDEF01))

    def test_words_inside_the_checked_part_are_refused(self):
        image, _, _ = make_elf(64, "<", symbols_in_text=True)
        rc, out, err = self.seal(image)
        self.assertNotEqual(rc, 0)
        self.assertIn("writable data", err)
        self.assertEqual(out, bytes(image))

    def test_not_an_elf_file(self):
        rc, _, err = self.seal(b"#!/bin/sh\n")
        self.assertNotEqual(rc, 0)
        self.assertIn("not an ELF file", err)


if __name__ == "__main__":
    unittest.main()
