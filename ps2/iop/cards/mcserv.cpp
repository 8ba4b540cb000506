// The host's memory-card file server (RPC 0x80000400): each port's card is
// a tree of folders and files in the snapshot heap, mirrored in the host
// folder memcard<port> of the card folder. The tree is the truth; every
// change is written through at once, a file always whole through a
// temporary name and a rename.
//
// Host writes can fail (a full disk, a folder made read-only, the card
// folder under a regular file). The card path is then kept pending and
// written again at every vertical blank until it goes through, and the last
// flush before the program ends names what never did: the player's save
// stays in memory until the host takes it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/cards/cards_internal.h"
#include "ps2/iop/sif/sif.h"

namespace ps2::iop::cards {

namespace fs = std::filesystem;
using sif::buf_set;
using sif::buf_text;
using sif::buf_word;

// The emulated side of the cards: trees, open files, current folders and the listing in progress.
// mcserv_snap registers this object alone. The variables after it track the host folders, so
// cards_host_reset has to clear them separately.
Mc_State mc;
// Suffix that mc_host_path puts between a port's root folder and the card path. It stays empty
// unless mc_card finds that the host folder could not be read whole.
std::string mc_side[2];
bool mc_side_made[2];
bool mc_side_full[2];
Card_Dirty<std::string> mc_dirty[2];
// Card paths whose last host write or removal failed. The set is ordered, so a folder comes before
// what lies in it, and mc_retry depends on that.
std::set<std::string> mc_pending[2];

namespace {

constexpr int32_t E_PORT = -1, E_MISSING = -4, E_DIR = -5, E_NOT_EMPTY = -6;
constexpr size_t NAME_AT = 20, NAME_MAX = 1024;
constexpr size_t LEAD_AT = 32;
// Limit on folder levels while reading the host. The root is depth 0, so folders at depth 1 to 31
// are kept and one at depth 32 is left out.
constexpr int READ_DEPTH = 32;
// Far past any card: positions are kept below it so that sums of guest
// offsets stay far from overflow.
constexpr int64_t POS_MAX = int64_t(1) << 40;
constexpr char TMP_SUFFIX[] = ".loomwork-tmp";

bool mc_hooked = false;
// Paths whose failure has already been printed. mc_retry may fail on the same path many times, and
// this keeps it to one message until a write goes through and mc_write_host erases the entry.
std::set<std::string> mc_warned[2];

bool ends_with(std::string_view s, std::string_view t) {
    return s.size() >= t.size() && s.substr(s.size() - t.size()) == t;
}

std::string_view sv(const core::Emu_String& s) { return std::string_view(s.data(), s.size()); }

// Gives the port's tree and reads it from the host on first use. After an incomplete read the tree
// lacks something the host folder has, so later writes are sent to a folder with a side suffix and
// leave the original folder as it was.
core::Emu_Vector<Mc_Node>& mc_card(int port) {
    if (!mc.loaded[port]) {
        mc.loaded[port] = true;
        if (!mc_read_host(mc.card[port], port)) {
            const std::string root = core::fmt("%s/memcard%d", card_dir(), port);
            mc_side[port] = card_side_suffix(root);
            mc_side_full[port] = mc_side_made[port] = false;
            core::eprintf_line("mcserv: %s was not read whole; the card's writes go to %s%s", root, root,
                               mc_side[port]);
        }
    }
    return mc.card[port];
}

// Binary search for the first node whose path is not less than the given one. It serves both for
// lookup and as the insertion point, so it is right only while the tree stays sorted by the bytes
// of the path.
auto node_at(core::Emu_Vector<Mc_Node>& t, std::string_view path) {
    return std::lower_bound(t.begin(), t.end(), path,
                            [](const Mc_Node& n, std::string_view p) { return sv(n.path) < p; });
}

// The pointer leads into the tree's own storage. Do not hold it across an insert or erase on the
// same port.
Mc_Node* find_node(int port, std::string_view path) {
    auto& t = mc_card(port);
    auto it = node_at(t, path);
    return it != t.end() && sv(it->path) == path ? &*it : nullptr;
}

// Whether the card path names an existing node; the root always does.
struct Look {
    // The root has no node of its own: it is the empty path, reported as a found folder with a
    // null node. Test is_dir before using node.
    bool found;
    bool is_dir;
    Mc_Node* node;
};
Look look(int port, std::string_view path) {
    if (path.empty()) return {true, true, nullptr};
    Mc_Node* n = find_node(port, path);
    return {n != nullptr, n && n->is_dir, n};
}

// Inserts at the sorted position. It checks neither for a duplicate nor for a parent or free room;
// mc_open does all three before calling.
Mc_Node& node_add(int port, std::string_view path, bool is_dir) {
    auto& t = mc_card(port);
    auto it = node_at(t, path);
    Mc_Node n{core::Emu_String(path), is_dir, {}};
    return *t.insert(it, std::move(n));
}

// The parent of "/A/b" is "/A", and the parent of "/A" is the empty path, which is the root.
std::string_view parent_of(std::string_view path) {
    const size_t at = path.rfind('/');
    return at == std::string_view::npos ? std::string_view() : path.substr(0, at);
}

// True for direct children only. With parent "/A", the path "/A/b" passes, "/A/b/c" fails on its
// second slash, and "/AB" fails because the byte after the prefix is not a slash. An empty parent
// works too: "/A" is a child of the root.
bool is_child(std::string_view parent, std::string_view path) {
    return path.size() > parent.size() && path.substr(0, parent.size()) == parent && path[parent.size()] == '/' &&
           path.find('/', parent.size() + 1) == std::string_view::npos;
}

// Space is counted in whole clusters, rounded up. An empty file still costs one, as a folder does,
// and a file one byte longer than a cluster costs two.
int64_t node_clusters(const Mc_Node& n) {
    if (n.is_dir) return 1;
    return std::max<int64_t>(1, (int64_t(n.data.size()) + MC_CLUSTER - 1) / MC_CLUSTER);
}

// A card's directory entry holds 31 bytes of name: a longer one could never
// be listed, and the host might never take it.
bool name_fits(std::string_view path) { return path.size() - path.rfind('/') - 1 <= 31; }

int64_t clusters_free(int port) { return std::max<int64_t>(0, MC_CLUSTERS - mc_clusters_used(port)); }

// Called after each change to a single node, once the tree already holds the new state, because
// mc_write_host looks the path up to decide between writing and removing. With writes suppressed,
// the change is neither noted as dirty nor sent to the host.
void mc_touch(int port, std::string_view path) {
    if (core::writes_suppressed) return;
    card_dirty_note(mc_dirty[port], std::string(path));
    if (mc_side_ready(port)) return;
    mc_write_host(port, std::string(path));
}

void log_call(uint32_t fno, std::span<const uint8_t> buf, int32_t r) {
    if (ps2::cpu::debug_level <= 0) return;
    if (fno == 2 || fno == 12 || fno == 13 || fno == 14 || fno == 15 || fno == 18)
        core::eprintf_line("mc: fno %02x \"%s\" -> %d", fno, buf_text(buf, NAME_AT, NAME_MAX), r);
    else core::eprintf_line("mc: fno %02x -> %d", fno, r);
}

// A host path below the root that passes through a link is never written:
// the card is only what lies in its own folder.
bool through_link(int port, std::string_view card_path) {
    // Builds the host path one component at a time and tests each with lstat, which looks at the
    // link itself and not its target. For "/A/b" it tests the root plus "/A", then the root plus
    // "/A/b". Components that do not exist yet pass.
    std::string at = mc_host_path(port, "");
    size_t i = 0;
    while (i < card_path.size()) {
        const size_t next = card_path.find('/', i + 1);
        const size_t end = next == std::string_view::npos ? card_path.size() : next;
        at += card_path.substr(i, end - i);
        struct stat st;
        if (lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
        i = end;
    }
    return false;
}

void write_failed(int port, const std::string& card_path, const std::string& line) {
    // Queues the path for mc_retry on every failure, but prints only when the path is new to
    // mc_warned.
    mc_pending[port].insert(card_path);
    if (mc_warned[port].insert(card_path).second) core::eprint_line(line);
}

bool host_remove(const std::string& host, bool all, std::string& err) {
    // With host_io_fail set, the removal reports an I/O error without touching the disk.
    if (host_io_fail) {
        err = core::errno_error(EIO).text;
        return false;
    }
    std::error_code ec;
    if (all) fs::remove_all(host, ec);
    else fs::remove(host, ec);
    if (ec) err = ec.message();
    return !ec;
}

// ---------------------------------------------------------------------------
// The functions.

int32_t mc_get_info(std::span<const uint8_t> buf) {
    // The port is in the second word for this call, where the other functions that take a port
    // have it in the first.
    const uint32_t port = buf_word(buf, 4);
    if (port > 1) return E_PORT;
    const uint32_t area = buf_word(buf, 28);
    auto put = [&](uint32_t off, uint32_t v) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        sif::ee_write(area + off, b, "card information area");
    };
    if (area) {
        // Words 20, 16 and 12 of the request say which fields the caller wants. A zero word leaves
        // that field of the area unwritten.
        if (buf_word(buf, 20)) put(0, 2);
        if (buf_word(buf, 16)) put(4, uint32_t(clusters_free(int(port))));
        if (buf_word(buf, 12)) put(144, 1);
    }
    // The first query of a port returns -1 and later ones 0, until mcserv_reboot clears the flag.
    // The area has been filled in either case.
    const bool first = !mc.known[port];
    mc.known[port] = true;
    return first ? -1 : 0;
}

int32_t mc_open(uint32_t port, uint32_t flags, std::string_view name) {
    if (port > 1) return E_PORT;
    const int p = int(port);
    const std::string path = mc_guest_path(p, name);
    const Look l = look(p, path);
    // Flag 0x40 makes a folder instead of opening a file: it returns 0, takes no file slot, and
    // refuses a name that already exists.
    if (flags == 0x40) {
        if (l.found) return E_MISSING;
        if (!look(p, parent_of(path)).is_dir || !name_fits(path)) return E_MISSING;
        // A new node costs one cluster even when empty, so a full card refuses it here, before the
        // tree or the host changes.
        if (clusters_free(p) < 1) return E_DIR;
        node_add(p, path, true);
        mc_touch(p, path);
        return 0;
    }
    if (!l.found) {
        // Without flag 0x200 a missing file is an error; with it, an empty file is created,
        // provided its parent folder exists and the name fits.
        if (!(flags & 0x200)) return E_MISSING;
        if (!look(p, parent_of(path)).is_dir || !name_fits(path)) return E_MISSING;
        if (clusters_free(p) < 1) return E_DIR;
        node_add(p, path, false);
        mc_touch(p, path);
    } else if (l.is_dir) {
        // The root is caught here as well, since look reports it as a folder. An open file
        // therefore never has an empty path, which lets an empty path mark a free slot.
        return E_DIR;
    } else if (flags & 0x400) {
        l.node->data.clear();
        l.node->data.shrink_to_fit();
        mc_touch(p, path);
    }
    if (ps2::cpu::debug_level > 0) core::eprintf_line("mc: open \"%s\" flags %x", path, flags);
    // Takes the lowest free slot and grows the table only when none is free. With slots 0 and 2 in
    // use, the next open gets 1.
    size_t fd = 0;
    while (fd < mc.files.size() && !mc.files[fd].path.empty()) ++fd;
    if (fd == mc.files.size()) mc.files.push_back({});
    mc.files[fd] = {p, core::Emu_String(path), 0};
    return int32_t(fd);
}

// Turns a guest's file number into its slot, or null when the number is out of range or the slot
// is closed. A valid slot does not promise a node: the file may have been deleted while open, so
// callers look the path up again.
Mc_File* file_of(uint32_t fd) {
    if (fd >= mc.files.size() || mc.files[fd].path.empty()) return nullptr;
    return &mc.files[fd];
}

int32_t mc_close(uint32_t fd) {
    Mc_File* f = file_of(fd);
    if (!f) return E_PORT;
    *f = {};
    return 0;
}

int32_t mc_seek(uint32_t fd, int32_t offset, uint32_t origin) {
    Mc_File* f = file_of(fd);
    if (!f) return E_PORT;
    Mc_Node* n = find_node(f->port, sv(f->path));
    if (!n) return E_PORT;
    int64_t pos = f->pos;
    // Origin 0 counts from the start, 1 from the current position, 2 from the end of the data. Any
    // other value leaves the position as it is.
    if (origin == 0) pos = offset;
    else if (origin == 1) pos = f->pos + offset;
    else if (origin == 2) pos = int64_t(n->data.size()) + offset;
    // A seek before the start stops at 0: position 10 with offset -20 gives 0. A seek past the end
    // is allowed; mc_read then returns 0, and mc_write fills the gap with zeros.
    f->pos = std::clamp<int64_t>(pos, 0, POS_MAX);
    return int32_t(std::min<int64_t>(f->pos, INT32_MAX));
}

int32_t mc_read(uint32_t fd, uint32_t size, uint32_t buffer, uint32_t area) {
    Mc_File* f = file_of(fd);
    Mc_Node* n = f ? find_node(f->port, sv(f->path)) : nullptr;
    if (!n) return E_DIR;
    if (area) {
        const uint8_t zero[8] = {};
        sif::ee_write(area, zero, "card read area");
    }
    const int64_t len = int64_t(n->data.size());
    if (f->pos >= len) return 0;
    // The count is cut to what is left of the file. At position 90 of 100 bytes, a request for 64
    // returns 10.
    const int64_t count = std::min<int64_t>(size, len - f->pos);
    // The position moves only after the copy succeeds, so a failed copy into guest memory leaves
    // it where it was.
    if (!sif::ee_write(buffer, std::span<const uint8_t>(n->data.data() + f->pos, size_t(count)), "card read buffer"))
        return E_DIR;
    f->pos += count;
    return int32_t(count);
}

// Writes the lead bytes, carried in the request itself, and then size bytes from guest memory, as
// one continuous run. A lead of 10 and a size of 64 move the position by 74 and return 74.
int32_t mc_write(uint32_t fd, uint32_t size, uint32_t buffer, std::span<const uint8_t> lead) {
    Mc_File* f = file_of(fd);
    Mc_Node* n = f ? find_node(f->port, sv(f->path)) : nullptr;
    if (!n) return E_DIR;
    const int port = f->port;
    const int64_t end = f->pos + int64_t(lead.size()) + int64_t(size);
    const int64_t old = node_clusters(*n);
    // The clusters the file will occupy afterwards. Overwriting inside the file does not shrink
    // it, so the larger of the new end and the current length counts.
    const int64_t want = std::max<int64_t>(1, (std::max<int64_t>(end, int64_t(n->data.size())) + MC_CLUSTER - 1) /
                                                  MC_CLUSTER);
    // A write the card has no room for changes nothing.
    if (end > MC_CLUSTERS * MC_CLUSTER || mc_clusters_used(port) - old + want > MC_CLUSTERS) return E_DIR;
    // Allocated only after the room check, which bounds the guest's size. The data is read into
    // this buffer first, so a failed read leaves the node untouched.
    std::vector<uint8_t> data(size);
    if (!sif::ee_read(buffer, data, "card write data")) return E_DIR;
    // The new bytes are zero, which also fills any gap that a seek past the end left between the
    // old data and the position.
    if (size_t(end) > n->data.size()) n->data.resize(size_t(end), 0);
    if (!lead.empty()) std::memcpy(n->data.data() + f->pos, lead.data(), lead.size());
    if (!data.empty()) std::memcpy(n->data.data() + f->pos + lead.size(), data.data(), data.size());
    f->pos = end;
    mc_touch(port, sv(f->path));
    return int32_t(int64_t(size) + int64_t(lead.size()));
}

int32_t mc_chdir(uint32_t port, uint32_t area, std::string_view name) {
    if (port > 1) return E_PORT;
    const int p = int(port);
    // The area receives the folder in force before the change, and receives it even if the change
    // then fails. The root, stored as an empty string, is written as "/". At most 1023 bytes and a
    // closing zero are written.
    if (area) {
        std::string cwd = mc.cwd[p].empty() ? std::string("/") : std::string(sv(mc.cwd[p]));
        if (cwd.size() > 1023) cwd.resize(1023);
        cwd.push_back('\0');
        sif::ee_write(area, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cwd.data()), cwd.size()),
                      "card directory area");
    }
    const std::string path = mc_guest_path(p, name);
    if (!look(p, path).is_dir) return E_MISSING;
    mc.cwd[p] = core::Emu_String(path);
    return 0;
}

