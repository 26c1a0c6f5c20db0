// Variable paths over a loaded description: component by component, a binary
// search over the sorted members of each group, then array element offsets or
// a walk through structure definitions. Every word is read through a checked
// view of its section; element offsets are computed in 64 bits.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testrun/varmanager_internal.h"

namespace {

// Resolves a path to a variable's type, address, offset, flags and conversion, or lists the
// members of a group. zkqsx_get_variable_info_internal splits the path into components and narrows
// a byte range of sorted nodes for each, descending into the matching group until the last
// component. read_current_node decodes the node at the manager's filePointer into a node_view,
// hiding two file layouts, and resolves structure members on the spot through do_struct_lookup and
// resolve_struct_reference. The filePointer is the shared cursor, so two lookups on one manager
// must not overlap. Failures leave a Python exception set and travel up as false, null or a
// negative number.
constexpr const char *NOT_FOUND_TEXT =
    "No information for variable '%s' found.\nAlready found part of the name: '%s', not found: '%s'.\n"
    "Possible reasons:\n   - There is a mistake in the variable name. \n   - The path name could be the name of a "
    "group and not of an element. \n   - The A2L variable type is unsupported (vector, unsupported computation "
    "method/scaling, etc.).";

uint32_t word_at(const uint8_t *p) { return load_be32(p); }

// Both sides are compared in 64 bits, so an offset of 0xFFFFFFFF plus a length of 16 cannot wrap
// round and pass. A section that is not present fails for every offset.
bool in_section(const uint8_t *sec, uint32_t size, uint64_t off, uint64_t len)
{
    return sec && off + len <= size;
}

// The line argument is a literal chosen by the caller for the message text, not the position of
// the call in this source.
void read_failed(uint64_t where, int line, const char *path)
{
    zud_set_error(varmgr_error(), "Reading from ZUD array failed. Position index: '%i' (source line %d, TRC path=<%s>)",
                  static_cast<int>(where), line, path && *path ? path : "empty");
}

// A NUL-terminated name inside the name array, or null.
const char *name_at(const zkqsx_variablemanager *self, uint32_t off)
{
    if (!self->nameArray || off >= self->nameArraySize)
        return nullptr;
    // The terminator must lie inside the array; callers then use strlen and string comparison on
    // the result without a further bound.
    const void *nul = std::memchr(self->nameArray + off, 0, self->nameArraySize - off);
    return nul ? reinterpret_cast<const char *>(self->nameArray + off) : nullptr;
}

// One decoded node, whichever layout it came from. The defaults carry meaning: conv 0xFFFFFFFF
// says there is no usable linear conversion, and bits -1 says that no bit count is given.
// structref is set only when a structure member has already been resolved completely, so code,
// address and offset are then final.
struct node_view {
    const char *name = "";
    uint32_t count = 0, first = 0;  // first: member offset from the start of the file
    bool group = false, array = false, structref = false;
    uint32_t code = 0, address = 0, offset = 0, flags = 0, conv = 0xFFFFFFFFu, note = 0;
    int32_t bits = -1;
};

// The major version sits in the top byte. The cast keeps a version with the top bit set from
// comparing as negative.
bool v3(const zkqsx_variablemanager *self) { return static_cast<uint32_t>(self->version) >= 0x03000000u; }

// Note-array entry k: six words, or null with the reading error.
const uint8_t *note_entry(const zkqsx_variablemanager *self, uint32_t k, const char *path)
{
    // The index counts words, not entries: k = 3 starts at byte 12, and the 24 bytes from there
    // must lie in the section.
    const uint64_t off = 4ull * k;
    if (!in_section(self->noteArray, self->noteArraySize, off, 24)) {
        read_failed(off, 2414, path);
        return nullptr;
    }
    return self->noteArray + off;
}

}  // namespace

// One-based position of the highest set bit: 1 gives 1, 0xFF gives 8, 0x80000000 gives 32. Zero is
// handled apart because __builtin_clz is undefined for it.
int get_msb_no(uint32_t word) { return word ? 32 - __builtin_clz(word) : 0; }

int zkqsx_variablemanager_getVariableSize(uint32_t code)
{
    // Indexed by type code; an even code and the odd one after it have the same size, and 0 marks
    // a code without support. A result of 0 comes with an exception set.
    static constexpr int sizes[] = {4, 4, 4, 4, 8, 8, 4, 4, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 4, 4};
    if (code > 25) {
        zud_set_error(varmgr_error(), "The data type of the first attribute 'Value' is unknown.");
        return 0;
    }
    // The range test must stay in front of the table access, as the table ends at code 19 while
    // codes up to 25 are known.
    if (code >= 20 || sizes[code] == 0) {
        zud_set_error(varmgr_error(), "The data type of the first attribute 'Value' is not supported.");
        return 0;
    }
    return sizes[code];
}

int zkqsx_variablemanager_getNonPtrType(uint32_t code)
{
    // Codes 0 to 3 fold to 0; above that, clearing the low bit turns the odd code of a pair into
    // the even one, so 9 gives 8. Codes without a size give -1.
    if (code <= 3)
        return 0;
    if (code == 12 || code == 13 || code > 19)
        return -1;
    return static_cast<int>(code & ~1u);
}

