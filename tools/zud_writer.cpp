/*
 * Serialises a description into one byte string, laid out as its version number demands. The node
 * tree is flattened breadth first, then each node's record is appended while its names, array
 * notes and conversions go into tables of their own. Records refer to each other by positions in
 * those tables, so structure definitions are placed before the nodes that refer to them, and file
 * offsets are worked out once every table has its final size.
 */
#include "tools/zud_writer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

namespace {

void put32(std::string &s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>(v >> (8 * i)));
}
// Overwrites in place, so the four bytes at the position must already exist.
void put32_at(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}
uint64_t bits(double d)
{
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}
// Low word first, unlike the periods further down, which put the high word first.
void put_double(std::string &s, double d)
{
    const uint64_t u = bits(d);
    put32(s, static_cast<uint32_t>(u));
    put32(s, static_cast<uint32_t>(u >> 32));
}

// Stores each distinct name once, NUL-terminated. The offsets handed out count from the start of
// the name table, so they stay valid as it grows.
struct names_t {
    std::string bytes;
    std::map<std::string, uint32_t> at;
    uint32_t add(const std::string &n)
    {
        auto it = at.find(n);
        if (it != at.end())
            return it->second;
        const auto off = static_cast<uint32_t>(bytes.size());
        bytes += n;
        bytes.push_back('\0');
        at[n] = off;
        return off;
    }
};

// The extra byte takes the shorter name's NUL into the comparison: "ab" sorts before "abc" because
// 0 is less than 'c'. Bytes compare as unsigned.
bool name_less(const zud_node &a, const zud_node &b)
{
    return std::memcmp(a.name.c_str(), b.name.c_str(), std::min(a.name.size(), b.name.size()) + 1) < 0;
}

}  // namespace

zud_node zud_group(std::string name, std::vector<zud_node> members)
{
    zud_node n;
    n.name = std::move(name);
    n.members = std::move(members);
    return n;
}

zud_node zud_variable(std::string name, uint32_t code, uint32_t address, uint32_t offset)
{
    zud_node n;
    n.name = std::move(name);
    n.kind = zud_node::VARIABLE;
    n.code = code;
    n.address = address;
    n.offset = offset;
    return n;
}

