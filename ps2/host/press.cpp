// Scripted presses: the setting PRESS presses pads without a person, for
// unattended runs. Each entry names buttons or stick directions, the frame to
// press at, how long to hold, the player, and optionally a condition on guest
// memory that the press waits for, with a time-out that ends the run. The
// script is parsed once; the pad assembly adds the presses due each frame and
// the watches after each frame settle the waiting entries.
#include "core/core.h"
#include "core/core_snap.h"
#include "core/core_state.h"
#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"

namespace ps2::host {

namespace {

// Frame counts beyond 2^40 (some 580 years of frames) are refused, so that
// the sums of frames and holds and the shifts by waits cannot overflow.
constexpr uint64_t FRAME_LIMIT = uint64_t(1) << 40;

// An entry of the name table: stick says whether bit counts in the stick mask or in the button
// mask, so the two groups number their bits separately.
struct Name {
    const char* text;
    bool stick;
    uint8_t bit;
};
// Names must be lower case here, because same_text_nocase folds just the typed side. Buttons use
// bits 0 to 15 and stick directions bits 0 to 7, which is the room press_names leaves them when it
// packs both into one word.
const Name NAMES[] = {
    {"select", false, 0}, {"l3", false, 1},        {"r3", false, 2},      {"start", false, 3},   {"up", false, 4},
    {"right", false, 5},  {"down", false, 6},      {"left", false, 7},    {"l2", false, 8},      {"r2", false, 9},
    {"l1", false, 10},    {"r1", false, 11},       {"triangle", false, 12}, {"circle", false, 13}, {"cross", false, 14},
    {"square", false, 15}, {"lup", true, 0},       {"ldown", true, 1},    {"lleft", true, 2},    {"lright", true, 3},
    {"rup", true, 4},     {"rdown", true, 5},      {"rleft", true, 6},    {"rright", true, 7},
};

// Folds ASCII capitals in a alone, so b must already be lower case. The lengths are compared
// first, so a prefix does not match.
bool same_text_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Hexadecimal digits without a prefix, at least one, the value below limit.
bool hex_digits(std::string_view text, uint64_t limit, uint64_t& out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d = core::digit_value(c);
        // The test is v * 16 + d > limit - 1 rearranged so that nothing can overflow. With a limit
        // of 2^32, FFFFFFFF passes, since its last step compares 0FFFFFFF with 0FFFFFFF, and a
        // ninth significant digit is refused.
        if (d >= 16 || v > (limit - 1 - uint64_t(d)) / 16) return false;
        v = v * 16 + uint64_t(d);
    }
    out = v;
    return true;
}

// A whole unsigned number (decimal, or with a base prefix), below limit.
bool press_number(std::string_view text, uint64_t limit, uint64_t& out) {
    uint64_t v = 0;
    if (!core::parse_uint(text, v) || v >= limit) return false;
    out = v;
    return true;
}

// Keeps frames, holds, repeats and time-outs below FRAME_LIMIT, so the conversion to a signed
// number cannot change the value.
bool frame_number(std::string_view text, int64_t& out) {
    uint64_t v = 0;
    if (!press_number(text, FRAME_LIMIT, v)) return false;
    out = int64_t(v);
    return true;
}

const char* width_name(int width) { return width == 1 ? "u8" : width == 2 ? "u16" : "u32"; }

// Width 0 marks an entry that runs by frame number alone; watch_parse accepts just 1, 2 and 4.
bool has_condition(const Scripted_Press& e) { return e.watch.width != 0; }

// Moves the gate to the next entry with a condition, or to the script's size if none is left.
// Entries before the gate are scheduled by frame; the one at the gate is being waited for, and
// those after it are held back.
void advance_gate() {
    while (input.watch.gate < int64_t(input.script.size()) && !has_condition(input.script[size_t(input.watch.gate)]))
        ++input.watch.gate;
}

// The registered area follows the script; an empty script keeps a valid
// address of no bytes.
Scripted_Press no_entries[1];
bool script_registered = false;
// Position of the script's entry in core::snap_values, meaningful once script_registered is set.
// An index stays right if that list moves its storage as it grows.
size_t script_range = 0;

// Must run again whenever the script's storage may have moved or changed size, or the registered
// range would point at old memory. Before registration it does nothing.
void script_range_update() {
    if (!script_registered) return;
    core::Snap_Range& r = core::snap_values[script_range];
    r.start = input.script.empty() ? reinterpret_cast<uint8_t*>(no_entries) : reinterpret_cast<uint8_t*>(input.script.data());
    r.len = input.script.size() * sizeof(Scripted_Press);
}

}  // namespace

