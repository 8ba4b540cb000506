// The compatibility line's JSON text. The names in it come from the guest
// (module names, device names) and may hold any byte, so the text is kept to
// printable ASCII: every other byte is written as its own \u00XX escape, which
// a JSON reader takes as the code point of that byte's value. One line,
// compact, keys in the order of the record's fields.
#include "core/core_compat.h"

namespace core {

namespace {

void put_string(std::string& out, std::string_view s) {
    static const char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        const uint8_t c = uint8_t(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(char(c));
        } else {
            out += "\\u00";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    out.push_back('"');
}

struct Object {
    std::string& out;
    bool first = true;
    explicit Object(std::string& o) : out(o) { out.push_back('{'); }
    ~Object() { out.push_back('}'); }
    void key(std::string_view k) {
        if (!first) out.push_back(',');
        first = false;
        put_string(out, k);
        out.push_back(':');
    }
    void text(std::string_view k, std::string_view v) {
        key(k);
        put_string(out, v);
    }
    void number(std::string_view k, int64_t v) {
        key(k);
        out += std::to_string(v);
    }
    void flag(std::string_view k, bool v) {
        key(k);
        out += v ? "true" : "false";
    }
    template <class T, class Fn>
    void list(std::string_view k, const std::vector<T>& items, Fn&& each) {
        key(k);
        out.push_back('[');
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) out.push_back(',');
            Object o(out);
            each(o, items[i]);
        }
        out.push_back(']');
    }
};

}  // namespace

std::string compat_json(const Compat_Line& l) {
    std::string out;
    {
        Object o(out);
        o.text("system", l.system);
        o.text("result", l.result);
        o.number("frames", l.frames);
        o.number("cycles", l.cycles);
        o.number("idle_cycles", l.idle_cycles);
        o.number("cycles_per_insn", l.cycles_per_insn);
        o.number("interp_insns", l.interp_insns);
        o.list("interp_entries", l.interp_entries, [](Object& e, const Compat_Pc& p) {
            e.text("pc", p.pc);
            e.number("n", p.n);
        });
        o.number("interp_entries_other", l.interp_entries_other);
        o.list("unimplemented", l.unimplemented, [](Object& e, const Compat_Name& n) {
            e.text("name", n.name);
            e.number("n", n.n);
            e.text("pc", n.pc);
            e.text("ra", n.ra);
            e.text("client", n.client);
        });
        o.text("fatal", l.fatal);
        o.number("shown", l.shown);
        o.number("lit", l.lit);
        o.number("ram_still_since", l.ram_still_since);
        o.flag("fallback", l.fallback);
        o.text("build", l.build);
        o.list("stretches", l.stretches, [](Object& e, const Compat_Stretch& s) {
            e.text("kind", s.kind);
            e.number("from", s.from);
            e.number("to", s.to);
        });
        o.number("stretches_other", l.stretches_other);
    }
    return out;
}

}  // namespace core
