// The cdrom devices of ioman as the host serves them to the game's IOP
// modules: files of the disc (and of the IOP's ROM) opened by name through
// the same file table as the EE's file server, read into IOP memory.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::cdvd {

namespace {

constexpr uint64_t SERVED = 1ull << 32;
uint64_t served(int64_t v0) { return SERVED | uint32_t(v0); }
uint32_t arg(int i) { return uint32_t(psx::cpu::state.r[4 + i]); }

uint64_t open(uint32_t name_at, uint32_t flags) {
    const std::string_view name = loader::iop_cstring(name_at);
    const size_t colon = name.find(':');
    const std::string_view dev = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
    if (dev != "cdrom" && dev != "cdrom0" && dev != "rom0") {
        uint32_t tag = 0;
        std::memcpy(&tag, name.data(), std::min<size_t>(name.size(), 4));
        core::compat_unknown(17, tag, 0, 0, uint32_t(psx::cpu::state.r[31]), 0);
        core::eprintf_line("iop: ioman open \"%s\" on no device here", name);
        return served(-19);
    }
    return served(sif::iop_file_open(name, flags));
}

uint64_t read(int32_t fd, uint32_t buffer, uint32_t size) {
    Disc_File file;
    int64_t pos = 0;
    if (!sif::iop_file_at(fd, file, pos)) return served(-9);
    // Clipped at the end of the memory the buffer lies in, never wrapping.
    std::span<uint8_t> to = iop_span_w(buffer, size);
    const int64_t got = sif::iop_file_read(fd, to);
    if (got < 0) return served(got);
    gd_file_load(GD_IOP, file, pos, buffer, to.first(size_t(got)));
    return served(got);
}

}  // namespace

uint64_t ioman_fn(uint32_t fno) {
    switch (fno) {
    case 4: return open(arg(0), arg(1));
    case 5: return served(sif::iop_file_close(int32_t(arg(0))));
    case 6: return read(int32_t(arg(0)), arg(1), arg(2));
    case 8: return served(sif::iop_file_seek(int32_t(arg(0)), int32_t(arg(1)), arg(2)));
    default: return 0;
    }
}

}  // namespace ps2::iop::cdvd
