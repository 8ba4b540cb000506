// What the card models, the folder server and the controller manager share
// inside the package: the raw cards' records, the folder cards' trees, the
// change records that bring the host files in line after a rewind, and the
// controller manager's sockets with the card protocol's state.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_snap.h"
#include "core/core_type.h"
#include "ps2/iop/cards/cards.h"

namespace ps2::iop::cards {

// ---------------------------------------------------------------------------
// Host file calls of the card code go through this seam, so that tests can
// make them fail (and then succeed again) and watch that nothing is lost.
extern bool host_io_fail;
core::Error host_write_atomic(const std::string& path, std::span<const uint8_t> bytes);

// The card folder: the setting MC when set, else card_folder.
std::string card_dir();

// ---------------------------------------------------------------------------
// Change records: which keys changed in the last rollback commits, kept on
// the host heap so that they survive every rewind.
template <class K>
struct Card_Dirty {
    std::map<K, int64_t> seen;
    int64_t count = 0;
};
template <class K>
void card_dirty_init(Card_Dirty<K>& d) {
    d.seen.clear();
    d.count = 0;
}
template <class K>
void card_dirty_note(Card_Dirty<K>& d, const K& key) {
    d.seen[key] = d.count;
}
template <class K>
void card_dirty_committed(Card_Dirty<K>& d, int64_t slot) {
    if (slot < core::SNAP_SLOT_ROLLBACK || core::writes_suppressed) return;
    d.count += 1;
    std::vector<K> old;
    for (const auto& [k, c] : d.seen)
        if (c < d.count - 8) old.push_back(k);
    for (const K& k : old) d.seen.erase(k);
}
// The keys to write again after a rewind to the slot, ascending.
template <class K>
std::vector<K> card_dirty_rewound(Card_Dirty<K>& d, int64_t slot) {
    std::vector<K> keys;
    if (slot <= core::SNAP_SLOT_FILE) {
        d.seen.clear();
        return keys;
    }
    if (core::writes_suppressed) return keys;
    for (auto& [k, c] : d.seen) {
        keys.push_back(k);
        c = d.count;
    }
    return keys;
}
// ".state-<frame>" or ".state-<frame>-<n>", the first that names nothing yet.
std::string card_side_suffix(const std::string& path);

// ---------------------------------------------------------------------------
// Raw cards.

struct Mcraw_Block {
    uint8_t b[MC_BLOCK];
};
CORE_TYPE(Mcraw_Block, CORE_FIELD(b))
struct Mcraw_Card {
    bool present;
    Mcraw_Block* blocks[MC_BLOCKS];
};
CORE_TYPE(Mcraw_Card, CORE_FIELD(present), CORE_FIELD_TAG(blocks, "own"))

extern Mcraw_Card mcraw[2];
extern bool mcraw_pending[2][MC_BLOCKS];
extern bool mcraw_port_pending[2];
extern bool mcraw_warned[2];
extern std::string mcraw_side[2];
extern Card_Dirty<uint32_t> mcraw_dirty[2];

std::string mcraw_path(int port);
bool mcraw_load(int port);
bool mcraw_present(int port);
bool mcraw_read(int port, uint32_t page, std::span<uint8_t> dst);
bool mcraw_erase(int port, uint32_t page);
void mcraw_flush(int port);
std::string mcraw_write_host(int port, std::span<const uint32_t> blocks);
bool mcraw_same_as_image(int port);
void mcraw_side_set(int port, const std::string& suffix);
void mcraw_committed(int64_t slot);
void mcraw_rewound(int64_t slot);

// ---------------------------------------------------------------------------
// Folder cards. A card holds 8,192 clusters of 1 KiB: a file takes one per
// started KiB, a folder one.
constexpr int64_t MC_CLUSTERS = 8192;
constexpr int64_t MC_CLUSTER = 1024;

struct Mc_Node {
    core::Emu_String path;
    bool is_dir;
    core::Emu_Vector<uint8_t> data;
};
CORE_TYPE(Mc_Node, CORE_FIELD(path), CORE_FIELD(is_dir), CORE_FIELD(data))
struct Mc_File {
    int32_t port;
    core::Emu_String path;
    int64_t pos;
};
CORE_TYPE(Mc_File, CORE_FIELD(port), CORE_FIELD(path), CORE_FIELD(pos))
struct Mc_Entry {
    uint8_t b[64];
};
CORE_TYPE(Mc_Entry, CORE_FIELD(b))
// A port's tree is kept sorted by path (byte order), so that listings and
// the ordered writes after a rewind need no sorting.
struct Mc_State {
    core::Emu_Vector<Mc_Node> card[2];
    bool loaded[2];
    core::Emu_String cwd[2];
    bool known[2];
    core::Emu_Vector<Mc_File> files;
    core::Emu_Vector<Mc_Entry> dir;
    int64_t dir_pos;
};
CORE_TYPE(Mc_State, CORE_FIELD(card), CORE_FIELD(loaded), CORE_FIELD(cwd), CORE_FIELD(known), CORE_FIELD(files),
          CORE_FIELD(dir), CORE_FIELD(dir_pos))

extern Mc_State mc;
extern std::string mc_side[2];
extern bool mc_side_made[2];
extern bool mc_side_full[2];
extern Card_Dirty<std::string> mc_dirty[2];
// Card paths whose write-through failed, tried again at every vertical blank.
extern std::set<std::string> mc_pending[2];

std::string mc_host_path(int port, std::string_view card_path);
std::string mc_guest_path(int port, std::string_view name);
bool mc_match(std::string_view pattern, std::string_view name);
// Reads a port's host folder into a sorted tree; false when a file could not
// be read whole.
bool mc_read_host(core::Emu_Vector<Mc_Node>& tree, int port);
bool mc_write_host(int port, const std::string& card_path);
void mc_retry();
// Forgets the host-side bookkeeping of both card models and the controller
// manager's once-per-process notes (tests start each case from nothing).
void cards_host_reset();
bool mcserv_same_as_host(int port);
bool mc_side_ready(int port);
void mcserv_committed(int64_t slot);
void mc_rewound(int64_t slot);
const Mc_Node* mc_find(int port, std::string_view path);
int64_t mc_clusters_used(int port);

// ---------------------------------------------------------------------------
// The controller manager and its card protocol.
struct Dbc_Socket {
    bool used;
    int32_t flags, type, port, slot, sub;
    uint8_t name[16];
    int32_t addr[2];
    int32_t driver;
};
CORE_TYPE(Dbc_Socket, CORE_FIELD(used), CORE_FIELD(flags), CORE_FIELD(type), CORE_FIELD(port), CORE_FIELD(slot),
          CORE_FIELD(sub), CORE_FIELD(name), CORE_FIELD(addr), CORE_FIELD(driver))
struct Dbc_Pad_Driver {
    uint8_t id;
    uint8_t filler[4];
};
CORE_TYPE(Dbc_Pad_Driver, CORE_FIELD(id), CORE_FIELD(filler))
enum class Dbc_Servers : int32_t { Fast = 0, Sid_131b = 1, Sid_900 = 2 };
struct Dbc {
    Dbc_Socket sockets[16];
    int32_t flag_buf;
    int32_t frame[4];
    Dbc_Pad_Driver pad;
    Dbc_Servers servers;
};
CORE_TYPE(Dbc, CORE_FIELD(sockets), CORE_FIELD(flag_buf), CORE_FIELD(frame), CORE_FIELD(pad), CORE_FIELD(servers))

struct Mc2_Params {
    int32_t start, count, size, ppb, total, bk1, bk2, src, dst, ecc;
};
CORE_TYPE(Mc2_Params, CORE_FIELD(start), CORE_FIELD(count), CORE_FIELD(size), CORE_FIELD(ppb), CORE_FIELD(total),
          CORE_FIELD(bk1), CORE_FIELD(bk2), CORE_FIELD(src), CORE_FIELD(dst), CORE_FIELD(ecc))
struct Mc2_Status {
    int32_t seq, driver, result;
    uint8_t extra[116];
};
CORE_TYPE(Mc2_Status, CORE_FIELD(seq), CORE_FIELD(driver), CORE_FIELD(result), CORE_FIELD(extra))
static_assert(sizeof(Mc2_Status) == 128);
struct Mc2 {
    Mc2_Status status;
    int32_t toggle;
    bool fresh[2];
    bool s1;
    uint8_t page[1056];
    uint8_t verify[1056];
    int64_t port;
    Mc2_Params p;
    int32_t eccsize, xfer;
};
CORE_TYPE(Mc2, CORE_FIELD(status), CORE_FIELD(toggle), CORE_FIELD(fresh), CORE_FIELD(s1), CORE_FIELD(page),
          CORE_FIELD(verify), CORE_FIELD(port), CORE_FIELD(p), CORE_FIELD(eccsize), CORE_FIELD(xfer))

struct Dbc_Endpoint {
    int32_t type, port;
};
constexpr Dbc_Endpoint dbc_endpoints[4] = {{1, 0}, {1, 1}, {2, 2}, {2, 3}};

extern Dbc dbc;
extern Mc2 mc2;

bool dbc_connected(int endpoint);
void dbcman_forget_warnings();
bool dbc_assign();
void dbc_flags_push();
void dbc_pad_fill(std::span<uint8_t> buf, int32_t pad, int32_t f);
// One device command; the request is the first len bytes of buf, results
// go into buf.
int32_t dbc_cmd(uint32_t socket, uint32_t command, std::span<uint8_t> buf, size_t len, bool query);
int32_t mc2_cmd(int endpoint, uint32_t c, std::span<uint8_t> buf, size_t len);
bool mc2_signal(int endpoint, int which, uint32_t offset, std::span<const uint8_t> bytes);
// The 3-byte code of a 128-byte chunk.
void mc2_ecc_chunk(const uint8_t* chunk, uint8_t out[3]);
void mc2_ecc_fill();
bool mc2_ecc_check();

}  // namespace ps2::iop::cards