// Builds one listing record. Everything not set stays zero, so a shorter name is padded with
// zeros. The name sits at offset 32, the same place from which mc_set_file_info reads a new one.
Mc_Entry dir_entry(std::string_view name, bool is_dir, uint32_t size) {
    Mc_Entry e{};
    static constexpr uint8_t TIME[8] = {0, 0, 0, 0, 1, 1, 0xD6, 0x07};
    std::memcpy(e.b, TIME, 8);
    std::memcpy(e.b + 8, TIME, 8);
    std::memcpy(e.b + 16, &size, 4);
    const uint16_t attr = is_dir ? 0x8427 : 0x8497;
    std::memcpy(e.b + 20, &attr, 2);
    std::memcpy(e.b + 32, name.data(), std::min<size_t>(name.size(), 31));
    return e;
}

int32_t mc_get_dir(uint32_t port, uint32_t mode, int32_t most, uint32_t table, std::string_view name) {
    if (port > 1) return E_PORT;
    const int p = int(port);
    // Mode 0 builds a new listing and sends its first part; any other mode sends the next part of
    // the listing already held. There is one listing for both ports, so a new one replaces
    // whatever was unfinished.
    if (mode == 0) {
        mc.dir.clear();
        mc.dir_pos = 0;
        const std::string path = mc_guest_path(p, name);
        const size_t cut = path.rfind('/');
        const std::string dir = cut == std::string::npos ? std::string() : path.substr(0, cut);
        const std::string pattern = cut == std::string::npos ? path : path.substr(cut + 1);
        if (!look(p, dir).is_dir) return E_MISSING;
        if (!dir.empty()) {
            if (mc_match(pattern, ".")) mc.dir.push_back(dir_entry(".", true, 0));
            if (mc_match(pattern, "..")) mc.dir.push_back(dir_entry("..", true, 0));
        }
        auto& t = mc_card(p);
        // The tree is sorted by path, so a folder's children follow it in
        // the byte order of their names.
        for (auto it = node_at(t, dir); it != t.end(); ++it) {
            const std::string_view np = sv(it->path);
            if (np.substr(0, dir.size()) != dir) break;
            // Paths that share the prefix but are not children must be skipped, not end the loop:
            // the folder itself, deeper nodes, and siblings such as "/A.x", which sorts between
            // "/A" and "/A/b" because a dot is less than a slash.
            if (!is_child(dir, np)) continue;
            const std::string_view last = np.substr(dir.size() + 1);
            if (!mc_match(pattern, last)) continue;
            uint32_t size = uint32_t(it->data.size());
            if (it->is_dir) {
                // A folder's size is its number of entries: two for "." and "..", plus one for
                // each direct child.
                size = 2;
                for (auto c = it + 1; c != t.end() && sv(c->path).substr(0, np.size()) == np; ++c)
                    if (is_child(np, sv(c->path))) ++size;
            }
            mc.dir.push_back(dir_entry(last, it->is_dir, size));
        }
    }
    const int64_t left = int64_t(mc.dir.size()) - mc.dir_pos;
    // A negative count becomes 0, and the count never exceeds what is left. With 10 entries and a
    // limit of 4, successive calls give 4, 4, 2 and then 0.
    const int64_t n = std::clamp<int64_t>(most, 0, std::max<int64_t>(left, 0));
    if (n > 0) {
        const auto* from = reinterpret_cast<const uint8_t*>(mc.dir.data() + mc.dir_pos);
        sif::ee_write(table, std::span<const uint8_t>(from, size_t(n) * sizeof(Mc_Entry)), "card listing table");
        mc.dir_pos += n;
    }
    if (ps2::cpu::debug_level > 0) core::eprintf_line("mc: getdir \"%s\" flags %d -> %d", name, mode, n);
    return int32_t(n);
}