// Packs a list joined by '&' into one word: buttons in bits 0 to 15, sticks from bit 16, and bit
// 24 set as a success mark so that a valid result differs from the 0 of a failure. "cross&lup"
// gives 0x01014000. An empty part matches no name, so a stray '&' fails the whole list.
uint32_t press_names(std::string_view text) {
    uint32_t buttons = 0, sticks = 0;
    for (;;) {
        size_t amp = text.find('&');
        std::string_view part = text.substr(0, amp);
        const Name* hit = nullptr;
        for (const Name& n : NAMES)
            if (same_text_nocase(part, n.text)) hit = &n;
        if (!hit) return 0;
        if (hit->stick)
            sticks |= 1u << hit->bit;
        else
            buttons |= 1u << hit->bit;
        if (amp == std::string_view::npos) break;
        text = text.substr(amp + 1);
    }
    return buttons | sticks << 16 | 1u << 24;
}

// Reads width[address]==value~timeout, or != in place of ==, with the address in bare hexadecimal.
// The out parameter is written at the very end, so a failed parse leaves it untouched.
bool watch_parse(std::string_view text, uint32_t ram_size, Press_Watch& out) {
    size_t tilde = text.find('~');
    if (tilde == std::string_view::npos) return false;
    uint64_t timeout = 0;
    if (!press_number(text.substr(tilde + 1), FRAME_LIMIT, timeout)) return false;
    std::string_view rest = text.substr(0, tilde);
    size_t lb = rest.find('[');
    if (lb == std::string_view::npos) return false;
    std::string_view width_text = rest.substr(0, lb);
    int width = width_text == "u8" ? 1 : width_text == "u16" ? 2 : width_text == "u32" ? 4 : 0;
    if (!width) return false;
    rest = rest.substr(lb + 1);
    size_t rb = rest.find(']');
    if (rb == std::string_view::npos) return false;
    std::string_view tail = rest.substr(rb + 1);
    // A tail of just the operator is refused here, since a value must follow it.
    if (tail.size() <= 2 || (tail.substr(0, 2) != "==" && tail.substr(0, 2) != "!=")) return false;
    uint64_t addr = 0, value = 0;
    if (!hex_digits(rest.substr(0, rb), uint64_t(1) << 32, addr)) return false;
    // Drops the top three address bits, so that 20123456 and 00123456 name the same byte of RAM.
    // The alignment and size checks follow the masking because they apply to the address actually
    // read.
    addr &= 0x1FFFFFFF;
    if (addr % uint64_t(width) != 0 || addr + uint64_t(width) > ram_size) return false;
    if (!press_number(tail.substr(2), uint64_t(1) << (8 * width), value)) return false;
    // The value goes in as its 32-bit pattern and is cast back to unsigned for comparing, so u32
    // values above 0x7FFFFFFF survive. The repeat interval starts at 0, meaning none, and
    // press_parse fills it in.
    out = Press_Watch{int8_t(width), tail[0] == '=', int32_t(addr), int32_t(uint32_t(value)), 0, int64_t(timeout)};
    return true;
}