namespace {

// Element offset of (i, j) in an array of element size `size` with note entry
// `note`; one-based indices unless `zero_based`. -1 with an error.
int64_t element_offset(const zkqsx_variablemanager *self, const char *path, int64_t i, int64_t j, int64_t size,
                       uint32_t note, uint32_t flags, bool zero_based)
{
    const uint8_t *e = note_entry(self, note, path);
    if (!e)
        return -1;
    // M1 and M2 are the highest zero-based indices, so the array has M1 + 1 by M2 + 1 elements.
    // They are read as signed so that a word with the top bit set shows up as negative and is
    // refused below.
    const int64_t D = static_cast<int32_t>(word_at(e)), M1 = static_cast<int32_t>(word_at(e + 12)),
                  M2 = static_cast<int32_t>(word_at(e + 20));
    const int64_t low = zero_based ? 0 : 1;
    auto wrong = [&](int line) {
        zud_set_error(varmgr_error(), "Error. The variable '%s' has wrong dimensions (line %d).", path, line);
        return -1;
    };
    if (i < low || j < low)
        return wrong(562);
    if (M1 < 0 || M2 < 0)
        return wrong(569);
    // In one-based form a dimension of length one accepts whatever index was given. array_indices
    // relies on this, since it stores a single index in both places: with M1 = 0 and M2 = 9, the
    // pair (5, 5) becomes (1, 5), the fifth element.
    if (!zero_based) {
        if (M1 == 0)
            i = 1;
        if (M2 == 0)
            j = 1;
    }
    // The first element lies at offset 0 in either storage order, so it is answered before the
    // check on D.
    if (i == low && j == low)
        return 0;
    if (D > 5) {
        zud_set_error(varmgr_error(), "Only two dimensions supported. %s", path);
        return -1;
    }
    if (i - low > M1 || j - low > M2)
        return wrong(608);
    // Example with 8-byte elements, M1 = 2, M2 = 3 and one-based indices (2, 3): by rows the
    // offset is 8 * (1 * 4 + 2) = 48, by columns 8 * (2 * 3 + 1) = 56.
    const int64_t off = (flags & ZUD_FLAG_COLUMN_MAJOR) ? size * ((j - low) * (M1 + 1) + (i - low))
                                                        : size * ((i - low) * (M2 + 1) + (j - low));
    if (off > 0x7FFFFFFF)
        return wrong(608);
    return off;
}

// Decimal index groups "[i]" or "[i][j]" (zero-based syntax) or "[i,j]"
// (plain) closing `text[0, len)`; their count, with the index text's start.
int array_indices(const char *text, size_t len, bool zero_based, size_t *start, int64_t idx[2])
{
    if (len < 3 || text[len - 1] != ']')
        return 0;
    auto number = [](const char *p, const char *end, int64_t *v) {
        // At most nine digits are accepted, which keeps the value below 1,000,000,000. Signs,
        // blanks and empty text are refused.
        if (p == end || end - p > 9)
            return false;
        int64_t n = 0;
        for (; p < end; ++p) {
            if (*p < '0' || *p > '9')
                return false;
            n = n * 10 + (*p - '0');
        }
        *v = n;
        return true;
    };
    // Searches backwards for the bracket that opens the last group; earlier brackets may belong to
    // the name.
    size_t open = len - 1;
    while (open > 0 && text[open] != '[')
        --open;
    if (text[open] != '[')
        return 0;
    // The plain form needs both numbers and takes them as they stand: "Tab[2,3]" gives {2, 3}. A
    // plain "Tab[2]" counts as no index, so its brackets stay part of the name that is searched.
    if (!zero_based) {
        const char *comma = static_cast<const char *>(std::memchr(text + open, ',', len - open));
        if (!comma || !number(text + open + 1, comma, &idx[0]) || !number(comma + 1, text + len - 1, &idx[1]))
            return 0;
        *start = open;
        return 2;
    }
    int64_t last;
    if (!number(text + open + 1, text + len - 1, &last))
        return 0;
    // A preceding group needs at least three characters. If it is not a number, it stays in the
    // name and only the last group counts as an index.
    if (open > 2 && text[open - 1] == ']') {
        size_t open2 = open - 1;
        while (open2 > 0 && text[open2] != '[')
            --open2;
        int64_t first;
        if (text[open2] == '[' && number(text + open2 + 1, text + open - 1, &first)) {
            // Zero-based text is turned into the one-based indices that the lookup passes to
            // element_offset: "Tab[1][2]" gives {2, 3}.
            idx[0] = first + 1;
            idx[1] = last + 1;
            *start = open2;
            return 2;
        }
    }
    // The array's one real dimension is not known yet, so the index goes into both places and
    // element_offset resets the one whose dimension has length one.
    idx[0] = idx[1] = last + 1;
    *start = open;
    return 1;
}

// Up to two 0-based index groups after a name fragment: their count; *name_len
// is where the name ends.
int fragment_indices(const std::string &frag, size_t *name_len, int64_t idx[2])
{
    // Unlike array_indices, the values stay zero-based and malformed text gives -1. The name
    // length is stored before the groups are checked, so it is set on failure too.
    size_t p = frag.find('[');
    *name_len = p == std::string::npos ? frag.size() : p;
    int n = 0;
    while (p != std::string::npos && p < frag.size() && frag[p] == '[' && n < 2) {
        size_t close = frag.find(']', p);
        // Refuses a missing bracket, an empty "[]" and more than nine digits.
        if (close == std::string::npos || close == p + 1 || close - p > 10)
            return -1;
        int64_t v = 0;
        for (size_t k = p + 1; k < close; ++k) {
            if (frag[k] < '0' || frag[k] > '9')
                return -1;
            v = v * 10 + (frag[k] - '0');
        }
        idx[n++] = v;
        p = close + 1;
        if (p == frag.size())
            return n;
    }
    // Text left after the last accepted group makes the fragment malformed, so both "a[1]x" and
    // "a[1][2][3]" give -1.
    return p == std::string::npos ? n : (p == frag.size() ? n : -1);
}

bool assertion(const char *what, int line)
{
    // Raises a Python exception instead of stopping the process; the false result lets callers
    // return it directly.
    zud_set_error(varmgr_error(), "Assertion '%s' failed at line %d", what, line);
    return false;
}

// A structure definition of `count` members inside the section, or false.
bool struct_def(const zkqsx_variablemanager *self, uint64_t off, const uint8_t **def)
{
    // The 12-byte head is checked before its count word is read, then the whole definition with 20
    // bytes per member. The count is held in 64 bits, so a huge value cannot wrap the product into
    // a small length.
    if (!in_section(self->structDefs, self->ByteSizeOfStructureDefinitions, off, 12))
        return false;
    const uint64_t count = word_at(self->structDefs + off + 8);
    if (!in_section(self->structDefs, self->ByteSizeOfStructureDefinitions, off, 12 + 20 * count))
        return false;
    *def = self->structDefs + off;
    return true;
}

// The structure member path `member` from the entry's structure to a base type.
bool resolve_struct_reference(const zkqsx_variablemanager *self, const uint8_t *entry, const std::string &member,
                              node_view *out)
{
    const uint32_t sdo = word_at(entry);
    const uint8_t *def;
    if (sdo >= self->ByteSizeOfStructureDefinitions || !struct_def(self, sdo, &def))
        return assertion("structref_node->StructDefOffset < self->ByteSizeOfStructureDefinitions", 1385);
    const char *sname = name_at(self, word_at(def));
    if (!sname)
        return assertion("ReferencedStructureName < (self->startOfFile + self->fileSize)", 1403);
    if (member.size() >= 512)
        return assertion("strlen(RefElemName) < sizeof(RefElemBuffer)", 1412);
    // Collects the byte distance from the start of the structure. For "[2].pos.x" with a structure
    // size of 16, pos at 8 and x at 4, the sum is 2 * 16 + 8 + 4 = 44.
    int64_t e = 0;
    std::string text = member;
    // A leading index selects one structure out of an array of them and steps by the size in the
    // definition. It must be a single index followed by a dot, as a member name has to come next.
    if (!text.empty() && text[0] == '[') {
        size_t dot = text.find('.');
        std::string head = text.substr(0, dot);
        size_t nl;
        int64_t idx[2];
        int n = fragment_indices(head, &nl, idx);
        if (n == 2) {
            zud_set_error(varmgr_error(),
                          "Two dimensional array at the beginning of a 'refelem' directive (in this case '%s') are "
                          "not supported",
                          member.c_str());
            return false;
        }
        if (n != 1 || dot == std::string::npos || head.back() != ']')
            return assertion("']' == RefElemCopy[-1]", 1443);
        e += idx[0] * static_cast<int64_t>(word_at(def + 4));
        text = text.substr(dot + 1);
    }
    std::vector<std::string> frags;
    // Empty pieces are dropped, which lets a member path begin with the dot taken over from the
    // variable path: ".pos.x" yields pos and x.
    for (size_t p = 0; p <= text.size();) {
        size_t q = text.find('.', p);
        if (q == std::string::npos)
            q = text.size();
        if (q > p)
            frags.push_back(text.substr(p, q - p));
        p = q + 1;
    }
    if (frags.empty())
        return assertion("NULL != CurrentRefElemFragment", 1460);
    // After the loop these values describe the last fragment, which decides whether the path ended
    // on a single value of a base type.
    uint32_t code = 0, note = 0xFFFFFFFFu;
    bool nested = false, indexed = false;
    for (size_t f = 0; f < frags.size(); ++f) {
        size_t nl;
        int64_t idx[2] = {0, 0};
        int n = fragment_indices(frags[f], &nl, idx);
        // A malformed index is no error here: the whole fragment, brackets included, is then
        // looked up as a member name.
        if (n < 0)
            n = 0, nl = frags[f].size();
        const std::string name = frags[f].substr(0, nl);
        const uint32_t count = word_at(def + 8);
        const uint8_t *m = nullptr;
        // Members are searched in stored order, and the first with an equal name is taken. A
        // member whose name cannot be read is passed over.
        for (uint32_t k = 0; k < count; ++k) {
            const char *mn = name_at(self, word_at(def + 12 + 20 * k));
            if (mn && name == mn) {
                m = def + 12 + 20 * k;
                break;
            }
        }
        if (!m) {
            zud_set_error(varmgr_error(), "Unable to find element '%s' in structure '%s'", name.c_str(), sname);
            return false;
        }
        e += word_at(m + 16);
        const uint32_t edt = word_at(m + 8), mflags = word_at(m + 12);
        note = word_at(m + 4);
        int64_t size;
        // The top bit marks a nested structure, and the other 31 bits are the offset of its
        // definition. def and sname then move to that definition, so the next fragment is searched
        // there; the member's own words have to be read before that.
        nested = (edt & 0x80000000u) != 0;
        if (nested) {
            const uint32_t next = edt & 0x7FFFFFFFu;
            if (next > self->ByteSizeOfStructureDefinitions || !struct_def(self, next, &def))
                return assertion("NextStructDefOffset <= self->ByteSizeOfStructureDefinitions", 1508);
            sname = name_at(self, word_at(def));
            if (!sname)
                return assertion("ReferencedStructureName < (self->startOfFile + self->fileSize)", 1513);
            size = word_at(def + 4);
        } else {
            code = edt;
            // The size matters only for stepping through an array. Without an index 1 stands in,
            // so a type without a known size raises no error at this point.
            size = n ? zkqsx_variablemanager_getVariableSize(code) : 1;
            if (size == 0)
                return false;
        }
        indexed = n > 0;
        if (n > 0) {
            // A member without a note entry has no dimensions, so an index on it is refused.
            if (note == 0xFFFFFFFFu) {
                zud_set_error(varmgr_error(), "Error. The variable '%s' has wrong dimensions (line %d).",
                              member.c_str(), 608);
                return false;
            }
            int64_t off;
            if (n == 1) {
                // A single index runs along the member's one dimension.
                const uint8_t *ne = note_entry(self, note & 0x7FFFFFFFu, member.c_str());
                if (!ne)
                    return false;
                const int64_t M1 = static_cast<int32_t>(word_at(ne + 12)), M2 = static_cast<int32_t>(word_at(ne + 20));
                // The single index counts through the elements of both dimensions together: with
                // M1 = 0 and M2 = 4 the largest accepted index is 4, with M1 = 1 and M2 = 2 it is
                // 5.
                if (idx[0] > (M1 + 1) * (M2 + 1) - 1) {
                    zud_set_error(varmgr_error(), "Error. The variable '%s' has wrong dimensions (line %d).",
                                  member.c_str(), 608);
                    return false;
                }
                off = idx[0] * size;
            } else {
                // fragment_indices delivers zero-based values, hence the last argument. The
                // member's own flags, not those of the entry, choose the storage order.
                off = element_offset(self, member.c_str(), idx[0], idx[1], size, note & 0x7FFFFFFFu, mflags, true);
                if (off < 0)
                    return false;
            }
            e += off;
        }
    }
    if (nested) {
        zud_set_error(varmgr_error(),
                      "Cannot create variable of type '%s' from TRC path '%s'. You must specify structure subelement "
                      "that has a base data type.",
                      sname, member.c_str());
        return false;
    }
    // An array as the last member needs an index, because a variable made here stands for one
    // value.
    if (note != 0xFFFFFFFFu && !indexed) {
        zud_set_error(varmgr_error(),
                      "Cannot create variable from the TRC path '%s', because it is an array. You must specify an "
                      "array index via [] .",
                      member.c_str());
        return false;
    }
    if (e < 0 || e > 0x7FFFFFFF) {
        zud_set_error(varmgr_error(), "Error. The variable '%s' has wrong dimensions (line %d).", member.c_str(), 608);
        return false;
    }
    const uint32_t flags = word_at(entry + 12);
    // For a pointer to a structure the distance goes into the offset, and the type becomes the odd
    // code of its pair; a type that is already odd cannot be raised again. With address 0x1000,
    // offset 0 and a distance of 44, a pointer gives address 0x1000 and offset 44, while a direct
    // structure gives address 0x102C and offset 0.
    if (flags & ZUD_FLAG_STRUCT_POINTER) {
        if (code & 1)
            return assertion("(CurrentElement->ElementDataType&0x1) == 0", 1570);
        out->code = code + 1;
        out->address = word_at(entry + 4);
        out->offset = word_at(entry + 8) + static_cast<uint32_t>(e);
    } else {
        out->code = code;
        out->address = word_at(entry + 4) + static_cast<uint32_t>(e);
        out->offset = word_at(entry + 8);
    }
    out->flags = flags;
    // The conversion comes from the variable's entry, not from the structure member.
    out->conv = word_at(entry + 20);
    out->structref = true;
    return true;
}

bool do_struct_lookup(const zkqsx_variablemanager *self, const uint8_t *entry, const char *comp, size_t name_len,
                      node_view *out)
{
    // The entry may name a member path of its own; 0xFFFFFFFF says that it has none, and the
    // member path is then taken from the variable path.
    const uint32_t ref = word_at(entry + 24);
    const char *directive = nullptr;
    if (ref != 0xFFFFFFFFu) {
        directive = name_at(self, ref);
        if (!directive) {
            zud_set_error(varmgr_error(),
                          "ZKQSX VariableManager: structref_node->ReffieldOffset(=%d) too large while resolving <%s>",
                          static_cast<int>(ref), comp);
            return false;
        }
    }
    std::string member;
    const char *rest = comp + name_len;
    if (directive && *directive) {
        member = directive;
        int64_t idx[2];
        size_t nl;
        std::string first(rest, std::strcspn(rest, "."));
        const int have = fragment_indices(first, &nl, idx);
        // Indices already written at the end of the stored path count first, and only those beyond
        // them are added from the variable path. A stored "pos.vec" with "Sig[1][2]" gives
        // "pos.vec[1][2]"; a stored "pos.vec[1]" gets only "[2]" added. Malformed indices add
        // nothing.
        const std::string last = member.substr(member.rfind('.') == std::string::npos ? 0 : member.rfind('.') + 1);
        int64_t didx[2];
        size_t dnl;
        const int own = std::max(0, fragment_indices(last, &dnl, didx));
        for (int k = own; k < have; ++k)
            member += "[" + std::to_string(idx[k]) + "]";
    } else {
        // Starts at the first dot or bracket of the component, so "Sig[2].pos.x" hands on
        // "[2].pos.x" with the leading index included.
        const char *p = std::strpbrk(comp, ".[");
        if (!p) {
            zud_set_error(varmgr_error(),
                          "unable to resolve structure reference because of missing '.' notation in RestFragment=<%s>",
                          comp);
            return false;
        }
        member = p;
    }
    return resolve_struct_reference(self, entry, member, out);
}

// Reads the node at the file pointer and advances it. `comp` is the
// component's whole text (null when none), `last` whether it is the last one.
bool read_current_node(zkqsx_variablemanager *self, const char *comp, bool last, node_view *v)
{
    *v = node_view{};
    const uint8_t *node = self->filePointer;
    // The cursor is set by the callers from offsets in the file, so the whole node has to lie in
    // the node section before its first word is read.
    if (!self->nodeSection || node < self->nodeSection ||
        !in_section(self->nodeSection, self->nodeSectionSize, static_cast<uint64_t>(node - self->nodeSection),
                    self->nodeSize)) {
        read_failed(static_cast<uint64_t>(node - self->startOfFile), 1818, comp);
        return false;
    }
    // Advances before decoding, so that repeated calls walk through neighbouring nodes. The search
    // and the listing both depend on it.
    self->filePointer += self->nodeSize;
    const uint32_t name_off = word_at(node);
    const char *name = name_at(self, name_off);
    if (!name) {
        read_failed(name_off, comp ? 1818 : 1820, comp);
        return false;
    }
    v->name = name;
    const uint32_t w1 = word_at(node + 4);
    // Before version 3 the node holds everything itself. A word of 0x05800003 splits into kind 5,
    // the array bit and the low value 3; the type code is kind - 1 = 4. For a group the low value
    // is the member count, for an array the note index, and the third word is the first member or
    // the address accordingly.
    if (!v3(self)) {
        const uint32_t kind = w1 >> 24;
        v->array = ((w1 >> 23) & FLAG_MASK) != 0;
        v->count = w1 & GROUP_LENGTH_MASK;
        v->group = kind == 0;
        v->first = word_at(node + 8);
        v->address = v->first;
        v->offset = word_at(node + 12);
        v->flags = word_at(node + 16);
        v->conv = self->nodeSize >= 24 ? word_at(node + 20) : 0xFFFFFFFFu;
        v->note = v->array ? v->count : 0;
        v->code = kind ? kind - 1 : 0;
        if (!v->group && v->code > 25) {
            zud_set_error(varmgr_error(),
                          "ZKQSX VariableManager: invalid TRC DataType (0x%x) in type section at ZUD file offset 0x%x "
                          "at line %d in %s().",
                          v->code, static_cast<unsigned>(node - self->startOfFile), 1941, "read_current_node");
            return false;
        }
        return true;
    }
    const uint32_t toff = word_at(node + 8);
    const uint64_t need = w1 == 1 ? 12 : (w1 == 2 && static_cast<uint32_t>(self->version) < 0x04000001u) ? 24 : 28;
    if (toff > self->typeSectionSize || (w1 >= 1 && w1 <= 3 && !in_section(self->typeSection, self->typeSectionSize, toff, need))) {
        zud_set_error(varmgr_error(),
                      "ZKQSX VariableManager: read_current_node(): invalid offset (0x%x) into type section at line %d",
                      toff, 1892);
        return false;
    }
    const uint8_t *e = self->typeSection + toff;
    switch (w1) {
    case 1:
        v->group = true;
        v->count = word_at(e);
        // The stored offset counts from the node section. Adding the section's start makes first
        // relative to the file, as in the older layout.
        v->first = static_cast<uint32_t>(self->nodeSection - self->startOfFile) + word_at(e + 8);
        return true;
    case 2: {
        v->code = word_at(e);
        v->address = word_at(e + 4);
        v->offset = word_at(e + 8);
        v->flags = word_at(e + 12);
        const uint32_t note = word_at(e + 16);
        v->conv = word_at(e + 20);
        if (static_cast<uint32_t>(self->version) >= 0x04000001u) {
            // The bit count is the position of the highest set bit, so 0xFF gives 8; a zero word
            // leaves it at -1.
            const int msb = get_msb_no(word_at(e + 24));
            v->bits = msb ? msb : -1;
        }
        if (note != 0xFFFFFFFFu) {
            v->array = true;
            v->note = note;
        }
        if (v->code > 25) {
            const unsigned at = static_cast<unsigned>(e - self->startOfFile);
            if (comp && *name)
                zud_set_error(varmgr_error(),
                              "ZKQSX VariableManager: invalid TRC DataType (0x%x) in type section at ZUD file offset "
                              "0x%x at line %d in %s(). RestFragment=<%s>, CurrentName = <%s>",
                              v->code, at, 1939, "read_current_node", comp, name);
            else
                zud_set_error(varmgr_error(),
                              "ZKQSX VariableManager: invalid TRC DataType (0x%x) in type section at ZUD file offset "
                              "0x%x at line %d in %s().",
                              v->code, at, 1941, "read_current_node");
            return false;
        }
        return true;
    }
    case 3: {
        const size_t nl = std::strlen(name);
        // Structures are resolved only for the last component and when the name begins its text.
        // Otherwise the view carries just the name, and the caller's name comparison decides.
        if (!last || !comp || std::strncmp(comp, name, nl) != 0)
            return true;
        if (comp[nl] == '\0') {
            // The structure itself is no variable.
            const uint8_t *def;
            const char *sname = struct_def(self, word_at(e), &def) ? name_at(self, word_at(def)) : nullptr;
            zud_set_error(varmgr_error(),
                          "Cannot create variable of type '%s' from TRC path '%s'. You must specify structure "
                          "subelement that has a base data type.",
                          sname ? sname : "", comp);
            return false;
        }
        const char *rest = comp + nl;
        const uint32_t ref = word_at(e + 24);
        const char *directive = ref != 0xFFFFFFFFu ? name_at(self, ref) : nullptr;
        if (!directive || !*directive) {
            // A member path that is given but unreadable still goes to do_struct_lookup, which
            // raises the error for it.
            if (ref != 0xFFFFFFFFu && !directive)
                return do_struct_lookup(self, e, comp, nl, v);
            int64_t idx[2];
            size_t nlen;
            std::string first(rest, std::strcspn(rest, "."));
            // A matching beginning is not yet a matching name: for a node "Sig" the component
            // "Signal" must be left to the name comparison. Without a stored member path, a dot
            // has to follow directly or after an index such as "[2]".
            if (!std::strchr(rest, '.') ||
                !(rest[0] == '.' || (rest[0] == '[' && fragment_indices(first, &nlen, idx) > 0 && nlen == 0)))
                return true;
        } else if (*rest && *rest != '[' && *rest != '.') {
            return true;
        }
        return do_struct_lookup(self, e, comp, nl, v);
    }
    default:
        zud_set_error(varmgr_error(), "unknown ZUD node type 0x%x at ZUD file offset 0x%x, RestFragment=<%s>", w1,
                      static_cast<unsigned>(node - self->startOfFile), comp ? comp : "");
        return false;
    }
}

// Node name against the component's name part [comp, end): "//" is one '/'.
int compare_names(const char *name, const char *comp, const char *end)
{
    // Compares unsigned bytes, giving -1 when the node sorts before the component and 1 when it
    // sorts after. A name that is a prefix of the other sorts first. The search is right only if
    // the nodes are stored in this same order.
    const auto *n = reinterpret_cast<const unsigned char *>(name);
    const auto *c = reinterpret_cast<const unsigned char *>(comp);
    const auto *ce = reinterpret_cast<const unsigned char *>(end);
    while (true) {
        const bool cend = c >= ce;
        if (!*n)
            return cend ? 0 : -1;
        if (cend)
            return 1;
        unsigned char cc = *c;
        // Skips one slash here and the other with the common step below, so a node named "a/b"
        // equals the path text "a//b". The path splitter leaves slashes inside a component in
        // pairs.
        if (cc == '/')
            ++c;  // the first of a "//" pair
        if (*n != cc)
            return *n > cc ? 1 : -1;
        ++n;
        ++c;
    }
}

// Points into the caller's path without copying; end is exclusive and rests on a separating slash
// or on the terminator.
struct component {
    const char *start, *end;  // whole text
};

}  // namespace

