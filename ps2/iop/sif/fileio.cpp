// The host's file server FILEIO: the open-file table that the EE's file
// library reaches through SIF RPC (and that the IOP's own file library
// shares), files of the disc image and of the IOP's ROM, the versions of the
// file and loader servers read from an IOP replacement image, and the check
// that open files can be reopened when a saved state is loaded.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/sif/sif_internal.h"

namespace ps2::iop::sif {

// Keeps the table of open files and serves the EE's file calls from it. A descriptor is an index
// into fileio.files, and file_in_use tells a taken slot from a free one. fileio_server decodes a
// call, works through the same open, close, read and seek functions that the IOP side uses, and
// builds a reply record. That record goes to the EE address which function 255 stored beforehand,
// and the done command follows it. Errors are negative results such as -2, -9, -19 and -22.
// reset_image_versions reads module versions out of an image, and fileio_check walks the table for
// files that could not be reopened.
Fileio fileio;

namespace {

constexpr uint8_t ROMVER[16] = {'0', '2', '3', '0', 'A', 'C', '2', '0', '0', '8', '0', '1', '0', '1', '\n', 0};
constexpr uint32_t CMD_FILEIO_DONE = 0x80000011u;
constexpr int64_t READ_END_HOLD = 29491;  // 0.1 ms: the RPC end follows the done command
constexpr size_t NAME_MAX = 1024;

// substr cuts to what is there, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void default_versions(Module_Versions& v) {
    std::memcpy(v.loadfile, "3000", 4);
    std::memcpy(v.fileio, "3000", 4);
}

// The stat record of a disc entry: mode, size and three equal times.
void stat_fill(std::span<uint8_t> rec, const core::disc::Entry& e, bool times) {
    // Clearing first leaves zero in the fields not set below, among them the word at 4 and,
    // without times, everything from 12 on.
    std::fill(rec.begin(), rec.end(), uint8_t(0));
    buf_set(rec, 0, e.dir ? 0x116D : 0x2124);
    buf_set(rec, 8, e.size);
    if (!times) return;
    // The directory record's day-and-time bytes, second first as the
    // console keeps them, then month and year.
    const uint8_t* d = e.date;
    // The first date byte counts years from 1900: 104 gives 2004, which is 0x07D4 and is stored as
    // D4 then 07. With times, the record must hold at least 36 bytes.
    const uint16_t year = uint16_t(1900 + d[0]);
    const uint8_t t[8] = {0, d[5], d[4], d[3], d[2], d[1], uint8_t(year), uint8_t(year >> 8)};
    for (size_t at : {12, 20, 28}) std::memcpy(rec.data() + at, t, 8);
}

// The device name is split from its unit digit, which selects the disc layer: "cdrom1:\X" becomes
// device "cdrom", layer 1 and path "\X". A name with no colon has an empty device and fails with
// -19, as does a unit of two digits.
int32_t fileio_stat(const std::string& name, std::span<uint8_t> rec) {
    const size_t colon = name.find(':');
    std::string dev = colon == std::string::npos ? std::string() : name.substr(0, colon);
    size_t digits = 0;
    while (!dev.empty() && dev.back() >= '0' && dev.back() <= '9') dev.pop_back(), ++digits;
    if (dev != "cdrom" || digits > 1) {
        core::eprintf_line("fileio: getstat %q on no device here", name);
        return -19;
    }
    const int layer = digits ? name[colon - 1] - '0' : 0;
    std::string rest = colon == std::string::npos ? name : name.substr(colon + 1);
    // An empty path and the spellings of the current directory all become the root, which is
    // handled apart from the lookup below.
    if (rest.empty() || rest == "." || rest == "\\." || rest == "\\") rest = "\\";
    core::disc::Entry e;
    if (layer <= 1 && cdvd::mounted_disc.volume_size != 0) {
        // The root has no entry to look up, so it counts as found when its layer exists; for layer
        // 1 that means a layer1_size other than 0.
        bool found = rest == "\\" ? (layer == 0 || cdvd::mounted_disc.layer1_size != 0) : cdvd::disc_lookup(rest, layer, e);
        if (rest == "\\" && found) e = layer == 1 ? cdvd::mounted_disc.root1 : cdvd::mounted_disc.root;
        if (found) {
            stat_fill(rec, e, true);
            return 0;
        }
    }
    core::eprintf_line("fileio: getstat %q not found", name);
    return -2;
}

}  // namespace