// Reads names@frame+hold*every?condition:player, where all after the frame is optional. The parts
// are cut from the right end inwards, so each cut leaves a shorter spec and finally the bare
// frame. "start@300+5:2" becomes frame 300, hold 5 and player index 1.
bool press_parse(std::string_view text, int64_t default_hold, uint32_t ram_size, Scripted_Press& out) {
    size_t at_sign = text.find('@');
    if (at_sign == std::string_view::npos) return false;
    std::string_view names = text.substr(0, at_sign);
    std::string_view spec = text.substr(at_sign + 1);
    int64_t player = 1;
    size_t colon = spec.rfind(':');
    if (colon != std::string_view::npos) {
        if (!frame_number(spec.substr(colon + 1), player)) return false;
        spec = spec.substr(0, colon);
    }
    std::string_view cond, every_text, hold_text;
    bool has_cond = false, has_every = false, has_hold = false;
    if (size_t q = spec.find('?'); q != std::string_view::npos) {
        cond = spec.substr(q + 1);
        spec = spec.substr(0, q);
        has_cond = true;
    }
    if (size_t star = spec.find('*'); star != std::string_view::npos) {
        every_text = spec.substr(star + 1);
        spec = spec.substr(0, star);
        has_every = true;
    }
    if (size_t plus = spec.find('+'); plus != std::string_view::npos) {
        hold_text = spec.substr(plus + 1);
        spec = spec.substr(0, plus);
        has_hold = true;
    }
    Scripted_Press e{};
    if (!frame_number(spec, e.at)) return false;
    e.hold = default_hold;
    if (has_hold && !frame_number(hold_text, e.hold)) return false;
    // Names may be left out just when there is a condition; such an entry presses nothing and
    // holds back what follows it.
    if (!names.empty() || !has_cond) {
        uint32_t r = press_names(names);
        if (!r) return false;
        e.buttons = uint16_t(r);
        e.sticks = uint8_t(r >> 16);
    }
    if (has_every && !has_cond) return false;
    if (has_cond) {
        if (!watch_parse(cond, ram_size, e.watch)) return false;
        if (has_every) {
            if (!frame_number(every_text, e.watch.every)) return false;
            // A repeat needs something to press, and an interval longer than the hold, so that the
            // pad is released between presses. Hold 4 with interval 5 leaves one free frame;
            // interval 4 is refused.
            if ((!e.buttons && !e.sticks) || e.watch.every <= e.hold) return false;
        }
    }
    if (e.hold < 1 || player < 1 || player > 4) return false;
    e.player = player - 1;
    out = e;
    return true;
}

// The registered range is refreshed last, after the vector has been emptied, so that it describes
// the state left behind.
void input_script_clear() {
    input.script.clear();
    input.texts.clear();
    input.watch_message.clear();
    input.watch = Script_Watch{};
    script_range_update();
}

// Snapshots must carry the script as well as the watch state, because press_watch_frame rewrites
// the entries' frames as waits settle. Registration happens once; later calls just refresh the
// range.
void script_snap() {
    if (script_registered) {
        script_range_update();
        return;
    }
    CORE_SNAP_ADD(&input.watch);
    // Taken after the watch state is added and right before the script is, so it is the index the
    // script's range will get.
    script_range = core::snap_values.size();
    core::snap_add_bytes(input.script.empty() ? static_cast<void*>(no_entries) : input.script.data(),
                         input.script.size() * sizeof(Scripted_Press), "core/input:input.script",
                         core::type_of<Scripted_Press>());
    script_registered = true;
}