int32_t mc_set_file_info(uint32_t port, uint32_t flags, uint32_t entry, std::string_view name) {
    if (port > 1) return E_PORT;
    const int p = int(port);
    const std::string old_path = mc_guest_path(p, name);
    if (old_path.empty()) return E_DIR;
    if (!look(p, old_path).found) return E_MISSING;
    // Only flag 0x10, the rename, has an effect. Other requests on an existing path succeed
    // without changing anything.
    if (!(flags & 0x10)) return 0;
    uint8_t raw[32];
    if (!sif::ee_read(entry + 32, raw, "card rename entry")) return E_DIR;
    // strnlen stops at 32, so a field with no closing zero gives a length of 32 and is refused by
    // the length check below.
    const std::string new_name(reinterpret_cast<const char*>(raw), strnlen(reinterpret_cast<const char*>(raw), 32));
    // A name is one component: anything that would move the node elsewhere
    // in the tree, or out of it, is refused.
    if (new_name.empty() || new_name.size() > 31 || new_name.find('/') != std::string::npos || new_name == "." ||
        new_name == "..")
        return E_DIR;
    const std::string new_path = std::string(parent_of(old_path)) + "/" + new_name;
    if (new_path == old_path) return 0;
    if (look(p, new_path).found) return E_DIR;
    auto& t = mc_card(p);
    // The slash at the end keeps siblings out: renaming "/A" moves "/A/x" but not "/AB".
    const std::string under = old_path + "/";
    std::vector<Mc_Node> moved;
    std::vector<std::string> old_paths;
    for (auto it = t.begin(); it != t.end();) {
        const std::string_view np = sv(it->path);
        if (np == old_path || np.substr(0, under.size()) == under) {
            old_paths.emplace_back(np);
            // The new path is the new name plus whatever followed the old one: with "/A" renamed
            // to "/B", "/A/x" becomes "/B/x". Nodes are taken out first and inserted after the
            // loop, because their sorted places change with the name.
            Mc_Node n = std::move(*it);
            n.path = core::Emu_String(new_path + std::string(np.substr(old_path.size())));
            moved.push_back(std::move(n));
            it = t.erase(it);
        } else {
            ++it;
        }
    }
    for (Mc_Node& n : moved) t.insert(node_at(t, sv(n.path)), std::move(n));
    // Open files follow their node, in the renamed folder too.
    for (Mc_File& f : mc.files) {
        const std::string_view fp = sv(f.path);
        if (f.port != p || f.path.empty()) continue;
        if (fp == old_path || fp.substr(0, under.size()) == under)
            f.path = core::Emu_String(new_path + std::string(fp.substr(old_path.size())));
    }
    if (!core::writes_suppressed) {
        // Both names of every moved node are noted as dirty: the old one is gone and the new one
        // has appeared.
        for (const std::string& o : old_paths) {
            card_dirty_note(mc_dirty[p], o);
            card_dirty_note(mc_dirty[p], new_path + o.substr(old_path.size()));
        }
        if (!mc_side_ready(p)) {
            const std::string from = mc_host_path(p, old_path), to = mc_host_path(p, new_path);
            std::error_code ec;
            if (host_io_fail) ec = std::make_error_code(std::errc::io_error);
            else if (through_link(p, old_path) || through_link(p, new_path))
                ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            else fs::rename(from, to, ec);
            if (ec) {
                core::eprintf_line("mcserv: cannot rename %s: %v", from, ec.message());
                // Written again node by node: the new ones made, the old ones
                // removed.
                for (const std::string& o : old_paths) {
                    // Queueing both names is enough. The old ones are no longer in the tree, so
                    // mc_retry removes them from the host, and it writes the new ones.
                    mc_pending[p].insert(o);
                    mc_pending[p].insert(new_path + o.substr(old_path.size()));
                }
            }
        }
    }
    return 0;
}