// A slot is taken when it holds a disc file or ROM bytes. Closing a file assigns an empty
// Iop_File, which fails both tests and frees the slot.
bool file_in_use(const Iop_File& f) { return f.file.disc || !f.file.rom.empty(); }

int32_t fileio_open(std::string_view name, uint32_t flags) {
    cdvd::Disc_File file;
    std::string where;
    bool found = false;
    if (starts_with(name, "rom0:")) {
        if (name.substr(5) == "ROMVER") {
            // The span points at the constant array itself, so nothing is copied and the bytes
            // outlive the descriptor. The size of 16 includes the closing zero.
            file.rom = std::span<const uint8_t>(ROMVER, sizeof ROMVER);
            file.size = sizeof ROMVER;
            where = "the IOP's ROM";
            found = true;
        }
    } else {
        std::string host;
        found = cdvd::disc_resolve(name, 0, file, host);
        where = "the disc";
    }
    // The low two flag bits must be exactly 1: flags 1 opens the file, while 2 and 3 fail with -2
    // just like a missing file.
    if (!found || (flags & 3) != 1) {
        core::eprintf_line("fileio: open %q flags %x failed", name, flags);
        return -2;
    }
    if (ps2::cpu::debug_level > 0)
        core::eprintf_line("fileio: open %q -> %s lba %d (%d bytes)", name, where, file.lba, file.size);
    // This must come before the slot is filled, because std::move then takes the contents of file.
    cdvd::gd_note(file, file.lba, name);
    // The lowest free slot is reused, so with 0 and 2 taken the new descriptor is 1; the table
    // grows when no slot is free.
    size_t fd = 0;
    while (fd < fileio.files.size() && file_in_use(fileio.files[fd])) ++fd;
    if (fd == fileio.files.size()) fileio.files.emplace_back();
    fileio.files[fd] = Iop_File{std::move(file), 0};
    return int32_t(fd);
}

Iop_File* file_get(int32_t fd) {
    // The sign is tested before the cast, since a negative descriptor would turn into a huge
    // index. Closed slots give null like indices past the end.
    if (fd < 0 || size_t(fd) >= fileio.files.size() || !file_in_use(fileio.files[size_t(fd)])) return nullptr;
    return &fileio.files[size_t(fd)];
}

int32_t file_close(int32_t fd) {
    Iop_File* f = file_get(fd);
    if (!f) return -9;
    *f = Iop_File{};
    return 0;
}

// With a size of 16 and a position of 10, a request for 100 bytes gives 6. A negative request or a
// position past the end gives 0.
int64_t file_left(const Iop_File& f, int64_t n) { return std::max<int64_t>(0, std::min(n, f.file.size - f.pos)); }

int64_t file_read(Iop_File& f, std::span<uint8_t> buffer) {
    const int64_t n = file_left(f, int64_t(buffer.size()));
    const int64_t got = cdvd::disc_file_read(f.file, f.pos, buffer.first(size_t(n)), true);
    // The position moves by what was delivered, not by what was asked, so a short read continues
    // at the next unread byte.
    f.pos += got;
    return got;
}

int64_t file_seek(int32_t fd, int64_t offset, uint32_t whence) {
    Iop_File* f = file_get(fd);
    if (!f) return -9;
    if (whence > 2) return -22;
    const int64_t base = whence == 0 ? 0 : whence == 1 ? f->pos : f->file.size;
    // The position stays between 0 and the file's size: in a 16-byte file, offset -4 from the end
    // gives 12 and offset 4 from the end gives 16.
    f->pos = std::clamp<int64_t>(base + offset, 0, f->file.size);
    return f->pos;
}

