// The recording GS: linked into the test programs in place of the GS core's
// intake. PACKED qwords are decoded in the simplest way that keeps what the
// GIF passed: the descriptor names the register (A+D: the high half's low
// byte), the low half is the value and NOP yields nothing.
#include "tests/ps2/gif/gs_sink.h"

#include <cstdio>

#include "ps2/gs/gs.h"

namespace gs_sink {

std::vector<std::string> reg_writes() {
    std::vector<std::string> out;
    char buf[48];
    for (const Event& e : events) {
        if (e.kind != Kind::Reg) continue;
        std::snprintf(buf, sizeof buf, "%02x=%llx", e.reg, static_cast<unsigned long long>(e.value));
        out.push_back(buf);
    }
    return out;
}

std::vector<uint8_t> image_bytes() {
    std::vector<uint8_t> out;
    for (const Event& e : events)
        if (e.kind == Kind::Image) out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    return out;
}

size_t count(Kind kind) {
    size_t n = 0;
    for (const Event& e : events) n += e.kind == kind;
    return n;
}

}  // namespace gs_sink

namespace ps2::gs {

using gs_sink::Event;
using gs_sink::Kind;

void gs_reg_write(uint8_t reg, uint64_t value) { gs_sink::events.push_back(Event{Kind::Reg, reg, value, 0, {}}); }

bool gs_packed_write(uint64_t regs, uint32_t nreg, uint32_t start, std::span<const uint8_t> data) {
    if (!gs_sink::packed_accept) return false;
    gs_sink::events.push_back(Event{Kind::Packed, start, regs, nreg, {data.begin(), data.end()}});
    return true;
}

Packed_Reg packed_decode(uint8_t desc, uint64_t lo, uint64_t hi) {
    if (desc == 0xF) return {0, 0, false};
    return {desc == 0xE ? uint8_t(hi & 0xFF) : desc, lo, true};
}

void gs_q_reset() { gs_sink::events.push_back(Event{Kind::Q_Reset, 0, 0, 0, {}}); }

void gs_image_write(std::span<const uint8_t> data) {
    gs_sink::events.push_back(Event{Kind::Image, 0, 0, 0, {data.begin(), data.end()}});
}

void transfer_read(std::span<uint8_t> out) {
    gs_sink::events.push_back(Event{Kind::Read, 0, 0, 0, std::vector<uint8_t>(out.size())});
    for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(0xA0 + i);
}

}  // namespace ps2::gs