int32_t mc_delete(uint32_t port, std::string_view name) {
    if (port > 1) return E_PORT;
    const int p = int(port);
    const std::string path = mc_guest_path(p, name);
    if (path.empty()) return E_DIR;
    auto& t = mc_card(p);
    auto it = node_at(t, path);
    if (it == t.end() || sv(it->path) != path) return E_MISSING;
    // Nodes of siblings can lie between a folder and its children, so the scan goes on while the
    // prefix matches and refuses only on a real child.
    if (it->is_dir)
        for (auto c = it + 1; c != t.end() && sv(c->path).substr(0, path.size()) == path; ++c)
            if (is_child(path, sv(c->path))) return E_NOT_EMPTY;
    t.erase(it);
    mc_touch(p, path);
    return 0;
}

}  // namespace

std::string mc_host_path(int port, std::string_view card_path) {
    return core::fmt("%s/memcard%d%s%s", card_dir(), port, mc_side[port], card_path);
}

// Turns a guest's name into the tree's form: empty for the root, otherwise a leading slash and
// none at the end. A name without a leading slash starts from the port's current folder.
std::string mc_guest_path(int port, std::string_view name) {
    std::string full;
    if (!name.empty() && name[0] == '/') full = std::string(name);
    else full = std::string(sv(mc.cwd[port])) + "/" + std::string(name);
    std::vector<std::string_view> kept;
    std::string_view rest = full;
    while (!rest.empty()) {
        const size_t cut = rest.find('/');
        const std::string_view c = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // At the root, ".." has nothing to drop and is ignored, so the result cannot climb out
            // of the card. From "/A", the name "../B//x" becomes "/B/x".
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(c);
    }
    std::string out;
    for (std::string_view c : kept) {
        out += '/';
        out += c;
    }
    return out;
}

