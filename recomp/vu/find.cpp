// Finding the micro programs of a unit before anything is compiled: the VU1
// microcode that the executable keeps as MPG chains in its .vutext section,
// and the micro-memory images and starts that the runner recorded in a
// capture file, each start cut down to the pairs control can reach from it.
// Everything read here is outside input: every length is checked against
// the bytes actually present before it is used.
#include <algorithm>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "core/core.h"
#include "recomp/vu/vu.h"

namespace recomp::vu {

namespace {

// Copies the bytes because a capture record puts its hash one byte after its start, where no
// alignment holds. The bytes are taken in host order.
uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The MPG chains of .vutext: a program starts with a bundle loaded at 0 and
// grows while each next bundle loads right behind the last.
bool scan_vutext(const mips::Image& image, std::vector<Vu_Program>& out) {
    const mips::Section* s = mips::find_section(image, ".vutext");
    // An executable without the section simply has no programs here, which is not an error.
    if (!s) return true;
    const size_t n = s->data.size() / 4;
    Vu_Program* current = nullptr;
    uint32_t expected = 0;
    bool skipping = false;
    size_t k = 0;
    while (k < n) {
        const uint32_t cmd = le32(s->data.data() + 4 * k);
        // Steps word by word until an MPG command turns up; the top bit of the command byte is the
        // interrupt flag and is ignored. After a match k jumps over the bundle, so microcode words
        // are not taken for commands.
        if (((cmd >> 24) & 0x7F) != 0x4A) {
            k++;
            continue;
        }
        const uint32_t at = s->addr + uint32_t(4 * k);
        // The load address counts pairs of 8 bytes, and so does num, where 0 means 256: such a
        // bundle has 512 words, and loaded at 0 it puts the next one at 0x800.
        const uint32_t load = (cmd & 0xFFFF) * 8;
        const uint32_t num = ((cmd >> 16) & 0xFF) == 0 ? 256 : (cmd >> 16) & 0xFF;
        const size_t count = 2 * size_t(num);
        // The subtraction cannot wrap, since k < n. A bundle that runs past the end drops the
        // programs found so far as well.
        if (count > n - k - 1) {
            mips::note_text(core::fmt("vu: MPG at %08x runs past .vutext", at));
            out.clear();
            return false;
        }
        const uint8_t* bundle = s->data.data() + 4 * (k + 1);
        k += 1 + count;
        // After a gap the rest of the chain is passed over without further notes, until a bundle
        // loaded at 0 starts a new program.
        if (load != 0 && skipping) continue;
        if (load == 0) {
            // The empty mask means that the whole program counts, and 0 is its only entry. The
            // push may move the vector's elements, so current is taken again right behind it.
            out.push_back(Vu_Program{{}, {}, {0}});
            current = &out.back();
            expected = 0;
        }
        if (current && load == expected) {
            for (size_t w = 0; w < count; w++) current->words.push_back(le32(bundle + 4 * w));
            expected = load + num * 8;
            skipping = false;
        } else {
            mips::note_text(core::fmt(
                "vu: MPG at %08x loads %04x, expected %04x: its bundle is left out, and runs in the interpreter "
                "unless a capture has it",
                at, load, expected));
            skipping = true;
        }
    }
    return true;
}

}  // namespace

// Turns flags into half-open runs: 0 1 1 0 1 gives (1, 3) and (4, 5).
std::vector<std::pair<uint32_t, uint32_t>> ranges(std::span<const uint8_t> flags) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    size_t k = 0;
    while (k < flags.size()) {
        if (!flags[k]) {
            k++;
            continue;
        }
        const size_t a = k;
        while (k < flags.size() && flags[k]) k++;
        out.emplace_back(uint32_t(a), uint32_t(k));
    }
    return out;
}

// Marks the pairs that control can reach from start, by a walk over fall-through, branch targets
// and links. Indices wrap at the end of the words given, and an empty input gives an empty mask.
std::vector<uint8_t> extent(std::span<const uint32_t> words, uint32_t start, Unit unit) {
    const size_t n = words.size() / 2;
    std::vector<uint8_t> visited(n, 0), in(n, 0);
    if (n == 0) return in;
    const uint32_t mask = unit_mask(unit);
    std::vector<size_t> stack{(start & mask) / 8 % n};
    // Each pair is walked once, so the stack holds at most a few entries per pair.
    while (!stack.empty()) {
        const size_t z = stack.back();
        stack.pop_back();
        if (visited[z]) continue;
        visited[z] = in[z] = 1;
        const Pair p = classify_pair(words[2 * z], words[2 * z + 1]);
        const bool transfers = p.e_bit || (p.branch != 0 && !p.i_bit);
        if (!transfers) {
            stack.push_back((z + 1) % n);
            continue;
        }
        // The delay slot belongs to the program but is not marked visited: if control also reaches
        // it by another way, it is still walked from there.
        in[(z + 1) % n] = 1;
        if (p.e_bit) continue;
        // Sign-extends the 11-bit offset, which counts from the pair behind the branch: z = 10
        // with offset -3 gives byte address 64, pair 8.
        const int32_t imm = int32_t(p.lower << 21) >> 21;
        const size_t target = (uint32_t(imm * 8 + int32_t(8 * z) + 8) & mask) / 8;
        const size_t after = (z + 2) % n;
        if (p.branch == 2) {
            if (target < n) stack.push_back(target);
            stack.push_back(after);
        } else if (p.branch == 1) {
            if (target < n) stack.push_back(target);
        }
        // A branch that links may be returned from, so the pair behind the delay slot is walked
        // too. A register jump has no target in its word, and this is the only way on from it that
        // is followed.
        const uint32_t op = p.lower >> 25;
        if (op == 0x21 || op == 0x25) stack.push_back(after);
    }
    return in;
}