std::string zud_write(const zud_description &d)
{
    const uint32_t v = d.version;
    const bool v1 = v < 0x02000000u, v3 = v >= 0x03000000u, v1001 = v == 0x01000001u, v4 = v >= 0x04000001u;
    const uint32_t hsize = v1 ? 24 : v3 ? 64 : 48;
    const uint32_t ns = v1 ? 20 : v3 ? 12 : 24;

    // Nodes breadth first: the members of each group lie together, sorted.
    std::vector<const zud_node *> order{&d.root};
    std::vector<std::vector<const zud_node *>> sorted_members;
    std::vector<uint32_t> first(1, 0);
    // Indexed because the list grows while it is walked. If the root has members A and B, first[0]
    // is 1 and A's own members start at 3, after B.
    for (size_t i = 0; i < order.size(); ++i) {
        std::vector<const zud_node *> ms;
        for (auto &m : order[i]->members)
            ms.push_back(&m);
        std::stable_sort(ms.begin(), ms.end(), [](auto *a, auto *b) { return name_less(*a, *b); });
        first.resize(order.size());
        first[i] = static_cast<uint32_t>(order.size());
        for (auto *m : ms)
            order.push_back(m);
    }
    first.resize(order.size(), 0);

    names_t names;
    std::string notes, convs, types, structs, periods;
    // Returns an index in 32-bit words, not bytes: a note takes six words, so the second one is 6.
    // A one-dimensional array with highest index 4 stores 2, 0, 5, 4, 0, 0.
    auto note_of = [&](int32_t rows, int32_t cols) -> uint32_t {
        if (rows < 0)
            return 0xFFFFFFFFu;
        const auto k = static_cast<uint32_t>(notes.size() / 4);
        put32(notes, 2);
        put32(notes, 0);
        put32(notes, static_cast<uint32_t>(rows + 1));
        put32(notes, static_cast<uint32_t>(rows));
        put32(notes, static_cast<uint32_t>(cols + 1));
        put32(notes, static_cast<uint32_t>(std::max(cols, 0)));
        return k;
    };
    // Unlike a note, a conversion is referred to by byte offset, in steps of 16.
    auto conv_of = [&](const zud_node &n) -> uint32_t {
        if (!n.has_conv)
            return 0xFFFFFFFFu;
        const auto off = static_cast<uint32_t>(convs.size());
        put_double(convs, n.m);
        put_double(convs, n.b);
        return off;
    };
    // Structure definitions first, so references know their offsets.
    std::vector<uint32_t> sdo;
    // Space for all definitions is reserved first, so a member may nest a structure that comes
    // later in the list. A first structure with two members takes 52 bytes, which is the second
    // one's offset.
    for (auto &s : d.structs) {
        sdo.push_back(static_cast<uint32_t>(structs.size()));
        structs.append(12 + 20 * s.members.size(), '\0');
    }
    for (size_t i = 0; i < d.structs.size(); ++i) {
        auto &s = d.structs[i];
        size_t at = sdo[i];
        put32_at(structs, at, names.add(s.name));
        put32_at(structs, at + 4, s.size);
        put32_at(structs, at + 8, static_cast<uint32_t>(s.members.size()));
        for (size_t k = 0; k < s.members.size(); ++k) {
            auto &m = s.members[k];
            const size_t w = at + 12 + 20 * k;
            put32_at(structs, w, names.add(m.name));
            put32_at(structs, w + 4, note_of(m.rows, m.cols));
            // The top bit marks a nested structure, with its offset in the rest. The index must
            // lie within d.structs; it isn't checked here.
            put32_at(structs, w + 8, m.nested >= 0 ? (0x80000000u | sdo[static_cast<size_t>(m.nested)]) : m.code);
            put32_at(structs, w + 12, m.flags);
            put32_at(structs, w + 16, m.offset);
        }
    }

    std::string nodes;
    for (size_t i = 0; i < order.size(); ++i) {
        const zud_node &n = *order[i];
        const uint32_t name = names.add(n.name);
        const uint32_t note = n.kind == zud_node::VARIABLE ? note_of(n.rows, n.cols) : 0xFFFFFFFFu;
        const uint32_t conv = n.kind == zud_node::GROUP ? 0xFFFFFFFFu : conv_of(n);
        if (!v3) {
            const bool grp = n.kind == zud_node::GROUP, arr = note != 0xFFFFFFFFu;
            const uint32_t low = grp ? static_cast<uint32_t>(n.members.size()) : arr ? note : 0;
            // Kind 0 is left for groups, hence the code plus one. A scalar of code 5 gives
            // 0x06000000, an array of it with note 6 gives 0x06800006. Code 255 would overflow to
            // 0.
            const uint32_t kind = grp ? 0 : n.code + 1;
            put32(nodes, name);
            put32(nodes, (kind << 24) | (arr ? 1u << 23 : 0) | (low & 0x7FFFFF));
            put32(nodes, grp ? 0 : n.address);  // patched below for groups
            put32(nodes, n.offset);
            put32(nodes, n.flags);
            if (ns >= 24)
                put32(nodes, conv);
            continue;
        }
        put32(nodes, name);
        put32(nodes, n.kind);
        // Taken before this node's words are appended, so it points at the first of them.
        put32(nodes, static_cast<uint32_t>(types.size()));
        if (n.kind == zud_node::GROUP) {
            put32(types, static_cast<uint32_t>(n.members.size()));
            put32(types, 0);
            // Counts from the first node, so it needs no patching once the file layout is known.
            put32(types, first[i] * ns);
        } else if (n.kind == zud_node::VARIABLE) {
            for (uint32_t w : {n.code, n.address, n.offset, n.flags, note, conv})
                put32(types, w);
            if (v4)
                put32(types, n.mask);
        } else {
            // An index outside the structure list throws here.
            for (uint32_t w : {sdo.at(n.struct_index), n.address, n.offset, n.flags, 0u, conv,
                               n.refelem.empty() ? 0xFFFFFFFFu : names.add(n.refelem)})
                put32(types, w);
        }
    }
    for (auto &p : d.periods) {
        put32(periods, names.add(p.task));
        put32(periods, p.number);
        const uint64_t u = bits(p.seconds);
        put32(periods, static_cast<uint32_t>(u >> 32));  // the more significant half first
        put32(periods, static_cast<uint32_t>(u));
    }
    // Must follow the last added name and precede the offsets below, which count the padding. It
    // keeps the later tables on four-byte boundaries.
    while (names.bytes.size() % 4)
        names.bytes.push_back('\0');

    // Each offset is the previous one plus that section's size, so this order must match the
    // appends at the end; a section the layout omits counts as zero.
    const uint32_t sp = hsize, node = sp + (v1001 ? 0 : static_cast<uint32_t>(periods.size()));
    const uint32_t name = node + static_cast<uint32_t>(nodes.size());
    const uint32_t note = name + static_cast<uint32_t>(names.bytes.size());
    const uint32_t conv = note + static_cast<uint32_t>(notes.size());
    const uint32_t type = conv + (v1 ? 0 : static_cast<uint32_t>(convs.size()));
    const uint32_t sd = type + static_cast<uint32_t>(types.size());
    // With a 48-byte header, no periods and 24-byte nodes, the root's members start at 48 + 24 =
    // 72.
    if (!v3)  // group members by their offset from the start of the file
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i]->kind == zud_node::GROUP)
                put32_at(nodes, i * ns + 8, node + first[i] * ns);

    std::string f;
    put32(f, 0xFFFF);
    put32(f, v);
    // Each branch must fill exactly hsize bytes: six words for version 1, twelve for version 2,
    // sixteen from version 3 on.
    if (v1001) {
        for (uint32_t w : {node, name, note, 0u})
            put32(f, w);
    } else if (v1) {
        for (uint32_t w : {sp, node, name, note})
            put32(f, w);
    } else {
        for (uint32_t w : {ns, d.type, hsize, 9u, 0u, sp, node, name, note, conv})
            put32(f, w);
        if (v3)
            for (uint32_t w : {type, static_cast<uint32_t>(types.size()), sd, static_cast<uint32_t>(structs.size())})
                put32(f, w);
    }
    if (!v1001)
        f += periods;
    f += nodes + names.bytes + notes;
    if (!v1)
        f += convs;
    if (v3)
        f += types + structs;
    return f;
}