bool mc_match(std::string_view pattern, std::string_view name) {
    // Iterative, with the last star kept for backtracking: every split is
    // tried without recursion on the guest's pattern.
    size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p, ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more character and matching resumes after it.
            // For "a*c" against "abc", the star first takes nothing, "c" fails on "b", the star
            // takes "b", and "c" then matches.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The whole name has to match, so pattern left over after the trailing stars means failure.
    return p == pattern.size();
}

const Mc_Node* mc_find(int port, std::string_view path) { return find_node(port, path); }

// Sums the tree as it stands and does not load it, so mc_card must have run for the port first;
// mcserv_init sees to that.
int64_t mc_clusters_used(int port) {
    int64_t used = 0;
    for (const Mc_Node& n : mc.card[port]) used += node_clusters(n);
    return used;
}

bool mc_read_host(core::Emu_Vector<Mc_Node>& tree, int port) {
    tree.clear();
    bool whole = true;
    int64_t clusters = 0;
    struct Walk {
        std::string card_path;
        int depth;
    };
    std::vector<Walk> todo{{"", 0}};
    while (!todo.empty()) {
        // Folders still to be visited wait on a list instead of in recursion. The order of the
        // visit does not matter, since the tree is sorted at the end.
        const Walk w = todo.back();
        todo.pop_back();
        const std::string host = mc_host_path(port, w.card_path);
        std::error_code ec;
        fs::directory_iterator it(host, ec), end;
        if (ec) continue;  // no folder yet: an empty card
        for (; it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const std::string card_path = w.card_path + "/" + name;
            const fs::file_status st = it->symlink_status(ec);
            // Temporary files left from an unfinished write are not card contents. Skipping them
            // does not make the card count as incompletely read.
            if (ends_with(name, TMP_SUFFIX)) continue;
            if (fs::is_symlink(st)) {
                core::eprintf_line("mcserv: %s is a link; not part of the card", it->path().string());
                continue;
            }
            if (name.size() > 31) {
                core::eprintf_line("mcserv: %s has a name too long for a card; not read", it->path().string());
                // Clearing whole tells mc_card that the host folder holds something the tree
                // lacks, and this moves later writes to the side folder.
                whole = false;
                continue;
            }
            if (fs::is_directory(st)) {
                if (w.depth + 1 >= READ_DEPTH || ++clusters > MC_CLUSTERS) {
                    core::eprintf_line("mcserv: %s lies beyond what a card holds; not read", it->path().string());
                    whole = false;
                    continue;
                }
                tree.push_back({core::Emu_String(card_path), true, {}});
                todo.push_back({card_path, w.depth + 1});
                continue;
            }
            if (!fs::is_regular_file(st)) continue;
            const std::string hp = it->path().string();
            const uint64_t size = fs::file_size(it->path(), ec);
            const uint64_t room = uint64_t(MC_CLUSTERS - clusters) * MC_CLUSTER;
            if (ec || size > room) {
                core::eprintf_line("mcserv: %s lies beyond what a card holds; not read", hp);
                whole = false;
                continue;
            }
            const core::File_Bytes f = core::read_whole(hp, size);
            Mc_Node n{core::Emu_String(card_path), false, {}};
            if (f.err || f.bytes.size() != size) {
                core::eprintf_line("mcserv: cannot read %s: %v", hp,
                                   f.err ? f.err.text : core::fmt("%d of %d bytes", f.bytes.size(), size));
                whole = false;
            }
            // A file that could be read only in part still enters the tree with the bytes that
            // arrived, but whole is then false, so the original on the host is not written over.
            n.data.assign(f.bytes.begin(), f.bytes.end());
            clusters += node_clusters(n);
            tree.push_back(std::move(n));
        }
    }
    // The host gives entries in no fixed order, while node_at and the folder scans need the tree
    // sorted by path.
    std::sort(tree.begin(), tree.end(), [](const Mc_Node& a, const Mc_Node& b) { return sv(a.path) < sv(b.path); });
    return whole;
}