int zkqsx_get_variable_info_internal(zkqsx_variablemanager *self, const char *path, int listing,
                                     zkqsx_variable_info *info, PyObject **dims, PyObject **children,
                                     PyObject **conversion)
{
    // A listing delivers its result through children and has no dimensions to report.
    if (listing && (!children || dims)) {
        if (dims)
            *dims = nullptr;
        return -1;
    }
    if (!self->startOfFile || !self->nodeSection || self->nodeSize == 0) {
        read_failed(0, 1818, path);
        return -1;
    }
    // The text up to and including ")://" is a prefix that is skipped, and its presence switches
    // the index syntax from "[i,j]" counted from one to "[i][j]" counted from zero.
    const bool zero_based = std::strstr(path, ")://") != nullptr;
    const char *p = zero_based ? std::strstr(path, ")://") + 4 : path;
    std::vector<component> comps;
    for (const char *s = p;;) {
        const char *q = s;
        // A doubled slash belongs to the name, so "a//b/c" splits into "a//b" and "c". An empty
        // path still yields one empty component.
        while (*q && !(*q == '/' && q[1] != '/'))
            q += (*q == '/' && q[1] == '/') ? 2 : 1;
        comps.push_back({s, q});
        if (!*q)
            break;
        s = q + 1;
    }

    // The first node is the top group. Its own name is not part of a path; only its member range
    // is used.
    self->filePointer = self->nodeSection;
    node_view root;
    if (!read_current_node(self, nullptr, false, &root))
        return -1;
    if (root.count == 0) {
        zud_set_error(varmgr_error(), "ZkQSX_VariableManager: Top TRC group has zero members. IS the ZUD file empty ?");
        return -1;
    }
    const uint32_t ns = self->nodeSize;
    // Gives a group's members as byte offsets from the start of the file, the upper one exclusive.
    // The range is checked against the node section as a whole, so the search can step inside it
    // freely.
    auto member_range = [&](const node_view &g, uint64_t *lo, uint64_t *hi) {
        *lo = g.first;
        *hi = g.first + static_cast<uint64_t>(g.count) * ns;
        const uint64_t sec = static_cast<uint64_t>(self->nodeSection - self->startOfFile);
        if (*lo < sec || *hi > sec + self->nodeSectionSize) {
            read_failed(*lo, 1818, path);
            return false;
        }
        return true;
    };
    uint64_t lower, upper;
    if (!member_range(root, &lower, &upper))
        return -1;

    for (size_t ci = 0; ci < comps.size(); ++ci) {
        const bool last = ci + 1 == comps.size();
        const std::string text(comps[ci].start, comps[ci].end);
        size_t idx_start = text.size();
        int64_t idx[2] = {1, 1};
        int nidx = 0;
        // Brackets are taken as indices only at the end of a variable path; in group names and in
        // listings they belong to the name.
        if (last && !listing)
            nidx = array_indices(text.c_str(), text.size(), zero_based, &idx_start, idx);
        const char *cname = text.c_str(), *cend = cname + idx_start;
        if (lower >= upper) {
            zud_set_error(varmgr_error(), "Error during search for variable '%s'.", path);
            return -1;
        }
        // The bounds of the whole group are kept, because lower and upper shrink while neighbours
        // of a match may lie outside the narrowed range.
        const uint64_t grp_lo = lower, grp_hi = upper;
        int reads = 0, probing = 0;
        bool need_middle = true, descended = false;
        uint64_t middle = lower, matched = 0;
        while (lower < upper) {
            // Counts the nodes read, including neighbours and repeats, so a badly ordered group
            // cannot keep the loop running.
            if (++reads > 31) {
                zud_set_error(varmgr_error(),
                              "ZkQSX_VariableManager: Problem resolving <%s>. Binary search loop did not terminate "
                              "after 30 iterations",
                              path);
                return -1;
            }
            if (need_middle) {
                middle = (lower + upper) / 2;
                // Rounds down to the start of a node: with lower 100, upper 160 and 20-byte nodes,
                // the middle 130 becomes 120.
                middle = lower + (middle - lower) / ns * ns;
                self->filePointer = self->startOfFile + middle;
                need_middle = false;
            }
            // Must be taken before the read, which moves the cursor to the next node.
            const uint64_t at = static_cast<uint64_t>(self->filePointer - self->startOfFile);
            node_view v;
            if (!read_current_node(self, text.c_str(), last, &v))
                return -1;
            // A resolved structure member has already been matched against the whole component,
            // and its indices are part of the offset. Comparing the name or applying the indices
            // again would be wrong.
            int cmp = v.structref ? 0 : compare_names(v.name, cname, cend);
            if (v.structref)
                nidx = 0;
            // A group and a variable may share a name on one level, so an equal name of the wrong
            // kind does not end the search but leads to the neighbouring nodes.
            bool wrong_kind = false;
            if (cmp == 0) {
                if (!last) {
                    if (v.group) {
                        // Replaces the search range with the members of the group found, which is
                        // where the next component is looked up.
                        if (!member_range(v, &lower, &upper))
                            return -1;
                        descended = true;
                        break;
                    }
                    wrong_kind = true;
                } else if (listing) {
                    if (v.group) {
                        PyObject *list = PyList_New(0);
                        if (!list)
                            return -1;
                        uint64_t lo, hi;
                        if (!member_range(v, &lo, &hi)) {
                            Py_DECREF(list);
                            return -1;
                        }
                        self->filePointer = self->startOfFile + lo;
                        for (uint32_t k = 0; k < v.count; ++k) {
                            node_view m;
                            // Reads without a component, so structure references are listed by
                            // name instead of being resolved.
                            if (!read_current_node(self, nullptr, false, &m)) {
                                Py_DECREF(list);
                                return -1;
                            }
                            if (((listing & ZUD_LIST_GROUPS) && m.group) || ((listing & ZUD_LIST_ELEMENTS) && !m.group)) {
                                PyObject *s = PyString_FromString(m.name);
                                if (!s || PyList_Append(list, s) != 0) {
                                    Py_XDECREF(s);
                                    Py_DECREF(list);
                                    return -1;
                                }
                                Py_DECREF(s);
                            }
                        }
                        *children = list;
                        return 0;
                    }
                    if (v.array) {
                        zud_set_error(varmgr_error(), "Group and array cannot have the same name at the same level: %s",
                                      v.name);
                        return -1;
                    }
                    wrong_kind = true;
                } else if (v.group) {
                    // A variable of the same name may follow; past the range it can only lie before.
                    if (self->filePointer - self->startOfFile >= static_cast<ptrdiff_t>(upper)) {
                        upper = at;
                        need_middle = true;
                    }
                    continue;
                } else if (!v.array && nidx > 0 && !v.structref) {
                    wrong_kind = true;
                } else {
                    // Found.
                    int64_t element = 0;
                    if (v.array && nidx > 0) {
                        const int size = zkqsx_variablemanager_getVariableSize(v.code);
                        if (size == 0) {
                            std::printf(" calculateOffsetOfArrayElement() invalid ArrayType (0x%08X), variableName = "
                                        "<%s> \n",
                                        v.code, path);
                            return -1;
                        }
                        // The indices are one-based in both syntaxes by now, as array_indices has
                        // converted the zero-based form.
                        element = element_offset(self, path, idx[0], idx[1], size, v.note, v.flags, false);
                        if (element < 0)
                            return -1;
                    } else if (v.array && dims) {
                        // An array named without an index reports its dimensions from the last
                        // four words of the note entry, and the offset stays that of the first
                        // element.
                        const uint8_t *ne = note_entry(self, v.note, path);
                        if (!ne)
                            return -1;
                        *dims = Py_BuildValue("[kkkk]", static_cast<unsigned long>(word_at(ne + 8)),
                                              static_cast<unsigned long>(word_at(ne + 12)),
                                              static_cast<unsigned long>(word_at(ne + 16)),
                                              static_cast<unsigned long>(word_at(ne + 20)));
                        if (!*dims)
                            return -1;
                    }
                    // Added in 64 bits because the result has to fit the 32-bit offset word.
                    const uint64_t total = static_cast<uint64_t>(v.offset) + static_cast<uint64_t>(element);
                    if (total > 0xFFFFFFFFull) {
                        zud_set_error(varmgr_error(), "Error. The variable '%s' has wrong dimensions (line %d).", path,
                                      608);
                        return -1;
                    }
                    info->dataType = v.code;
                    info->address = v.address;
                    info->offset = static_cast<uint32_t>(total);
                    info->flags = v.flags;
                    info->bitCount = v.bits;
                    if (conversion && self->conversionArray) {
                        double m = 1.0, b = 0.0;
                        if (v.conv == 0xFFFFFFFFu) {
                            // A variable without a linear conversion is accepted only when scaling
                            // is disabled; it then gets m = 1 and b = 0.
                            if (info->scalingMode != 1) {
                                zud_set_error(varmgr_error(),
                                              "Cannot create variable object, because the A2L conversion or TRC "
                                              "scaling for '%s' is not supported (only linear conversions/scalings "
                                              "are supported).",
                                              path);
                                return -1;
                            }
                        } else {
                            // The conversion is a byte offset to two big-endian doubles, m and
                            // then b.
                            if (!in_section(self->conversionArray, self->conversionArraySize, v.conv, 16)) {
                                read_failed(v.conv, 2560, path);
                                return -1;
                            }
                            uint64_t mb = load_be64(self->conversionArray + v.conv),
                                     bb = load_be64(self->conversionArray + v.conv + 8);
                            std::memcpy(&m, &mb, 8);
                            std::memcpy(&b, &bb, 8);
                        }
                        // m and b are filled in for the identity as well, while the conversion
                        // object then stays null; callers tell the two cases apart by that.
                        info->m = m;
                        info->b = b;
                        *conversion = (m == 1.0 && b == 0.0) ? nullptr : Py_BuildValue("(dd)", m, b);
                    }
                    return 0;
                }
            }
            // With a match of the wrong kind at 140 and 20-byte nodes, the nodes at 120 and 160
            // are tried, as far as they lie in the group. Each goes through the same tests above,
            // and if neither fits, the range is emptied and the component counts as not found.
            if (wrong_kind || probing) {
                // The node before the match, then the one after it; then nothing is left.
                if (probing == 0) {
                    matched = at;
                    probing = 1;
                    if (matched >= grp_lo + ns) {
                        self->filePointer = self->startOfFile + matched - ns;
                        continue;
                    }
                }
                if (probing == 1) {
                    probing = 2;
                    if (matched + ns < grp_hi) {
                        self->filePointer = self->startOfFile + matched + ns;
                        continue;
                    }
                }
                lower = upper;
                break;
            }
            // middle is the node last chosen by halving. Excluding it on either side makes the
            // range shrink with each step.
            if (cmp < 0)
                lower = middle + ns;
            else
                upper = middle;
            need_middle = true;
        }
        if (!descended) {
            const size_t found = static_cast<size_t>(comps[ci].start - path);
            // For an A2L description the part already found is left empty in the message.
            const std::string found_part = self->descriptionType == 1 ? std::string() : std::string(path, found);
            const char *rest = comps[ci].start;
            zud_set_error(varmgr_error(), NOT_FOUND_TEXT, path, found_part.c_str(), rest);
            // The count covers the failed component and what follows: if B is missing in "A/B/Cx",
            // the rest is "B/Cx" and the result is -4. An empty rest gives -1, since 0 would mean
            // found.
            const int k = static_cast<int>(std::strlen(rest));
            return k ? -k : -1;
        }
    }
    zud_set_error(varmgr_error(), "Error during search for variable '%s'.", path);
    return -1;
}

// Returns the message template itself, with its three %s places unfilled.
PyObject *zkqsx_variablemanager_GetInvalidVarName() { return PyString_FromString(NOT_FOUND_TEXT); }
