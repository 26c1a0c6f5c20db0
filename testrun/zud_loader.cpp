// The variable description as the host writes it (little-endian words) turned
// into the board's byte order once per run, in place, and its header checked.
// Every section must lie inside the file before anything is converted: a
// malformed file is refused, never read outside the buffer.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "testrun/overrun.h"
#include "testrun/runtime.h"
#include "testrun/variables.h"
#include "testrun/varmanager_internal.h"

// Both flags describe the shared buffer and not one manager: the swaps below work in place, and a
// second swap would turn the words back. Whatever puts a new file into the buffer has to see that
// both are 0 again.
int32_t zkqsx_zud_header_converted = 0;
int32_t zkqsx_zud_sections_converted = 0;

// Reverses one word in place byte by byte, so the address needs no alignment: 11 22 33 44 becomes
// 44 33 22 11.
void zkqsx_swap_four_bytes(void *p)
{
    auto *b = static_cast<uint8_t *>(p);
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
}

// Pairs byte i with byte 7 - i, so four swaps reverse all eight and a fifth would begin to undo
// them.
void zkqsx_swap_eight_bytes(void *p)
{
    auto *b = static_cast<uint8_t *>(p);
    for (int i = 0; i < 4; ++i)
        std::swap(b[i], b[7 - i]);
}

namespace {

// Descriptions run to megabytes: a background interrupt point after every
// piece of this many bytes (a multiple of 8).
constexpr uint32_t SWAP_PIECE = 0x10000u;

// Converts whole units only: with a width of 4 and a count of 10, the units at 0 and 4 are swapped
// and bytes 8 and 9 stay as they are. A count of 0 never touches the pointer, so a null section
// with size 0 may be passed.
template <uint32_t Width>
void swap_words(void *p, uint32_t count, void (*swap)(void *))
{
    auto *b = static_cast<uint8_t *>(p);
    for (uint32_t i = 0; i + Width <= count; i += Width) {
        swap(b + i);
        // The piece size is a multiple of both widths, so the sum hits it exactly: with width 8
        // the first interrupt point follows the unit at 0xFFF8.
        if ((i + Width) % SWAP_PIECE == 0)
            zkqsx_background_point();
    }
}

}  // namespace

void zkqsx_swap_section(void *p, uint32_t count) { swap_words<4>(p, count, zkqsx_swap_four_bytes); }

void zkqsx_swap_section_8byte(void *p, uint32_t count) { swap_words<8>(p, count, zkqsx_swap_eight_bytes); }

// Makes the exception type on first use and keeps it for later calls. Should it come out null,
// zud_set_error falls back to RuntimeError.
PyObject *varmgr_error()
{
    if (!zkqsx_VariableManagerError)
        zkqsx_VariableManagerError =
            zkqsx_new_error("variablemanager.VariableManagerError", nullptr, nullptr);
    return zkqsx_VariableManagerError;
}

namespace {
// Holds the latest error text; nothing in this file clears it, so it outlives PyErr_Print and a
// later successful load.
char last_refusal[512];  // the host hears it when a loaded description is refused
}  // namespace

const char *zkqsx_description_refusal() { return last_refusal; }

// Formats the text once, keeps a shortened copy for zkqsx_description_refusal and raises the full
// one as the Python error.
void zud_set_error(PyObject *type, const char *format, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The length is measured on the buffer because vsnprintf returns the untruncated length. A
    // text of 600 characters keeps 511 here, which leaves room for the terminator.
    const size_t kept = std::min(std::strlen(text), sizeof last_refusal - 1);
    std::memcpy(last_refusal, text, kept);
    last_refusal[kept] = '\0';
    PyErr_SetString(type ? type : PyExc_RuntimeError, text);
}