// Brings one host path into line with the tree: a node that exists is written, a missing one is
// removed. It can be repeated freely, which is what makes mc_retry possible. It does not test
// writes_suppressed; mc_touch and mc_retry do so before calling.
bool mc_write_host(int port, const std::string& card_path) {
    const std::string host = mc_host_path(port, card_path);
    const Mc_Node* n = card_path.empty() ? nullptr : find_node(port, card_path);
    std::string err;
    if (through_link(port, card_path)) {
        write_failed(port, card_path, core::fmt("mcserv: cannot write %s: %v", host, "the path passes through a link"));
        return false;
    }
    if (n) {
        // The root folder is made on the first write, not when the card is read, and the flag is
        // set only once the folder is really there. A failed attempt is therefore repeated on the
        // next write.
        if (!mc_side_made[port]) {
            const std::string root = mc_host_path(port, "");
            std::error_code ec;
            if (!host_io_fail) fs::create_directories(root, ec);
            mc_side_made[port] = !host_io_fail && fs::is_directory(root, ec);
        }
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(host, ec);
        // If the host has a folder where the card has a file, or the reverse, the old entry is
        // removed with all its contents first, since neither can be written over the other.
        if (fs::exists(st) && fs::is_directory(st) != n->is_dir && !host_remove(host, true, err)) {
            write_failed(port, card_path, core::fmt("mcserv: cannot remove %s: %v", host, err));
            return false;
        }
        if (n->is_dir) {
            if (!host_io_fail) fs::create_directory(host, ec);
            // The test is whether the folder exists now, not whether this call made it, so one
            // that was already there is a success.
            if (host_io_fail || !fs::is_directory(host, ec)) {
                write_failed(port, card_path,
                             core::fmt("mcserv: cannot write %s: %v", host,
                                       host_io_fail ? core::errno_error(EIO).text : ec.message()));
                return false;
            }
        } else {
            const core::Error e = host_write_atomic(host, std::span<const uint8_t>(n->data.data(), n->data.size()));
            if (e) {
                write_failed(port, card_path, core::fmt("mcserv: cannot write %s: %v", host, e));
                return false;
            }
        }
    } else {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(host, ec);
        // Removal is not recursive: a folder still holding something on the host fails and stays
        // pending until its contents are gone.
        if (fs::exists(st) && !host_remove(host, false, err)) {
            write_failed(port, card_path, core::fmt("mcserv: cannot remove %s: %v", host, err));
            return false;
        }
    }
    // Success clears the warning too, so a later failure of the same path is printed again.
    mc_pending[port].erase(card_path);
    mc_warned[port].erase(card_path);
    return true;
}