// Returns false if any entry is bad, yet keeps the good ones. An unset or empty setting is a
// success with an empty script.
bool input_script_load(int hold_frames, uint32_t ram_size) {
    input_script_clear();
    std::string value = core::env_get("PRESS");
    if (value.empty()) return true;
    bool ok = true;
    std::string_view rest = value;
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        Scripted_Press e{};
        if (press_parse(entry, hold_frames, ram_size, e)) {
            input.script.push_back(e);
            // Kept in step with the script, index for index, so that a time-out can quote the
            // entry as it was typed.
            input.texts.emplace_back(entry);
        } else {
            core::eprintf_line("LW_PRESS: bad entry %q", entry);
            ok = false;
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    advance_gate();
    bool conditions = input.watch.gate < int64_t(input.script.size());
    if (conditions && core::net_on()) {
        core::eprint_line("LW_PRESS: conditions do not run under netplay");
        input_script_clear();
        return false;
    }
    // Without conditions the entries stay as parsed, so there is nothing to register, and no
    // time-out that would need the texts.
    if (conditions)
        script_snap();
    else
        input.texts.clear();
    return ok;
}

// Right and down are positive. Opposite directions held together cancel to 0.
Stick_Axes stick_axes(uint8_t s) {
    auto bit = [s](Stick_Dir d) { return (s & stick_bit(d)) ? 1.0f : 0.0f; };
    return Stick_Axes{bit(Stick_Dir::LRight) - bit(Stick_Dir::LLeft), bit(Stick_Dir::LDown) - bit(Stick_Dir::LUp),
                      bit(Stick_Dir::RRight) - bit(Stick_Dir::RLeft), bit(Stick_Dir::RDown) - bit(Stick_Dir::RUp)};
}

void script_apply(int64_t f, Host_Pad pads[4]) {
    uint8_t dirs[4] = {};
    // Recounted from zero on every call: the timed entries already begun, plus the repeated
    // presses made while waiting.
    input.press_count = 0;
    auto press = [&](const Scripted_Press& e) {
        pads[e.player].buttons |= e.buttons;
        dirs[e.player] |= e.sticks;
    };
    const Script_Watch& w = input.watch;
    for (int64_t i = 0; i < w.gate && i < int64_t(input.script.size()); ++i) {
        const Scripted_Press& e = input.script[size_t(i)];
        if (e.at == PRESS_NEVER || f < e.at) continue;
        ++input.press_count;
        // The hold covers frames at to at + hold - 1: frame 300 with hold 5 presses on 300 to 304.
        if (f < e.at + e.hold) press(e);
    }
    input.press_count += w.repeats;
    // The entry at the gate is still waiting, so its repeated press is timed from w.pressed and
    // not from its own frame.
    if (w.pressing && w.gate < int64_t(input.script.size())) {
        const Scripted_Press& e = input.script[size_t(w.gate)];
        if (w.pressed <= f && f < w.pressed + e.hold) press(e);
    }
    // Directions are gathered for each player first, so overlapping presses combine, or cancel,
    // before they reach the pad's sticks.
    for (int p = 0; p < 4; ++p) {
        if (!dirs[p]) continue;
        Stick_Axes a = stick_axes(dirs[p]);
        stick_max(pads[p].left, a.lx, a.ly);
        stick_max(pads[p].right, a.rx, a.ry);
    }
}

void press_watch_frame(int64_t f, std::span<const uint8_t> ram) {
    Script_Watch& w = input.watch;
    // Loops because a settled entry may uncover another whose condition already holds in this
    // frame. Once a time-out message is set, no further entry is looked at until the script is
    // cleared.
    while (w.gate < int64_t(input.script.size()) && input.watch_message.empty()) {
        Scripted_Press& e = input.script[size_t(w.gate)];
        if (f < e.at) return;
        int64_t d = f - e.at;
        bool check = true;
        // A repeating entry tests memory at whole intervals: frame 100 with interval 30 looks at
        // 100, 130, 160. In between it leaves early, unless the time-out is reached, when memory
        // is read one last time without a new press.
        if (e.watch.every != 0 && d % e.watch.every != 0) {
            if (d < e.watch.timeout) return;
            check = false;
        }
        uint32_t value = 0;
        size_t addr = size_t(uint32_t(e.watch.addr));
        // Assembles the value low byte first; a byte beyond the span counts as zero.
        for (int i = 0; i < e.watch.width; ++i)
            if (addr + size_t(i) < ram.size()) value |= uint32_t(ram[addr + size_t(i)]) << (8 * i);
        if ((value == uint32_t(e.watch.value)) == e.watch.equal) {
            w.pressing = false;
            // A plain press now starts at f. A repeating entry has had its presses, counted in
            // w.repeats, and a bare wait has none, so both are retired.
            e.at = e.watch.every != 0 || (!e.buttons && !e.sticks) ? PRESS_NEVER : f;
            // Later entries are written as if the wait took no time, so they move by its length:
            // met at 130 instead of 100, an entry for 200 goes to 230.
            for (size_t j = size_t(w.gate) + 1; j < input.script.size(); ++j) input.script[j].at += d;
            ++w.gate;
            advance_gate();
            continue;
        }
        if (e.watch.every != 0 && check && d < e.watch.timeout) {
            w.pressing = true;
            w.pressed = f;
            ++w.repeats;
        }
        // The time-out counts from the entry's frame: 600 from frame 100 waits through 699, and
        // frame 700 is the last test before the message.
        if (d < e.watch.timeout) return;
        std::string text = size_t(w.gate) < input.texts.size() ? input.texts[size_t(w.gate)] : std::string();
        input.watch_message = core::fmt("PRESS: %s timed out at frame %d (%s[%08x]=%d)", text, f,
                                        width_name(e.watch.width), uint32_t(e.watch.addr), value);
        w.pressing = false;
        core::eprint_line(input.watch_message);
        return;
    }
}

std::string watch_message() { return input.watch_message; }

}  // namespace ps2::host