// Two cuts get the same key when the same words stand at the same places; words outside the mask
// make no difference.
std::string prog_key(std::span<const uint32_t> words, std::span<const uint8_t> in) {
    std::string key;
    for (const auto& [a, b] : ranges(in)) {
        key += core::fmt("%d:", a);
        for (size_t w = 2 * size_t(a); w < 2 * size_t(b); w++) key += core::fmt("%x,", words[w]);
    }
    return key;
}

// Adds the programs of a capture to those given. A record is a type byte, an 8-byte hash, and then
// either the image ('I') or a 4-byte start ('E', 13 bytes in all). An unknown type fails the whole
// read, as the length of the record cannot be known; a last record cut short only ends it.
Found capture_read(std::span<const uint8_t> bytes, const std::string& path, Unit unit,
                   std::vector<Vu_Program> programs) {
    const size_t image_bytes = unit == Unit::VU0 ? 4096 : 16384;
    std::map<uint64_t, size_t> images;  // hash -> offset of the image bytes
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    size_t at = 0;
    bool ok = true;
    while (at < bytes.size()) {
        const uint8_t type = bytes[at];
        if (type != 'E' && type != 'I') {
            mips::note_text(core::fmt("vu: %s: bad record %02x at %d", path, type, int64_t(at)));
            ok = false;
            break;
        }
        const size_t len = type == 'I' ? 9 + image_bytes : 13;
        if (len > bytes.size() - at) {
            mips::note_text(core::fmt("vu: %s: last record at %d cut short; the file ends there", path, int64_t(at)));
            break;
        }
        const uint64_t hash = le64(&bytes[at + 1]);
        // The first image with a given hash is kept. Its offset points into bytes, which therefore
        // has to outlive the loop below.
        if (type == 'I') images.emplace(hash, at + 9);
        else entries.emplace_back(hash, le32(&bytes[at + 9]) & unit_mask(unit));
        at += len;
    }
    if (!ok) return Found{false, std::move(programs)};

    // Kept starts per image in file order, duplicates dropped.
    std::set<std::pair<uint64_t, uint32_t>> seen;
    std::map<uint64_t, std::vector<uint32_t>> starts;
    std::set<uint32_t> all;
    for (const auto& e : entries) {
        // Runs after the whole file is read, since a start may come before its image. Starts whose
        // image never came are dropped.
        if (!images.count(e.first) || !seen.insert(e).second) continue;
        starts[e.first].push_back(e.second);
        all.insert(e.second);
    }
    // Each captured program gets the kept starts of all images as its entries, not only the one it
    // was cut from.
    const std::vector<uint32_t> shared(all.begin(), all.end());
    std::set<std::string> keys;
    // The map and the sorted starts order the programs by hash and start address, whatever the
    // order of the records.
    for (const auto& [hash, offset] : images) {
        auto it = starts.find(hash);
        if (it == starts.end()) continue;
        std::vector<uint32_t> words(image_bytes / 4);
        std::memcpy(words.data(), &bytes[offset], image_bytes);
        std::vector<uint32_t> sorted = it->second;
        std::sort(sorted.begin(), sorted.end());
        for (uint32_t start : sorted) {
            std::vector<uint8_t> in = extent(words, start, unit);
            std::string key = prog_key(words, in);
            // Equal cuts from different images are compiled once. The keys cover captured programs
            // only, not those passed in.
            if (!keys.insert(std::move(key)).second) continue;
            programs.push_back(Vu_Program{words, std::move(in), shared});
        }
    }
    return Found{true, std::move(programs)};
}

Found find_programs(const mips::Image& image, const std::string& capture_path, Unit unit) {
    std::vector<Vu_Program> programs;
    if (unit == Unit::VU1 && !scan_vutext(image, programs)) return Found{false, {}};
    if (capture_path.empty()) return Found{true, std::move(programs)};
    std::error_code ec;
    // A missing file is noted but is no failure. If the check itself goes wrong, the open below
    // reports the reason.
    if (!std::filesystem::exists(capture_path, ec) && !ec) {
        mips::note_text(core::fmt("vu: %s missing; VU%d microcode from data runs in the interpreter", capture_path,
                                  int(unit)));
        return Found{true, std::move(programs)};
    }
    std::vector<uint8_t> bytes;
    std::FILE* f = std::fopen(capture_path.c_str(), "rb");
    // errno is saved at once, here and after the read, because later calls such as fclose may
    // change it.
    int err = f ? 0 : errno;
    if (f) {
        uint8_t buf[65536];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
        if (std::ferror(f)) err = errno ? errno : EIO;
        std::fclose(f);
    }
    if (err != 0) {
        mips::note_text(core::fmt("vu: cannot read %s: %s", capture_path, std::generic_category().message(err)));
        // A read that breaks off fails as a whole; the bytes already read are not parsed.
        return Found{false, std::move(programs)};
    }
    return capture_read(bytes, capture_path, unit, std::move(programs));
}

}  // namespace recomp::vu