void mc_retry() {
    if (core::writes_suppressed) return;
    for (int port = 0; port < 2; ++port) {
        if (mc_pending[port].empty()) continue;
        // Works on a copy, because mc_write_host erases from and inserts into the set during the
        // loops.
        const std::vector<std::string> keys(mc_pending[port].begin(), mc_pending[port].end());
        // Existing nodes are written in ascending order, so "/B" is made before "/B/x" needs it.
        for (const std::string& k : keys)
            if (find_node(port, k)) mc_write_host(port, k);
        // Removals run in descending order, so "/A/x" goes before "/A", which could not be removed
        // while it still had contents.
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            if (!find_node(port, *it)) mc_write_host(port, *it);
    }
}

// Forgets all card state on both sides. Pending paths are dropped without another attempt, and
// since the loaded flags go with mc, the next use of a port reads its host folder again.
void cards_host_reset() {
    for (int port = 0; port < 2; ++port) {
        mc_side[port].clear();
        mc_side_made[port] = mc_side_full[port] = false;
        mc_pending[port].clear();
        mc_warned[port].clear();
        card_dirty_init(mc_dirty[port]);
        card_dirty_init(mcraw_dirty[port]);
    }
    mc = {};
    host_io_fail = false;
    dbcman_forget_warnings();
}

