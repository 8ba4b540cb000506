// A recording GS for the GIF and DMA tests: the GS core's intake entries
// note every call in order, so a test sees exactly what reached the GS.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace gs_sink {

enum class Kind : uint8_t { Reg, Packed, Image, Q_Reset, Read };

struct Event {
    Kind kind;
    uint32_t reg = 0;    // Reg: the register; Packed: the first descriptor
    uint64_t value = 0;  // Reg: the value; Packed: REGS
    uint32_t nreg = 0;   // Packed
    std::vector<uint8_t> bytes;
    bool operator==(const Event&) const = default;
};

inline Event q_reset() { return Event{Kind::Q_Reset, 0, 0, 0, {}}; }
inline Event reg(uint32_t r, uint64_t v) { return Event{Kind::Reg, r, v, 0, {}}; }
inline Event image(std::vector<uint8_t> b) { return Event{Kind::Image, 0, 0, 0, std::move(b)}; }
inline Event packed(uint32_t start, uint64_t regs, uint32_t nreg, std::vector<uint8_t> b) {
    return Event{Kind::Packed, start, regs, nreg, std::move(b)};
}

inline std::vector<Event> events;
// What gs_packed_write answers: true takes whole runs as a GS thread would.
inline bool packed_accept = false;

inline void clear() {
    events.clear();
    packed_accept = false;
}

// The register writes only, as "reg=value" texts.
std::vector<std::string> reg_writes();
// All bytes of the IMAGE runs, in order.
std::vector<uint8_t> image_bytes();
size_t count(Kind kind);

}  // namespace gs_sink
