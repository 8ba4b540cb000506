// The layout check of type descriptors.
#include "core/core_type.h"

namespace core {

namespace {

// Rounds v up to a multiple of a: 10 with alignment 8 gives 17 / 8 * 8 = 16. An alignment of 0
// leaves v unchanged.
size_t align_up(size_t v, size_t a) { return a ? (v + a - 1) / a * a : v; }

}  // namespace

namespace {

// The path to the container, ending in the container's kind: "names.map",
// "list[].string"; "" when there is none.
std::string host_storage_in(const Type_Desc* t, int depth) {
    // A type can reach itself through its target, so the depth limit is what ends the search on
    // such a cycle.
    if (!t || depth > 16) return "";
    switch (t->kind) {
    case Type_Kind::Array: {
        std::string in = host_storage_in(t->elem, depth + 1);
        return in.empty() ? "" : "[]." + in;
    }
    case Type_Kind::Struct:
        for (size_t i = 0; i < t->field_count; i++) {
            // The first field with a container decides the path; later fields are not searched.
            std::string in = host_storage_in(t->fields[i].type, depth + 1);
            if (!in.empty()) return std::string(t->fields[i].name) + "." + in;
        }
        return "";
    case Type_Kind::Text:
    case Type_Kind::Dyn_Array:
    case Type_Kind::Map: {
        if (t->host_storage) return t->name;
        std::string in = host_storage_in(t->target ? t->target() : nullptr, depth + 1);
        // A map's key is searched only when its values hold no container, and the path shows "[]"
        // in either case.
        if (in.empty() && t->kind == Type_Kind::Map) in = host_storage_in(t->key ? t->key() : nullptr, depth + 1);
        return in.empty() ? "" : "[]." + in;
    }
    default: return "";
    }
}

}  // namespace

std::string type_host_storage(const Type_Desc* t) { return host_storage_in(t, 0); }

// An empty Error means that the layout holds. Array elements and struct fields are checked in
// turn, each level putting its own name before the message; targets of texts, dynamic arrays and
// maps are not followed.
Error type_check(const Type_Desc* t) {
    if (!t) return Error{"no descriptor"};
    switch (t->kind) {
    case Type_Kind::Array:
        if (!t->elem || t->elem->size * t->count != t->size)
            return Error{fmt("%s: %d elements do not fill %d bytes", t->name, t->count, t->size)};
        return type_check(t->elem);
    case Type_Kind::Struct: {
        if (t->raw_union) {
            for (size_t i = 0; i < t->field_count; i++) {
                const Type_Field& f = t->fields[i];
                // Union members share their start, so the running end used for structs below does
                // not apply to them.
                if (f.offset != 0 || f.type->size > t->size)
                    return Error{fmt("%s.%s: a union member must start at 0 and fit", t->name, f.name)};
                if (Error e = type_check(f.type)) return Error{fmt("%s.%s: %v", t->name, f.name, e)};
            }
            return {};
        }
        size_t end = 0;
        for (size_t i = 0; i < t->field_count; i++) {
            const Type_Field& f = t->fields[i];
            // The field must sit at the first aligned offset after the one before it. After a
            // field ending at 1, one with alignment 4 is expected at 4; finding it at 8 means that
            // something between them was not described.
            size_t want = align_up(end, f.type->align);
            if (f.offset < end)
                return Error{fmt("%s.%s at %d overlaps the field before it (ending at %d)", t->name, f.name, f.offset, end)};
            if (f.offset != want)
                return Error{fmt("%s.%s at %d, expected at %d: a field before it is missing", t->name, f.name,
                                 f.offset, want)};
            if (Error e = type_check(f.type)) return Error{fmt("%s.%s: %v", t->name, f.name, e)};
            end = f.offset + f.type->size;
        }
        // Only padding up to the struct's alignment may follow the last field: an end of 10 with
        // alignment 4 requires a size of 12.
        if (align_up(end, t->align) != t->size)
            return Error{fmt("%s: fields end at %d of %d bytes: a field at the end is missing", t->name, end, t->size)};
        return {};
    }
    default: return {};
    }
}

}  // namespace core