void mcserv_snap() { CORE_SNAP_ADD(&mc); }

void mcserv_init() {
    for (int port = 0; port < 2; ++port) {
        // A tree already held in mc is kept, not read again from the host.
        if (!mc.loaded[port]) mc_card(port);
        card_dirty_init(mc_dirty[port]);
    }
    // The hook list only grows, so the flag keeps a second call from registering the same hooks
    // twice.
    if (!mc_hooked) {
        mc_hooked = true;
        core::snap_hooks.push_back({mcserv_committed, mc_rewound, nullptr, nullptr});
    }
}

// Closes every file and forgets the folders, the listing and which ports were queried. The trees
// and pending host writes stay. Clearing a slot empties its path, which frees it for mc_open.
void mcserv_reboot() {
    for (Mc_File& f : mc.files) f = {};
    mc.cwd[0].clear();
    mc.cwd[1].clear();
    mc.dir.clear();
    mc.dir_pos = 0;
    mc.known[0] = mc.known[1] = false;
}

// Reads the arguments from the request buffer, runs the function and puts its result in the first
// word of the same buffer. It returns false, with the buffer unchanged, for an unknown function
// number or a write request too short for its lead bytes.
bool mc_server(uint32_t fno, std::span<uint8_t> buf, uint32_t) {
    const std::string name = buf_text(buf, NAME_AT, NAME_MAX);
    const uint32_t w0 = buf_word(buf, 0);
    int32_t r;
    switch (fno) {
        case 1: r = mc_get_info(buf); break;
        case 2: r = mc_open(w0, buf_word(buf, 8), name); break;
        case 3: r = mc_close(w0); break;
        case 4: r = mc_seek(w0, int32_t(buf_word(buf, 16)), buf_word(buf, 20)); break;
        case 5: r = mc_read(w0, buf_word(buf, 12), buf_word(buf, 24), buf_word(buf, 28)); break;
        case 6: {
            // The lead length comes from the guest and is capped at 16. The buffer must really
            // hold that many bytes from offset 32, or the subspan would run past its end.
            const size_t lead = std::min<size_t>(buf_word(buf, 20), 16);
            if (buf.size() < LEAD_AT + lead) return false;
            r = mc_write(w0, buf_word(buf, 12), buf_word(buf, 24), buf.subspan(LEAD_AT, lead));
            break;
        }
        case 10:
        case 16:
        case 17:
        case 20: r = 0; break;
        case 12: r = mc_chdir(w0, buf_word(buf, 16), name); break;
        case 13: r = mc_get_dir(w0, buf_word(buf, 8), int32_t(buf_word(buf, 12)), buf_word(buf, 16), name); break;
        case 14: r = mc_set_file_info(w0, buf_word(buf, 8), buf_word(buf, 16), name); break;
        case 15: r = mc_delete(w0, name); break;
        case 18:
            if (w0 > 1) r = E_PORT;
            else r = look(int(w0), mc_guest_path(int(w0), name)).is_dir ? 254 : E_MISSING;
            break;
        case 21: r = 1; break;
        case 112:
        case 254:
            // These two calls answer with three words and return directly, so the common result
            // store below does not touch them.
            buf_set(buf, 0, 0);
            buf_set(buf, 4, 0x20A);
            buf_set(buf, 8, 0x20E);
            return true;
        default: return false;
    }
    buf_set(buf, 0, uint32_t(r));
    log_call(fno, buf, r);
    return true;
}

}  // namespace ps2::iop::cards