// Slots are emptied but stay in the table for reuse. With reply_buf at 0, no reply record is
// written until function 255 gives an address again.
void fileio_reset() {
    for (Iop_File& f : fileio.files) f = Iop_File{};
    fileio.reply_buf = 0;
    default_versions(sif.versions);
}

bool fileio_server(uint32_t fno, std::span<uint8_t> buf, uint32_t) {
    if (fno == 255) {
        // The address must be taken before the version digits overwrite the same word of the
        // buffer.
        fileio.reply_buf = buf_word(buf, 0);
        std::memcpy(buf.data(), sif.versions.fileio, 4);
        buf_set(buf, 4, 0);
        return true;
    }
    // The word at 12 is the descriptor for close, read and seek. For open it holds the flags, and
    // for stat a value that is passed back in the reply.
    const int32_t fd = int32_t(buf_word(buf, 12));
    uint8_t reply[88] = {};
    size_t reply_size = 32;
    int32_t result = 0;
    bool disc_read = false;
    switch (fno) {
        case 0: result = fileio_open(buf_text(buf, 20, NAME_MAX), buf_word(buf, 12)); break;
        case 1: result = file_close(fd); break;
        case 2: {
            Iop_File* f = file_get(fd);
            if (!f) {
                result = -9;
                break;
            }
            disc_read = f->file.disc;
            const uint32_t dst = buf_word(buf, 16);
            // The count is cut to the rest of the file before the range check, so a large request
            // near the end of a file is judged by the bytes it will really write.
            const int64_t n = file_left(*f, int64_t(buf_word(buf, 20)));
            if (n > 0 && !ee_range_ok(dst, uint64_t(n))) {
                core::eprintf_line("fileio: read of %d bytes into %08x lies outside EE memory", n, dst);
                result = -22;
                break;
            }
            std::vector<uint8_t> data(static_cast<size_t>(n));
            // file_read advances the position, so the start offset is saved for gd_file_load.
            const int64_t at = f->pos;
            const int64_t got = file_read(*f, data);
            cdvd::gd_file_load(cdvd::GD_EE, f->file, at, dst, std::span<const uint8_t>(data).first(size_t(got)));
            ee_write(dst, std::span<const uint8_t>(data).first(size_t(got)), "fileio read buffer");
            result = int32_t(got);
            break;
        }
        case 3: result = -9; break;
        case 4: result = int32_t(file_seek(fd, int32_t(buf_word(buf, 16)), buf_word(buf, 20))); break;
        case 12: {
            // The 64-byte stat record fills bytes 24 to 87 of the reply, which is why this reply
            // has 88 bytes instead of 32.
            result = fileio_stat(buf_text(buf, 16, NAME_MAX), std::span<uint8_t>(reply).subspan(24, 64));
            buf_set(reply, 20, buf_word(buf, 12));
            reply_size = 88;
            break;
        }
        case 23:
            if (starts_with(buf_text(buf, 12, NAME_MAX), "cdrom")) return false;
            result = -19;
            break;
        default: return false;
    }
    if (ps2::cpu::debug_level == 2) core::eprintf_line("fileio: fno %d fd %d -> %d", fno, fd, result);
    // The reply repeats words 0, 4 and 8 of the call. They must be copied before word 0 of the
    // buffer becomes the answer 1.
    buf_set(reply, 0, buf_word(buf, 0));
    buf_set(reply, 4, fno);
    buf_set(reply, 8, buf_word(buf, 4));
    buf_set(reply, 12, buf_word(buf, 8));
    buf_set(reply, 16, uint32_t(result));
    // The record is written before the done command is sent, so that the EE finds the result in
    // place when it handles the command.
    if (fileio.reply_buf) ee_write(fileio.reply_buf, std::span<const uint8_t>(reply, reply_size), "fileio reply");
    sif_reply(CMD_FILEIO_DONE, 0, {}, false, disc_read ? SIF_MS : 0, 0);
    if (disc_read) sif.call_hold = READ_END_HOLD;
    buf_set(buf, 0, 1);
    return true;
}

// ---------------------------------------------------------------------------
// Versions from an IOP replacement image.