// Points the manager at the shared buffer without copying it. Returns 0, or -1 with a Python error
// set; the file pointers and size are already stored by then.
int zkqsx_trc_file_open(zkqsx_variablemanager *self, const char *name)
{
    self->startOfFile = static_cast<uint8_t *>(zkqsx_model_zud_file_buf);
    self->filePointer = self->startOfFile;
    // A negative size counts as 0, since the cast alone would make it a huge unsigned length and
    // defeat the bounds checks.
    self->fileSize = zkqsx_model_zud_file_size > 0 ? static_cast<uint32_t>(zkqsx_model_zud_file_size) : 0;
    self->fileName[0] = '\0';
    if (name) {
        // A name as long as the limit is refused too, because strcpy also writes the terminator.
        if (std::strlen(name) >= ZUD_FILE_NAME_SIZE) {
            zud_set_error(varmgr_error(), "The ZUD file name is limited to %i characters.", int(ZUD_FILE_NAME_SIZE));
            return -1;
        }
        std::strcpy(self->fileName, name);
    }
    return 0;
}

namespace {

// Valid only once the header words are in board order, and only for words that the caller has
// checked to lie inside the file.
uint32_t header_word(const zkqsx_variablemanager *self, int i) { return load_be32(self->startOfFile + 4 * i); }

// Always returns false, so a check can raise the error and refuse in one statement.
bool bad_layout(uint32_t where)
{
    zud_set_error(varmgr_error(), "Reading from ZUD array failed. Position index: '%i' (source line %d, TRC path=<%s>)",
                  static_cast<int>(where), 2781, "header");
    return false;
}

// A section [start, end) of the file, or a refusal.
bool section(zkqsx_variablemanager *self, uint32_t start, uint32_t end, uint8_t **ref, uint32_t *size)
{
    // The first test keeps end - start from wrapping, and together the two put the start inside
    // the file as well. Equal offsets give an empty section: 64 to 100 has 36 bytes, 64 to 64 has
    // none.
    if (start > end || end > self->fileSize) {
        return bad_layout(start);
    }
    *ref = self->startOfFile + start;
    *size = end - start;
    return true;
}

// Derives the sections from the header's offsets. Each section ends where the next one starts, so
// the chain of section() calls also enforces their order. A refusal can leave some of them set,
// and the caller clears them.
bool set_sections(zkqsx_variablemanager *self, uint32_t hsize)
{
    const uint32_t end = self->fileSize;
    if (hsize == TRC_HEADER_SIZE) {
        const bool v1001 = static_cast<uint32_t>(self->version) == 0x01000001u;
        self->nodeSize = TRC_INFO_SIZE;
        self->descriptionType = self->headerSize = self->numberOfSections = self->reserved2 = 0;
        const uint32_t node = header_word(self, v1001 ? 2 : 3), name = header_word(self, v1001 ? 3 : 4),
                       note = header_word(self, v1001 ? 4 : 5);
        if (!v1001) {
            const uint32_t sp = header_word(self, 2);
            if (sp < TRC_HEADER_SIZE)
                return bad_layout(sp);
            if (!section(self, sp, node, &self->samplingPeriods, &self->samplingPeriodsSize))
                return false;
        } else if (node < TRC_HEADER_SIZE) {
            return bad_layout(node);
        }
        return section(self, node, name, &self->nodeSection, &self->nodeSectionSize) &&
               section(self, name, note, &self->nameArray, &self->nameArraySize) &&
               section(self, note, end, &self->noteArray, &self->noteArraySize);
    }
    // Must come before the reads below, which go up to word 11, or word 15 with the longest
    // header.
    if (end < hsize)
        return bad_layout(end);
    self->nodeSize = header_word(self, 2);
    self->descriptionType = header_word(self, 3);
    self->headerSize = header_word(self, 4);
    self->numberOfSections = header_word(self, 5);
    self->reserved2 = header_word(self, 6);
    const uint32_t sp = header_word(self, 7), node = header_word(self, 8), name = header_word(self, 9),
                   note = header_word(self, 10), conv = header_word(self, 11);
    // Without a type section the conversion array runs to the end of the file.
    const uint32_t type = hsize == TRC_HEADER_SIZE_RLS2015B ? header_word(self, 12) : end;
    // A node record holds at least the words the reader takes from it.
    const uint32_t least = hsize == TRC_HEADER_SIZE_RLS2015B ? 12 : 24;
    // The position 8 in the refusal is the byte offset of word 2, which holds the node size.
    if (self->nodeSize < least || self->nodeSize > 4096 || self->nodeSize % 4 != 0)
        return bad_layout(8);
    if (sp < hsize)
        return bad_layout(sp);
    if (!section(self, sp, node, &self->samplingPeriods, &self->samplingPeriodsSize) ||
        !section(self, node, name, &self->nodeSection, &self->nodeSectionSize) ||
        !section(self, name, note, &self->nameArray, &self->nameArraySize) ||
        !section(self, note, conv, &self->noteArray, &self->noteArraySize) ||
        !section(self, conv, type, &self->conversionArray, &self->conversionArraySize))
        return false;
    if (hsize == TRC_HEADER_SIZE_RLS2015B) {
        // The sums are 64 bits wide so that they can't wrap: 0x100 + 0xFFFFFF80 is 0x100000080 and
        // is refused, while 32 bits would give 0x80 and pass.
        const uint64_t tsize = header_word(self, 13), sd = header_word(self, 14), sdsize = header_word(self, 15);
        if (type + tsize > end)
            return bad_layout(type);
        // The structure definitions may leave a gap after the type section but may not overlap it.
        if (sd < type + tsize || sd + sdsize > end)
            return bad_layout(static_cast<uint32_t>(sd));
        // The results can be ignored, as the two checks above already prove both ranges.
        section(self, type, static_cast<uint32_t>(type + tsize), &self->typeSection, &self->typeSectionSize);
        section(self, static_cast<uint32_t>(sd), static_cast<uint32_t>(sd + sdsize), &self->structDefs,
                &self->ByteSizeOfStructureDefinitions);
    }
    return true;
}

void clear_sections(zkqsx_variablemanager *self)
{
    self->samplingPeriods = self->nodeSection = self->nameArray = self->noteArray = nullptr;
    self->conversionArray = self->typeSection = self->structDefs = nullptr;
    self->samplingPeriodsSize = self->nodeSectionSize = self->nameArraySize = self->noteArraySize = 0;
    self->conversionArraySize = self->typeSectionSize = self->ByteSizeOfStructureDefinitions = 0;
}

}  // namespace

