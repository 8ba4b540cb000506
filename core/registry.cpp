// The snapshot registry: the machine state that lives outside the heap,
// registered once at set-up by address and type. The lists are host-side and
// only grow.
#include "core/core.h"
#include "core/core_snap.h"

namespace core {

std::vector<Snap_Entry> snap_entries;
std::vector<Snap_Range> snap_values;
std::vector<Snap_Hook> snap_hooks;
std::vector<void (*)()> snap_quiesce;

std::string snap_name(std::string_view file, std::string_view text) {
    size_t from = 0;
    int seps = 0;
    for (size_t i = file.size(); i > 0; i--) {
        char c = file[i - 1];
        if (c == '/' || c == '\\') {
            from = i;
            if (++seps == 2) break;
        }
    }
    if (seps < 2) from = 0;  // one or two components: the whole path
    std::string name(file.substr(from));
    // A path written with backslashes names the same entry.
    for (char& c : name)
        if (c == '\\') c = '/';
    name += ':';
    name += text;
    return name;
}

Snap_Entry& snap_add_typed(void* p, size_t len, const Type_Desc* type, std::string_view text, std::string_view file,
                           bool own, Snap_Model model) {
    if (Error e = type_check(type)) CORE_STOP("snap_add: the descriptor of %s disagrees with its layout: %v", text, e);
    // A snapshot copies the container's own bytes, not storage on the
    // process's heap: after a restore it would point at freed memory.
    std::string host = type_host_storage(type);
    if (!host.empty()) CORE_STOP("snap_add: %s keeps storage on the process's heap (%s); use the Emu_ containers", text, host);
    snap_values.push_back(Snap_Range{static_cast<uint8_t*>(p), len});
    snap_entries.push_back(Snap_Entry{snap_name(file, text), type, own ? false : type->flat, own, model});
    return snap_entries.back();
}

void snap_add_bytes(void* p, size_t len, std::string_view name, const Type_Desc* elem) {
    bool flat = true;
    if (elem) {
        bool fits = elem->flat ? (elem->size != 0 && len % elem->size == 0) : len == elem->size;
        if (!fits) CORE_STOP("snap_add_bytes: bytes are not of type elem");
        flat = elem->flat;
        std::string host = type_host_storage(elem);
        if (!host.empty()) CORE_STOP("snap_add_bytes: %s keeps storage on the process's heap (%s)", name, host);
    }
    snap_values.push_back(Snap_Range{static_cast<uint8_t*>(p), len});
    snap_entries.push_back(Snap_Entry{std::string(name), elem, flat, false, Snap_Model::Both});
}

}  // namespace core
