// The host's module-load server LOADFILE: IOP modules from the disc or from
// IOP memory (loaded only when the game's own IOP modules run), their stop
// and unload, and EE executables loaded whole or by section.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/cards/cards.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif_internal.h"

namespace ps2::iop::sif {

namespace {

// Serves module-load requests by function number, using one buffer for both the request and its
// answer. A load from a path or from IOP memory first answers 2, and the loader's own result
// replaces that only when it ran and its low word is not negative. Other calls write their result
// straight into the first word or words.
constexpr size_t PATH_AT = 8, ARGS_AT = 260, TEXT_MAX = 252;
constexpr int32_t NO_MODULE_FILE = -203;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The length is capped at 252, so a stated 300 yields bytes 260 to 511. subspan does not check its
// bounds, so the buffer must reach that far.
std::span<const uint8_t> args_of(std::span<const uint8_t> buf, uint32_t len) {
    return buf.subspan(ARGS_AT, std::min<size_t>(len, TEXT_MAX));
}

// Splits the result into a low word at 0 and a high word at 4, leaving the path and argument text
// from byte 8 on intact.
void answer(std::span<uint8_t> buf, int64_t r) {
    buf_set(buf, 0, uint32_t(r));
    buf_set(buf, 4, uint32_t(uint64_t(r) >> 32));
}

void load_module_file(std::span<uint8_t> buf) {
    const std::string path = buf_text(buf, PATH_AT, TEXT_MAX);
    core::eprintf_line("sif: load module %q", path);
    const bool disc_path = starts_with(path, "cdrom");
    std::vector<uint8_t> image;
    bool have_image = false;
    // A rom0: path is never looked up on the disc; its image stays empty and the load keeps the
    // answer 2.
    if (loader::run_irx && !starts_with(path, "rom0:")) have_image = cdvd::disc_file(path, image, true);
    // The arguments' length is word 0 of the request, which the answer
    // overwrites: take them first.
    const std::span<const uint8_t> args = args_of(buf, buf_word(buf, 0));
    cards::dbcman_version(path, image);
    answer(buf, 2);
    // Without an image, a disc path must at least resolve, so a missing file fails even when
    // modules are not run. Paths with other prefixes are not checked.
    if (disc_path && !have_image) {
        cdvd::Disc_File f;
        std::string host;
        if (!cdvd::disc_resolve(path, 0, f, host)) {
            // Only the low word changes; the high word stays 0 from the answer above.
            buf_set(buf, 0, uint32_t(NO_MODULE_FILE));
            core::eprintf_line("sif: load module %q: no such file", path);
            return;
        }
    }
    if (loader::run_irx && have_image && loader::irx_hle_check(image)) {
        const int64_t r = loader::iop_load(image, path, args);
        if (int32_t(r) >= 0) answer(buf, r);
    }
}

void load_module_buffer(std::span<uint8_t> buf) {
    const uint32_t addr = buf_word(buf, 0);
    // The span asks for up to 2 MiB from the address, as no image length is read from the request.
    std::span<const uint8_t> image = iop_span(addr, 0x200000);
    const std::string name = irx_module_name(image);
    if (ps2::cpu::debug_level > 0) core::eprintf_line("sif: load module buffer %x %q", addr, name);
    cards::dbcman_version(name, image);
    answer(buf, 2);
    if (loader::run_irx && loader::irx_hle_check(image)) {
        const int64_t r = loader::iop_load(image, name, args_of(buf, buf_word(buf, 4)));
        if (int32_t(r) >= 0) answer(buf, r);
    }
}

}  // namespace

// Reads the name through the first program header, which must have the IOP module type. The name
// lies 26 bytes into that header's data: with data at 0x74 it starts at 0x8E. Anything else gives
// an empty name.
std::string irx_module_name(std::span<const uint8_t> image) {
    if (image.size() < 52 || std::memcmp(image.data(), "\x7F" "ELF", 4) != 0) return {};
    const uint32_t ph = buf_word(image, 28);
    if (buf_word(image, ph) != 0x70000080u) return {};
    // Added in 64 bits, so a huge offset cannot wrap around and pass the size check.
    const uint64_t at = uint64_t(buf_word(image, uint64_t(ph) + 4)) + 26;
    if (at >= image.size()) return {};
    return buf_text(image, size_t(at), 64);
}

// An unknown function number returns false and leaves the buffer untouched.
bool loadfile_server(uint32_t fno, std::span<uint8_t> buf, uint32_t) {
    switch (fno) {
        case 0: load_module_file(buf); return true;
        case 1: {
            // Both texts are copied into strings before the result overwrites the buffer's start.
            const uint32_t r = loadelf(buf_text(buf, PATH_AT, TEXT_MAX), buf_text(buf, ARGS_AT, TEXT_MAX));
            buf_set(buf, 0, r);
            for (size_t w = 1; w < 4; ++w) buf_set(buf, 4 * w, 0);
            return true;
        }
        case 6: load_module_buffer(buf); return true;
        case 7: answer(buf, loader::module_stop(int32_t(buf_word(buf, 0)), args_of(buf, buf_word(buf, 4)))); return true;
        case 8: buf_set(buf, 0, uint32_t(loader::module_unload(int32_t(buf_word(buf, 0))))); return true;
        case 255: std::memcpy(buf.data(), sif.versions.loadfile, 4); return true;
        default: return false;
    }
}

}  // namespace ps2::iop::sif