// Returns 1 with the sections set and in board order, or 0. Every refusal sets a Python error
// except a missing buffer, which fails without one.
int zkqsx_trc_header_read(zkqsx_variablemanager *self)
{
    if (!self->startOfFile)
        return 0;
    if (self->fileSize < TRC_HEADER_SIZE) {
        zud_set_error(varmgr_error(), "TRC file is invalid. (%x, %x)", 0u, unsigned(MAGIC_NUMBER));
        return 0;
    }
    if (!zkqsx_zud_header_converted) {
        // The version is itself one of these words, so this part is converted first and then tells
        // how much more header there is: bytes 24 to 47, then 48 to 63.
        zkqsx_swap_section(self->startOfFile, TRC_HEADER_SIZE);
        const uint32_t v = header_word(self, 1);
        if (v >= 0x02000004u)
            zkqsx_swap_section(self->startOfFile + 24, std::min<uint32_t>(24, self->fileSize - 24));
        if (v >= 0x03000000u && self->fileSize > 48)
            zkqsx_swap_section(self->startOfFile + 48, std::min<uint32_t>(16, self->fileSize - 48));
        // Set before the magic number is checked, because a refused file has been swapped as well
        // and must not be swapped back by the next attempt.
        zkqsx_zud_header_converted = 1;
    }
    self->magicNumber = header_word(self, 0);
    self->version = static_cast<int32_t>(header_word(self, 1));
    if (self->magicNumber != MAGIC_NUMBER) {
        zud_set_error(varmgr_error(), "TRC file is invalid. (%x, %x)", self->magicNumber, unsigned(MAGIC_NUMBER));
        return 0;
    }
    const uint32_t ver = static_cast<uint32_t>(self->version);
    const unsigned a = ver >> 24, b = (ver >> 16) & 0xFF, c = (ver >> 8) & 0xFF, d = ver & 0xFF;
    const uint32_t family = ver & 0xFFFFFF00u;
    uint32_t hsize;
    if (family > 0x04000001u) {
        zud_set_error(varmgr_error(),
                      "Error. ZUD file version must be %u.%u.%u.%u or older. (This ZUD file has version: "
                      "%u.%u.%u.%u).",
                      4u, 0u, 0u, 1u, a, b, c, d);
        return 0;
    }
    if (family == 0x04000000u || family == 0x03030100u || family == 0x03000000u)
        hsize = TRC_HEADER_SIZE_RLS2015B;
    else if (ver == 0x02000004u)
        hsize = TRC_HEADER_SIZE_RLS2014B;
    else if (ver == 0x01020002u || ver == 0x01000001u)
        hsize = TRC_HEADER_SIZE;
    else {
        zud_set_error(varmgr_error(), "Error. ZUD file version is unsupported. (This ZUD file has version: %u.%u.%u.%u).",
                      a, b, c, d);
        return 0;
    }
    clear_sections(self);
    if (!set_sections(self, hsize)) {
        clear_sections(self);
        return 0;
    }
    if (!zkqsx_zud_sections_converted) {
        // Reached only after every section has passed its bounds check. Sections that a version
        // lacks are null with size 0, which the swap skips. The name array isn't swapped and keeps
        // its byte order.
        zkqsx_swap_section(self->samplingPeriods, self->samplingPeriodsSize);
        zkqsx_swap_section(self->nodeSection, self->nodeSectionSize);
        zkqsx_swap_section(self->noteArray, self->noteArraySize);
        if (ver >= 0x02000004u)
            zkqsx_swap_section_8byte(self->conversionArray, self->conversionArraySize);
        if (ver >= 0x03000000u) {
            zkqsx_swap_section(self->typeSection, self->typeSectionSize);
            zkqsx_swap_section(self->structDefs, self->ByteSizeOfStructureDefinitions);
        }
        zkqsx_zud_sections_converted = 1;
    }
    self->filePointer = self->nodeSection;
    return 1;
}

