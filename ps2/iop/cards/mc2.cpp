// The controller manager's memory-card protocol: page reads and writes on
// the raw card, erases and block copies, the card's 3-byte code per 128
// data bytes (filled in on writes, checked and corrected on reads), and
// writes through two backup blocks, so that a rewrite cut short is finished
// from the backup the next time the game looks.
#include <algorithm>
#include <cstring>

#include "ps2/iop/cards/cards_internal.h"
#include "ps2/iop/sif/sif.h"

namespace ps2::iop::cards {

namespace {

constexpr uint8_t COMPAT_SERVER_FNO = 5;
constexpr uint8_t mc2_geometry[8] = {0x00, 0x02, 0x10, 0x00, 0x00, 0x40, 0x00, 0x00};
constexpr uint8_t mc2_card_info[8] = {0x00, 0x00, 0x00, 0x12, 0x00, 0x01, 0x01, 0x04};
// Each set bit of a byte contributes one entry. Every entry has bit 7 set, so bit 7 of the
// combined code is the byte's parity.
constexpr uint8_t ECC_BITS[8] = {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
constexpr uint32_t ERASED = 0xFFFFFFFFu;

// Commands whose "unknown" line was printed: 0-62 each, the rest together,
// so that a guest sending every number cannot fill the log.
uint64_t unknown_logged;

struct Ecc_Table {
    uint8_t code[256];
};
// Built at compile time by XOR over the set bits: value 3 gives 0x87 ^ 0x96 = 0x11, and value 0
// gives 0.
constexpr Ecc_Table ecc_table() {
    Ecc_Table t{};
    for (int v = 0; v < 256; ++v)
        for (int b = 0; b < 8; ++b)
            if (v & (1 << b)) t.code[v] ^= ECC_BITS[b];
    return t;
}
constexpr Ecc_Table ECC = ecc_table();

// mc2_cmd sets the port before any of the page helpers below may run.
int port() { return int(mc2.port); }

// Covers the data and the code bytes behind it; params_ok has bounded xfer for every command that
// gets here.
std::span<uint8_t> page_span(uint8_t* p) { return std::span<uint8_t>(p, size_t(mc2.xfer)); }

// A negative page is refused before the cast, which would turn it into a huge unsigned number.
bool read_page(int32_t page, uint8_t* into) {
    return page >= 0 && mcraw_read(port(), uint32_t(page), page_span(into));
}
bool write_page(int32_t page, const uint8_t* from) {
    return page >= 0 && mcraw_write(port(), uint32_t(page), std::span<const uint8_t>(from, size_t(mc2.xfer)));
}
// The raw card erases the whole block that holds the page, not the page alone.
bool erase_page(int32_t page) { return page >= 0 && mcraw_erase(port(), uint32_t(page)); }

// Computed in 64 bits so that a wild block number cannot overflow. With 16 pages per block and
// 16384 pages in total, the last valid block is 1023.
bool block_on_card(int32_t b) { return b >= 0 && (int64_t(b) + 1) * mc2.p.ppb <= mc2.p.total; }

bool copy_block(int32_t to, int32_t from) {
    if (!block_on_card(to) || !block_on_card(from)) return false;
    const int32_t ppb = mc2.p.ppb;
    if (!erase_page(to * ppb)) return false;
    for (int32_t i = 0; i < ppb; ++i) {
        if (!read_page(from * ppb + i, mc2.page) || !write_page(to * ppb + i, mc2.page) ||
            !read_page(to * ppb + i, mc2.verify) || std::memcmp(mc2.page, mc2.verify, size_t(mc2.xfer)) != 0)
            return false;
    }
    return true;
}

// Loads one page of the game's data into mc2.page and adds its codes; fails when the data sent
// ends before the page does.
bool take_page(std::span<const uint8_t> data, int64_t offset) {
    if (mc2.xfer > 1056 || mc2.p.size < 0 || int64_t(data.size()) < offset + mc2.p.size) return false;
    if (mc2.p.size > 0) std::memcpy(mc2.page, data.data() + offset, size_t(mc2.p.size));
    mc2_ecc_fill();
    return true;
}

// Records a block number at the start of page k of the second backup block. Page 0 is marked
// before the copy to the first backup block and page 1 after it, and backup_check reads the pair
// to see how far a write got.
bool backup_mark(int32_t k, int32_t block) {
    std::memcpy(mc2.page, &block, 4);
    mc2_ecc_fill();
    return write_page(mc2.p.bk2 * mc2.p.ppb + k, mc2.page);
}

// Outcome 0 is a failure, 1 means nothing to restore, and 2 means that the backup is whole; block
// is -1 unless the outcome is 2.
struct Backup {
    int32_t outcome;
    int32_t block;
};
Backup backup_check() {
    const int32_t at = mc2.p.bk2 * mc2.p.ppb;
    if (!read_page(at, mc2.page)) return {0, -1};
    uint32_t e;
    std::memcpy(&e, mc2.page, 4);
    if (e == ERASED) return {1, -1};
    if (!block_on_card(int32_t(e))) return {0, -1};
    if (!read_page(at + 1, mc2.page)) return {0, -1};
    uint32_t e2;
    std::memcpy(&e2, mc2.page, 4);
    if (e2 == e) return {2, int32_t(e)};
    // Only the first mark matches, so the copy into the backup was cut short. The original block
    // had not been erased yet, so dropping the marks is enough.
    if (!erase_page(at)) return {0, -1};
    return {1, -1};
}

// Every restored page must read back as its backup: a write that lost
// one is reported failed, whichever block it was in.
int32_t write_safe(std::span<const uint8_t> data) {
    const Mc2_Params& p = mc2.p;
    if (p.count <= 0) return 1;
    const int32_t ppb = p.ppb, end = p.start + p.count;
    int32_t next = p.start;
    bool restored = true;
    while (next < end) {
        // One pass per erase block. With start 20, count 4 and 16 pages per block, b is 1 and f is
        // 16: pages 20 to 23 come from the data, and 16 to 19 and 24 to 31 from the backup.
        const int32_t b = next / ppb, f = b * ppb;
        // No backup is made when bk2 is 0, or when the block being written is itself one of the
        // two backup blocks.
        const bool backup = f != p.bk1 * ppb && p.bk2 != 0 && f != p.bk2 * ppb;
        if (backup) {
            const Backup c = backup_check();
            if (c.outcome == 2) {
                // An earlier interrupted write is finished first, since its backup is about to be
                // overwritten.
                if (!copy_block(c.block, p.bk1) || !erase_page(p.bk2 * ppb)) return 0;
            } else if (c.outcome == 0) {
                return 0;
            }
            // The order matters: the second mark may exist only once the copy is complete, and the
            // erase below may happen only after both marks. Whatever step is cut off, either the
            // original or the backup is whole.
            if (!backup_mark(0, b) || !copy_block(p.bk1, b) || !backup_mark(1, b)) return 0;
        }
        if (!erase_page(f)) return 0;
        for (int32_t j = 0; j < ppb; ++j) {
            if (next < end && f + j == next) {
                if (!take_page(data, int64_t(next - p.start) * p.size) || !write_page(next, mc2.page) ||
                    !read_page(next, mc2.page) || !mc2_ecc_check())
                    return 0;
                ++next;
            } else if (backup) {
                if (!read_page(p.bk1 * ppb + j, mc2.page) || !write_page(f + j, mc2.page) ||
                    !read_page(f + j, mc2.verify))
                    return 0;
                // The loop carries on after a mismatch so that the remaining pages still get
                // written; the failure is reported at the end.
                if (std::memcmp(mc2.page, mc2.verify, size_t(mc2.xfer)) != 0) restored = false;
            }
        }
        // The marks go only when the block is complete. On the failing returns above they stay, so
        // the next write or command 6 restores the old block.
        if (backup && !erase_page(p.bk2 * ppb)) return 0;
    }
    return restored ? 1 : 0;
}

void status_to(int which) {
    uint8_t s[128];
    std::memcpy(s, &mc2.status, 128);
    mc2_signal(int(mc2.status.driver), which, 0, s);
}

// Successive answers alternate between the socket's two buffers.
void status_toggle(int endpoint) {
    uint8_t s[128];
    std::memcpy(s, &mc2.status, 128);
    mc2_signal(endpoint, mc2.toggle, 0, s);
    mc2.toggle ^= 1;
}

// Rejects bad parameters before any page is touched. The first list is the commands that need the
// page layout, the second those that use a page range or the backup blocks. Commands 7 and 9 check
// their block numbers themselves.
bool params_ok(uint32_t c) {
    const Mc2_Params& p = mc2.p;
    const bool geometry = c == 1 || c == 2 || c == 5 || c == 6 || c == 7 || c == 8 || c == 9 || c == 11;
    const bool range = c == 1 || c == 2 || c == 5 || c == 6 || c == 8 || c == 11;
    if (geometry && (p.ppb != 16 || p.total > 16384 || p.size < 0 || mc2.xfer > 1056)) return false;
    // The sums are done in 64 bits so that large values from the game cannot wrap past the limit.
    if (range && (p.start < 0 || p.count < 0 || int64_t(p.start) + p.count > p.total || p.bk1 < 0 || p.bk2 < 0 ||
                  16 * int64_t(p.bk1) + 16 > p.total || 16 * int64_t(p.bk2) + 16 > p.total))
        return false;
    return true;
}

}  // namespace

// The first byte combines the codes of all 128 bytes. The other two XOR the positions of the bytes
// with odd parity, once complemented and once plain, which lets a single flipped bit be located. A
// chunk of zeros gives 0x77, 0x7F, 0x7F.
void mc2_ecc_chunk(const uint8_t* chunk, uint8_t out[3]) {
    uint8_t a = 0, b = 0, c = 0;
    for (int i = 0; i < 128; ++i) {
        const uint8_t code = ECC.code[chunk[i]];
        a ^= code;
        if (code & 0x80) b ^= uint8_t(i), c ^= uint8_t(255 - i);
    }
    out[0] = uint8_t(~a & 0x77);
    out[1] = uint8_t(~c & 0x7F);
    out[2] = uint8_t(~b & 0x7F);
}

// The codes follow the data, three bytes for each 128: a 512-byte page gets 12 bytes from offset
// 512.
void mc2_ecc_fill() {
    if (mc2.eccsize < 3) return;
    for (int32_t k = 0; k < mc2.eccsize / 3; ++k) mc2_ecc_chunk(mc2.page + 128 * k, mc2.page + mc2.p.size + 3 * k);
}

bool mc2_ecc_check() {
    if (mc2.eccsize <= 0) return true;
    uint8_t* code = mc2.page + mc2.p.size;
    uint8_t stored[1056 / 128 * 3];
    const int32_t n = mc2.eccsize;
    std::memcpy(stored, code, size_t(n));
    // An erased page reads as all 0xFF and carries no code, so it passes unchecked.
    if (std::all_of(stored, stored + n, [](uint8_t v) { return v == 0xFF; })) return true;
    mc2_ecc_fill();
    bool ok = true;
    for (int32_t k = 0; k < n / 3; ++k) {
        const uint8_t *s = stored + 3 * k, *c = code + 3 * k;
        if (s[0] == c[0] && s[1] == c[1] && s[2] == c[2]) continue;
        const uint8_t x = c[0] ^ s[0];
        // A single flipped data bit makes the two position differences complementary and the two
        // halves of x add up to 7. Flipping bit 3 of byte 5 gives differences 0x7A and 0x05, whose
        // XOR is 0x7F, and x = 0x34. Any other pattern counts as uncorrectable.
        if ((c[1] ^ s[1] ^ c[2] ^ s[2]) != 0x7F || ((x & 0x0F) ^ (x >> 4)) != 7) {
            ok = false;
            continue;
        }
        // The high half of x is the bit number and the plain position difference is the byte, so
        // in that example byte 5 is XORed with 8.
        if (x < 0x80) mc2.page[128 * k + (c[2] ^ s[2])] ^= uint8_t(1u << (x >> 4));
    }
    return ok;
}

// Having no socket on the endpoint, or no buffer address, is success: there is simply nobody to
// tell. False is left for addresses out of range and failed writes.
bool mc2_signal(int endpoint, int which, uint32_t offset, std::span<const uint8_t> bytes) {
    const Dbc_Socket* s = nullptr;
    for (const Dbc_Socket& k : dbc.sockets)
        if (k.used && k.driver == endpoint) {
            s = &k;
            break;
        }
    if (!s) return true;
    const uint32_t addr = uint32_t(s->addr[which & 1]);
    if (!addr) return true;
    if (int32_t(addr) > 0x6FFFFFFF) return false;
    // The address without its top four bits, plus offset and length, must end within 32 MiB; the
    // 64-bit sum cannot wrap.
    if (uint64_t(offset) + bytes.size() + (addr & 0x0FFFFFFF) > 0x2000000) return false;
    return sif::ee_write(addr + offset, bytes, "card status buffer");
}

int32_t mc2_cmd(int endpoint, uint32_t c, std::span<uint8_t> buf, size_t len) {
    const int cport = dbc_endpoints[endpoint].port - 2;
    len = std::min(len, buf.size());
    Mc2_Status& st = mc2.status;
    // Until a fresh card is acknowledged, other commands are answered with 2 and not carried out.
    if (mc2.fresh[cport] && c != 4 && (mc2.s1 || c != 13)) {
        st.result = 2;
        status_toggle(endpoint);
        return 2;
    }
    std::memset(st.extra, 0, sizeof st.extra);
    sif::buf_set(buf, 8, 0x2080);
    st.result = 1;
    st.driver = endpoint;
    st.seq += 1;
    int32_t words[10] = {};
    // Up to ten parameter words start at byte 12, and those not sent stay 0. A length of 32 gives
    // five words and no data; page data starts at byte 52.
    const size_t have = len > 12 ? std::min<size_t>((len - 12) / 4, 10) : 0;
    for (size_t i = 0; i < have; ++i) words[i] = int32_t(sif::buf_word(buf, 12 + 4 * i));
    std::memcpy(&mc2.p, words, sizeof words);
    const size_t data_at = 12 + (len > 12 ? std::min<size_t>(len - 12, 40) : 0);
    const std::span<const uint8_t> data =
        data_at <= len ? std::span<const uint8_t>(buf.data() + data_at, len - data_at) : std::span<const uint8_t>();
    mc2.port = cport;
    Mc2_Params& p = mc2.p;
    // With codes, a size of 512 gives 12 code bytes and a transfer of 524. Command 8 always
    // includes them.
    mc2.eccsize = (p.ecc != 0 || c == 8) ? p.size / 128 * 3 : 0;
    mc2.xfer = int32_t(std::clamp<int64_t>(int64_t(p.size) + mc2.eccsize, INT32_MIN, INT32_MAX));
    if (!params_ok(c)) {
        st.result = 0;
        status_toggle(endpoint);
        return 0;
    }
    switch (c) {
        // A failed page does not stop the read: the rest are still delivered and the result
        // becomes 0. Data goes behind the 128 status bytes, and the status is written last, so it
        // arrives after the data it describes.
        case 1:
            for (int32_t k = 0; k < p.count; ++k) {
                if (!read_page(p.start + k, mc2.page)) {
                    st.result = 0;
                    continue;
                }
                if (!mc2_ecc_check()) st.result = 0;
                if (!mc2_signal(endpoint, 0, uint32_t(128 + int64_t(k) * p.size),
                                std::span<const uint8_t>(mc2.page, size_t(p.size))))
                    st.result = 0;
            }
            status_to(0);
            return st.result;
        case 2: st.result = write_safe(data); break;
        case 3: std::memcpy(st.extra, mc2_geometry, 8); break;
        case 4:
            st.result = mc2.fresh[cport] ? 2 : 1;
            if (mc2.s1) mc2.fresh[cport] = false;
            break;
        case 5: {
            const Backup b = backup_check();
            st.result = b.outcome;
            std::memcpy(st.extra, &b.block, 4);
            break;
        }
        // Marks are erased only after the restore succeeded, so a failed attempt can be repeated.
        case 6: {
            const Backup b = backup_check();
            if (b.outcome == 2) st.result = copy_block(b.block, p.bk1) && erase_page(p.bk2 * p.ppb) ? 2 : 0;
            else st.result = b.outcome;
            break;
        }
        case 7: st.result = copy_block(p.dst, p.src) ? 1 : 0; break;
        case 8: {
            if (!read_page(p.start, mc2.page)) st.result = 0;
            // Rounds up past the transfer to a multiple of 128, so 524 becomes 640; the largest
            // case, 1152, is cut to 1056.
            int32_t n = (mc2.xfer / 128 + 1) * 128;
            if (n >= 1152) n = 1056;
            mc2_signal(endpoint, 0, 128, std::span<const uint8_t>(mc2.page, size_t(n)));
            status_to(0);
            return st.result;
        }
        case 9:
            st.result = p.dst >= 0 && (int64_t(p.dst) + 1) * p.ppb <= p.total && erase_page(p.dst * p.ppb) ? 1 : 0;
            break;
        case 10: std::memcpy(st.extra, mc2_card_info, 8); break;
        case 11:
            // Page k takes the data's bytes k x size, as the safe write does:
            // handing every page the first page's bytes would save one page
            // many times over.
            for (int32_t k = 0; k < p.count; ++k) {
                const int32_t q = p.start + k;
                // A block is erased only when its first page comes up: start 20 and count 20 erase
                // at page 32 alone, and pages 20 to 31 are written without an erase. No backup is
                // made here.
                if ((q % p.ppb == 0 && !erase_page(q)) || !take_page(data, int64_t(k) * p.size) ||
                    !write_page(q, mc2.page)) {
                    st.result = 0;
                    break;
                }
            }
            break;
        case 12: st.result = 2; break;
        case 13:
            if (!mc2.s1) {
                mc2.fresh[cport] = false;
                break;
            }
            [[fallthrough]];
        // An unknown command still reports the result 1 set above.
        default: {
            const bool taken = core::compat_unknown(COMPAT_SERVER_FNO, 0x80001300u, c, 0, 0, 0);
            const uint32_t bit = std::min<uint32_t>(c, 63);
            if (!taken && !((unknown_logged >> bit) & 1)) {
                unknown_logged |= uint64_t(1) << bit;
                core::eprintf_line("mc2: unknown command %d", c);
            }
            break;
        }
    }
    // Commands 1 and 8 return before this point, as they have already sent their status to the
    // first buffer.
    status_toggle(endpoint);
    return st.result;
}

}  // namespace ps2::iop::cards
