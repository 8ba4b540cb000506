// Memory cards across snapshots, rollback and save states. The cards live
// in snapshot memory and are restored with the machine; the host files are
// the player's and keep the newest save. After a rewind, what changed in the
// last rollback frames is written again; after a snapshot or state load
// whose card differs from the host's, the card's writes go to a side file or
// folder, so a card from another timeline never overwrites the player's.
#include <filesystem>

#include "core/core_compat.h"
#include "ps2/iop/cards/cards_internal.h"

namespace ps2::iop::cards {

std::string card_side_suffix(const std::string& path) {
    const int64_t frame = core::compat_frames;
    std::string suffix = core::fmt(".state-%d", frame);
    std::error_code ec;
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(path + suffix, ec)); ++n) {
        if (n > 65535) CORE_STOP("card_side_suffix: no free side name");
        suffix = core::fmt(".state-%d-%d", frame, n);
    }
    return suffix;
}

void mcraw_committed(int64_t slot) {
    card_dirty_committed(mcraw_dirty[0], slot);
    card_dirty_committed(mcraw_dirty[1], slot);
}

void mcraw_rewound(int64_t slot) {
    for (int port = 0; port < 2; ++port) {
        std::fill(std::begin(mcraw_pending[port]), std::end(mcraw_pending[port]), false);
        mcraw_port_pending[port] = false;
        if (slot <= core::SNAP_SLOT_FILE && !core::writes_suppressed) {
            mcraw_side_set(port, "");
            if (!mcraw_same_as_image(port)) {
                const std::string image = core::fmt("%s/memcard%d.ps2", card_dir(), port);
                mcraw_side_set(port, card_side_suffix(image));
                core::eprintf_line("mc2: the save state's card %d is not its image; its writes go to %s", port,
                                   image + mcraw_side[port]);
            }
        }
        for (uint32_t block : card_dirty_rewound(mcraw_dirty[port], slot)) {
            mcraw_pending[port][block] = true;
            mcraw_port_pending[port] = true;
        }
    }
}

void mcserv_committed(int64_t slot) {
    card_dirty_committed(mc_dirty[0], slot);
    card_dirty_committed(mc_dirty[1], slot);
}

void mc_rewound(int64_t slot) {
    for (int port = 0; port < 2; ++port) {
        if (slot <= core::SNAP_SLOT_FILE && !core::writes_suppressed) {
            mc_side[port].clear();
            mc_side_full[port] = mc_side_made[port] = false;
            // Writes that failed belong to the timeline just left; the
            // restored tree is what the host must hold from now on.
            mc_pending[port].clear();
            if (mc.loaded[port] && !mcserv_same_as_host(port)) {
                const std::string root = core::fmt("%s/memcard%d", card_dir(), port);
                mc_side[port] = card_side_suffix(root);
                core::eprintf_line("mcserv: the save state's card %d is not the host's; its writes go to %s", port,
                                   root + mc_side[port]);
            }
        }
        const std::vector<std::string> keys = card_dirty_rewound(mc_dirty[port], slot);
        for (const std::string& k : keys)
            if (mc_find(port, k)) mc_write_host(port, k);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            if (!mc_find(port, *it)) mc_write_host(port, *it);
    }
}

bool mcserv_same_as_host(int port) {
    core::Emu_Vector<Mc_Node> host;
    mc_read_host(host, port);
    const auto& t = mc.card[port];
    if (host.size() != t.size()) return false;
    for (size_t i = 0; i < t.size(); ++i)
        if (host[i].path != t[i].path || host[i].is_dir != t[i].is_dir || host[i].data != t[i].data) return false;
    return true;
}

bool mc_side_ready(int port) {
    if (mc_side[port].empty() || mc_side_full[port]) return false;
    mc_side_full[port] = true;
    const std::string root = mc_host_path(port, "");
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    mc_side_made[port] = std::filesystem::is_directory(root, ec);
    std::vector<std::string> paths;
    for (const Mc_Node& n : mc.card[port]) paths.emplace_back(n.path.data(), n.path.size());
    for (const std::string& p : paths) mc_write_host(port, p);
    return true;
}

void card_quit() {
    static bool quitting = false;
    if (quitting) return;  // a fatal stop inside the flush itself
    quitting = true;
    mcraw_flush_all();
    for (int port = 0; port < 2; ++port) {
        int64_t n = 0;
        for (bool p : mcraw_pending[port]) n += p;
        if (n) core::eprintf_line("mc2: %d changed blocks of %s were not written", n, mcraw_path(port));
        for (const std::string& k : mc_pending[port])
            core::eprintf_line("mcserv: %s was not written", mc_host_path(port, k));
    }
    quitting = false;
}

}  // namespace ps2::iop::cards