// Returns 1 on success and 0 on failure, unlike zkqsx_trc_file_open, whose success is 0. Errors
// are printed here, which clears the Python error indicator; the text stays in
// zkqsx_description_refusal.
int zkqsx_variablemanager_loadZUD(zkqsx_variablemanager *self, const char *name)
{
    if (zkqsx_trc_file_open(self, name) != 0) {
        PyErr_Print();
        return 0;
    }
    if (!zkqsx_trc_header_read(self)) {
        // A missing buffer fails without an error set, and PyErr_Print must not be called then.
        if (PyErr_Occurred())
            PyErr_Print();
        return 0;
    }
    return 1;
}

int zkqsx_variablemanager_init(zkqsx_variablemanager *self, const char *name)
{
    return zkqsx_variablemanager_loadZUD(self, name);
}

// Forgets the file but neither frees the buffer nor resets the conversion flags, so loading the
// same buffer again finds its words already in board order.
int zkqsx_variablemanager_unloadZUD(zkqsx_variablemanager *self)
{
    self->filePointer = nullptr;
    self->fileName[0] = '\0';
    self->startOfFile = nullptr;
    self->fileSize = self->magicNumber = self->nodeSize = 0;
    self->version = 0;
    clear_sections(self);
    return 0;
}

// Only the file start is dropped, which makes a later header read return 0; the section pointers
// keep their values.
PyObject *zkqsx_trc_file_close(zkqsx_variablemanager *self)
{
    self->startOfFile = nullptr;
    Py_RETURN_NONE;
}
