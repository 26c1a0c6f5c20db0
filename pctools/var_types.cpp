/*
 * Reads an executable's DWARF once through libdw into a map from symbol name to the kind, width
 * and spelling of the variable's type; find() then answers from that map alone. load() opens the
 * file and hands the top DIE of each unit to gather(), which descends into namespaces and passes
 * the variables it meets to classify(). That takes the printable name from spell(), then strips
 * typedefs and qualifiers to judge the bits. Built without ZK_HAVE_LIBDW, load() only sets the
 * error and the map stays empty.
 */
#include "pctools/var_types.h"

#ifdef ZK_HAVE_LIBDW
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace hostlink {

#ifdef ZK_HAVE_LIBDW
namespace {

// The DIE a DW_AT_type of `die` names (a declaration followed to its
// definition); false for none (void).
bool type_of(Dwarf_Die *die, Dwarf_Die *out)
{
    Dwarf_Attribute a;
    // dwarf_attr_integrate also looks through DW_AT_specification and DW_AT_abstract_origin, so a
    // DIE that leaves its type to the one it refers to still yields it.
    return dwarf_attr_integrate(die, DW_AT_type, &a) != nullptr && dwarf_formref_die(&a, out) != nullptr;
}

std::string die_name(Dwarf_Die *die, const char *fallback)
{
    const char *n = dwarf_diename(die);
    // An anonymous type has no name: the fallback keeps a null pointer out of std::string.
    return n ? n : fallback;
}

// The type's name as the source spells it; depth-limited against cycles.
std::string spell(Dwarf_Die *t, int depth = 0)
{
    if (depth > 16)
        return "...";
    Dwarf_Die inner;
    const bool has_inner = type_of(t, &inner);
    switch (dwarf_tag(t)) {
    case DW_TAG_pointer_type:
        // Built from the inside out: a pointer to const real_T gives "real_T", then "const
        // real_T", then "const real_T *".
        return (has_inner ? spell(&inner, depth + 1) : "void") + " *";
    case DW_TAG_reference_type:
        return (has_inner ? spell(&inner, depth + 1) : "void") + " &";
    case DW_TAG_const_type:
        return "const " + (has_inner ? spell(&inner, depth + 1) : "void");
    case DW_TAG_volatile_type:
        return "volatile " + (has_inner ? spell(&inner, depth + 1) : "void");
    case DW_TAG_structure_type:
        return "struct " + die_name(t, "<anonymous>");
    case DW_TAG_class_type:
        return "class " + die_name(t, "<anonymous>");
    case DW_TAG_union_type:
        return "union " + die_name(t, "<anonymous>");
    case DW_TAG_enumeration_type:
        return "enum " + die_name(t, "<anonymous>");
    case DW_TAG_array_type:
        // The bounds are dropped: double[3] reads "double[]".
        return (has_inner ? spell(&inner, depth + 1) : "?") + "[]";
    case DW_TAG_subroutine_type:
        return "function";
    default:
        // Base types and typedefs land here; a typedef keeps its own name and is not followed.
        return die_name(t, "?");
    }
}

// An empty name in the result means the variable has no type; gather() leaves such a one out.
var_type classify(Dwarf_Die *var)
{
    var_type v;
    Dwarf_Die t;
    if (!type_of(var, &t))
        return v;
    // Spelled before the loop below, which replaces t by the type underneath and so loses the
    // typedef's name.
    v.name = spell(&t);
    // Typedefs and qualifiers say nothing about the bits.
    for (int depth = 0; depth < 16; depth++) {
        const int tag = dwarf_tag(&t);
        if (tag != DW_TAG_typedef && tag != DW_TAG_const_type && tag != DW_TAG_volatile_type &&
            tag != DW_TAG_restrict_type && tag != DW_TAG_atomic_type)
            break;
        Dwarf_Die next;
        // A typedef or qualifier of void ends here: named, but of kind other and width 0.
        if (!type_of(&t, &next))
            return v;
        t = next;
    }
    // Stays 0 where the type states no size, as arrays commonly do.
    Dwarf_Word size = 0;
    Dwarf_Attribute a;
    if (dwarf_attr_integrate(&t, DW_AT_byte_size, &a))
        dwarf_formudata(&a, &size);
    v.width = uint32_t(size);
    switch (dwarf_tag(&t)) {
    case DW_TAG_pointer_type:
    case DW_TAG_reference_type:
    case DW_TAG_rvalue_reference_type:
    case DW_TAG_ptr_to_member_type:
        v.kind = var_type::pointer;
        return v;
    case DW_TAG_structure_type:
    case DW_TAG_class_type:
    case DW_TAG_union_type:
        v.kind = var_type::record;
        return v;
    case DW_TAG_array_type:
        v.kind = var_type::array;
        return v;
    case DW_TAG_enumeration_type: {
        v.kind = var_type::number;
        Dwarf_Die under;
        // An enumeration without an underlying type or encoding counts as signed.
        Dwarf_Word enc = DW_ATE_signed;
        if (type_of(&t, &under) && dwarf_attr_integrate(&under, DW_AT_encoding, &a))
            dwarf_formudata(&a, &enc);
        v.number_type = (enc == DW_ATE_unsigned || enc == DW_ATE_unsigned_char) ? 'u' : 'i';
        return v;
    }
    case DW_TAG_base_type: {
        Dwarf_Word enc = 0;
        if (dwarf_attr_integrate(&t, DW_AT_encoding, &a))
            dwarf_formudata(&a, &enc);
        if (enc == DW_ATE_float) {
            // A 16-byte long double, for example, is no number here; its 'f' then means nothing.
            v.kind = (size == 4 || size == 8) ? var_type::number : var_type::other;
            v.number_type = 'f';
        } else if (enc == DW_ATE_signed || enc == DW_ATE_signed_char) {
            v.kind = var_type::number;
            v.number_type = 'i';
        } else if (enc == DW_ATE_unsigned || enc == DW_ATE_unsigned_char || enc == DW_ATE_boolean ||
                   enc == DW_ATE_UTF) {
            v.kind = var_type::number;
            v.number_type = 'u';
        }
        // Overrules the kind set above: a 16-byte integer becomes other, with its width kept.
        if (size != 1 && size != 2 && size != 4 && size != 8)
            v.kind = var_type::other;
        return v;
    }
    default:
        return v;
    }
}

// The unit is depth 0, so namespaces nested up to eight deep are searched. Function bodies are not
// entered, so their local variables stay out.
void gather(Dwarf_Die *scope, std::unordered_map<std::string, var_type> &map, int depth)
{
    Dwarf_Die child;
    if (depth > 8 || dwarf_child(scope, &child) != 0)
        return;
    do {
        const int tag = dwarf_tag(&child);
        if (tag == DW_TAG_namespace) {
            gather(&child, map, depth + 1);
            // In a do-while, continue still runs the condition, which steps to the next sibling.
            continue;
        }
        if (tag != DW_TAG_variable)
            continue;
        // The symbol's name: the mangled one where the variable has one.
        const char *name = nullptr;
        Dwarf_Attribute a;
        if (dwarf_attr_integrate(&child, DW_AT_linkage_name, &a))
            name = dwarf_formstring(&a);
        if (name == nullptr)
            name = dwarf_diename(&child);
        // The first entry of a name stays: a second static of the same name in another unit is
        // passed over.
        if (name == nullptr || map.count(name))
            continue;
        var_type v = classify(&child);
        // A name left out here is still free for a later DIE that does have a type.
        if (!v.name.empty())
            map.emplace(name, std::move(v));
    } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

bool var_types::supported() { return true; }

var_types var_types::load(const std::string &path, std::string &error)
{
    var_types t;
    // Non-blocking and looked at first: a FIFO is refused, not waited on.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot read the image \"" + path + "\"";
        if (fd >= 0)
            close(fd);
        return t;
    }
    Dwarf *dw = dwarf_begin(fd, DWARF_C_READ);
    if (dw == nullptr) {
        error = "\"" + path + "\" has no debug information";
        close(fd);
        return t;
    }
    // Null starts the walk; each call then takes the unit before it. The end and an error both
    // stop the loop, and what was gathered until then is kept.
    Dwarf_CU *cu = nullptr;
    Dwarf_Die cudie;
    while (dwarf_get_units(dw, cu, &cu, nullptr, nullptr, &cudie, nullptr) == 0)
        gather(&cudie, t.map_, 0);
    // libdw reads through fd, so its handle ends before the descriptor closes. The map holds its
    // own string copies and outlives both.
    dwarf_end(dw);
    close(fd);
    return t;
}

#else

bool var_types::supported() { return false; }

var_types var_types::load(const std::string &, std::string &error)
{
    error = "this zkhost reads no debug information";
    return {};
}

#endif

std::optional<var_type> var_types::find(const std::string &symbol) const
{
    auto it = map_.find(symbol);
    if (it == map_.end())
        return std::nullopt;
    return it->second;
}

}  // namespace hostlink