namespace {

// The version digits after the marker text in a module's contents.
void module_version(std::span<const uint8_t> file, std::string_view marker, uint8_t out[4]) {
    // Every failure leaves out unchanged, so the caller's default stays. After the marker, spaces
    // are skipped and four digits are required: "  2800" gives 2800, while "28" at the end of the
    // file is ignored.
    auto it = std::search(file.begin(), file.end(), marker.begin(), marker.end());
    if (it == file.end()) return;
    size_t at = size_t(it - file.begin()) + marker.size();
    while (at < file.size() && file[at] == ' ') ++at;
    if (file.size() - at < 4) return;
    for (size_t i = 0; i < 4; ++i)
        if (file[at + i] < '0' || file[at + i] > '9') return;
    std::memcpy(out, file.data() + at, 4);
}

}  // namespace

Module_Versions reset_image_versions(std::string_view text) {
    Module_Versions v;
    default_versions(v);
    const size_t sp = text.find(' ');
    if (sp == std::string_view::npos) return v;
    std::string_view path = text.substr(sp + 1);
    while (!path.empty() && (path.front() == ' ' || path.front() == '\t')) path.remove_prefix(1);
    // The image path is the second word of the text: "a  b c" gives "b". With no second word the
    // default versions are returned.
    path = path.substr(0, path.find(' '));
    if (path.empty()) return v;
    std::vector<uint8_t> image;
    if (!cdvd::disc_file(path, image, true)) {
        core::eprintf_line("sif: IOP reset: no image %s", path);
        return v;
    }
    // The ROM directory: 16-byte entries from the one named RESET on.
    size_t dir = image.size();
    // Six bytes are compared, the closing zero included, so a longer name that starts with RESET
    // does not match. When no entry matches, dir stays at the image's end and the walk below does
    // nothing.
    for (size_t at = 0; at + 16 <= image.size(); at += 16)
        if (std::memcmp(image.data() + at, "RESET\0", 6) == 0) {
            dir = at;
            break;
        }
    // Directory entries hold sizes but no offsets. The contents lie in directory order from the
    // start of the image, each padded to 16 bytes, so the offset is a running sum: a size of 0x25
    // adds 0x30.
    uint64_t content = 0;
    for (size_t at = dir; at + 16 <= image.size() && image[at] != 0; at += 16) {
        const std::string name = buf_text(std::span<const uint8_t>(image).subspan(at, 10), 0, 10);
        uint32_t size;
        std::memcpy(&size, image.data() + at + 12, 4);
        // Sizes come from the image and may be too large. The 64-bit sum does not wrap at 4 GiB,
        // contents that start past the end are skipped, and the last one is cut to the bytes
        // present.
        if (content <= image.size()) {
            std::span<const uint8_t> file =
                std::span<const uint8_t>(image).subspan(size_t(content), size_t(std::min<uint64_t>(size, image.size() - content)));
            if (name == "LOADFILE") module_version(file, "PsIIloadfile", v.loadfile);
            if (name == "FILEIO") module_version(file, "PsIIfileio", v.fileio);
        }
        content += (uint64_t(size) + 15) & ~uint64_t(15);
    }
    return v;
}

// Returns an empty text when every open disc file can be reopened, otherwise the reason for the
// first that cannot. ROM files are passed over because their bytes are part of the program.
std::string fileio_check() {
    for (const Iop_File& f : fileio.files) {
        if (!f.file.disc) continue;
        if (cdvd::mounted_disc.volume_size != 0) {
            if (!f.file.path.empty()) return core::fmt("disc file %s cannot reopen", f.file.path);
            // A file without a path is known by its sector alone, so it is enough that the mounted
            // disc has a track there.
            if (!core::disc::track_at(cdvd::mounted_disc, uint32_t(f.file.lba)))
                return core::fmt("disc file at LBA %d cannot reopen", f.file.lba);
        } else {
            // Discs held as host folders are not served, so no path can be opened.
            if (f.file.path.empty()) return core::fmt("disc file at LBA %d cannot reopen", f.file.lba);
            return core::fmt("disc file %s cannot reopen", f.file.path);
        }
    }
    return {};
}

}  // namespace ps2::iop::sif
