// The system-call dispatcher: the game's own handlers first, then the model.
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/kernel/kernel_internal.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"

namespace ps2::kernel {

using cpu::state;

const char* const syscall_names[131] = {
    "", "ResetEE", "", "", "", "ResumeIntrDispatch", "", "", "", "RFU009",                     // 0-9
    "AddSbusIntcHandler", "", "Interrupt2Iop", "", "", "SetVInterruptHandler", "", "", "", "",  // 10-19
    "", "", "", "", "", "", "", "", "", "",                                                    // 20-29
    "", "", "", "", "", "", "", "", "", "",                                                    // 30-39
    "", "", "", "", "", "", "", "", "", "",                                                    // 40-49
    "", "", "", "", "", "", "", "", "", "RFU059",                                              // 50-59
    "", "", "", "", "", "", "", "", "", "",                                                    // 60-69
    "", "", "", "iDeleteSema", "", "", "GetGsHParam", "GetGsVParam", "SetGsHParam", "SetGsVParam",  // 70-79
    "CreateEventFlag", "DeleteEventFlag", "SetEventFlag", "iSetEventFlag", "", "", "", "", "", "",  // 80-89
    "", "", "", "", "", "", "KSeg0", "", "", "",                                               // 90-99
    "", "?", "CpuConfig", "", "", "RFU105", "iCpuConfig", "", "SetCPUTimerHandler", "SetCPUTimer",  // 100-109
    "SetOsdConfigParam2", "GetOsdConfigParam2", "", "", "SetPgifHandler", "", "", "", "", "",  // 110-119
    "", "", "", "_ExecOSD", "", "PSMode", "", "", "_GetGsDxDyOffset", "", "_InitTLB",          // 120-130
};

Guest_String guest_cstring(uint32_t address, int max) {
    uint32_t m = address & 0x0FFFFFFF;
    if (m < mem::RAM_SIZE && address != 0) {
        const char* base = reinterpret_cast<const char*>(mem::ram_base + m);
        size_t limit = mem::RAM_SIZE - m;
        if (max >= 0 && size_t(max) < limit) limit = size_t(max);
        size_t n = strnlen(base, limit);
        return {std::string_view(base, n), true};
    }
    if (mem::mod_region_has(address))
        core::eprintf_line("kernel: string %08x is not in RAM%s", address, " (it lies in the mod region)");
    return {};
}

std::string print_format(std::string_view f, int first) {
    std::string out;
    int next = first;
    size_t i = 0;
    while (i < f.size()) {
        char c = f[i];
        if (c != '%') {
            out.push_back(c);
            ++i;
            continue;
        }
        size_t start = i++;
        std::string flags;
        while (i < f.size() && f[i] != '\0' && std::strchr("-+ #0", f[i])) {
            if (flags.find(f[i]) == std::string::npos && flags.size() < 5) flags.push_back(f[i]);
            ++i;
        }
        int width = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
            width = width * 10 + (f[i] - '0');
            if (width > 64) width = 64;
            ++i;
        }
        int prec = -1;
        if (i < f.size() && f[i] == '.') {
            ++i;
            prec = 0;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                prec = prec * 10 + (f[i] - '0');
                if (prec > 64) prec = 64;
                ++i;
            }
        }
        bool wide = false;
        while (i < f.size() && (f[i] == 'h' || f[i] == 'l')) {
            if (f[i] == 'l') wide = true;
            ++i;
        }
        if (i >= f.size()) {
            out.append(f.substr(start));
            break;
        }
        char conv = f[i++];
        if (conv == '%') {
            out.push_back('%');
            continue;
        }
        if (conv == '\0' || !std::strchr("diuxXopsc", conv)) {
            out.append(f.substr(start, i - start));
            continue;
        }
        if (next >= 12) {
            out.push_back('?');
            continue;
        }
        uint64_t raw = cpu::gpr(next++)->d[0];
        std::string spec = "%" + flags;
        if (width > 0) spec += std::to_string(width);
        char buf[512];
        switch (conv) {
            case 'd':
            case 'i': {
                int64_t v = wide ? int64_t(raw) : int64_t(int32_t(uint32_t(raw)));
                if (prec >= 0) spec += "." + std::to_string(prec);
                spec += "lld";
                std::snprintf(buf, sizeof buf, spec.c_str(), (long long)v);
                out += buf;
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'p': {
                uint64_t v = wide ? raw : uint64_t(uint32_t(raw));
                if (prec >= 0) spec += "." + std::to_string(prec);
                spec += "ll";
                spec += conv == 'p' ? 'x' : conv;
                std::snprintf(buf, sizeof buf, spec.c_str(), (unsigned long long)v);
                out += buf;
                break;
            }
            case 's': {
                Guest_String s = guest_cstring(uint32_t(raw), prec >= 0 ? prec : 1024);
                std::string text = s.ok ? std::string(s.text) : std::string("?");
                spec += "s";
                std::snprintf(buf, sizeof buf, spec.c_str(), text.c_str());
                if (text.size() + size_t(width) + 1 > sizeof buf) out += text;
                else out += buf;
                break;
            }
            case 'c': {
                char one[2] = {char(raw & 0xFF), 0};
                spec += "s";
                std::snprintf(buf, sizeof buf, spec.c_str(), one);
                out += buf;
                break;
            }
        }
    }
    return out;
}

// The COP0 Config bits that calls 97 and 98 change live in every thread's saved registers too.
static void config_update(uint32_t set, uint32_t clear) {
    uint32_t& cfg = state.cop0[16];
    cfg = (cfg | set) & ~clear;
    for (int i = 0; i < THREAD_SLOTS; ++i)
        if (k.threads[i]) k.threads[i]->regs.cop0[16] = cfg;
}

static void unimplemented(int32_t n, uint32_t a0, uint32_t a1, uint32_t pc) {
    uint32_t ra = reg_w(31);
    uint32_t absn = uint32_t(n < 0 ? -n : n);
    const char* name = absn <= 130 ? syscall_names[absn] : "";
    auto log_undefined = [&] {
        core::eprintf_line("kernel: undefined syscall %d (a0 %08x a1 %08x) at %08x ra %08x", n, a0, a1, pc, ra);
    };
    if (absn > 130) {
        core::compat_unknown(3, uint32_t(n), 0, pc, ra, 0);
        log_undefined();
    } else if (!*name) {
        log_undefined();
    } else if (!core::compat_unknown(3, uint32_t(n), 0, pc, ra, 0)) {
        cpu::ee_fatal("unimplemented syscall %d %s (a0 %08x a1 %08x) at %08x", n, name, a0, a1, pc);
    } else {
        log_undefined();
    }
    set_v0(0);
}

// Calls 110 and 111: copy between guest memory and the second configuration block.
static void osd_config2_copy(bool into_block, uint32_t addr, uint32_t count, uint32_t offset) {
    if (offset >= 128) return;
    if (uint64_t(offset) + count > 128) count = 128 - offset;
    if (int32_t(count) < 1 || count > 128) return;
    for (uint32_t i = 0; i < count; ++i) {
        if (into_block) k.osd_config2[offset + i] = int8_t(mem::rd8(addr + i));
        else mem::wr8(addr + i, uint8_t(k.osd_config2[offset + i]));
    }
}

void syscall(uint32_t pc) {
    int32_t n = int16_t(reg_w(3) & 0xFFFF);
    uint32_t absn = uint32_t(n < 0 ? -n : n);
    if (n == 43 && !cpu::in_interrupt) spin_snapshot();
    else cpu::spin_dirty |= 1;
    if (k.current) k.current->syscall_pc = int32_t(pc);
    uint32_t a0 = reg_w(4), a1 = reg_w(5), a2 = reg_w(6), a3 = reg_w(7);
    if (trace_sys_on && trace_sys_has(absn)) trace_syscall(n, a0, a1, a2, a3);
    if (cpu::debug_level == 2)
        core::eprintf_line("syscall %x(%08x, %08x, %08x, %08x) thread %d pc %08x ra %08x", n, a0, a1, a2, a3,
                           current_thread_id(), pc, reg_w(31));

    uint32_t handler = mem::rd32(SYSCALL_TABLE + 4 * (absn & 0xFF));
    if (int32_t(handler) >= 0) {
        cpu::call_barrier(handler);
        return;
    }

    auto bit_change = [](uint32_t& word, uint32_t bit, bool set) -> uint64_t {
        uint32_t before = word;
        if (set) word |= bit;
        else word &= ~bit;
        return before != word ? 1 : 0;
    };

    switch (absn) {
        case 2: core::eprintf_line("kernel: SetGsCrt(%d, %d, %d)", a0, a1, a2); set_v0(0); break;
        case 4: cpu::ee_fatal("program exited with %d", int32_t(a0));
        case 6: load_exec(a0, a1, a2);
        case 7: exec_ps2(a0, a2, a3);
        case 11: set_v0s(a0 < 16 ? int32_t(a0) : -1); break;
        case 13:
            if (a0 >= 1 && a0 <= 3) k.exc_handlers[a0] = int32_t(a1), set_v0(a1);
            else set_v0(0);
            break;
        case 14:
            if (a0 >= 4 && a0 <= 13) k.exc_handlers[a0] = int32_t(a1), set_v0(a1);
            else set_v0(0);
            break;
        case 16: set_v0s(add_handler(k.intc, int32_t(a0), int32_t(a1), int32_t(a3))); break;
        case 18: set_v0s(add_handler(k.dmac, int32_t(a0), int32_t(a1), int32_t(a3))); break;
        case 17: set_v0s(remove_handler(k.intc, int32_t(a1))); break;
        case 19: set_v0s(remove_handler(k.dmac, int32_t(a1))); break;
        case 20:
        case 26: set_v0(a0 < 32 ? bit_change(mem::intc_mask, 1u << a0, true) : 0); break;
        case 21:
        case 27: set_v0(a0 < 32 ? bit_change(mem::intc_mask, 1u << a0, false) : 0); break;
        case 22:
        case 28: set_v0(a0 < 16 ? bit_change(mem::dmac_stat, 0x10000u << a0, true) : 0); break;
        case 23:
        case 29: set_v0(a0 < 16 ? bit_change(mem::dmac_stat, 0x10000u << a0, false) : 0); break;
        case 24: case 30: case 252: case 254: set_v0s(set_alarm(a0, int32_t(a1), int32_t(a2))); break;
        case 25: case 31: case 253: case 255: set_v0s(release_alarm(int32_t(a0))); break;
        case 32: set_v0s(create_thread(a0)); break;
        case 33: set_v0s(delete_thread(a0)); break;
        case 34: set_v0s(start_thread(a0, a1)); break;
        case 35: exit_thread();
        case 36: exit_delete_thread();
        case 37: case 38: set_v0s(terminate_thread(a0)); break;
        case 39: case 40: set_v0(0); break;
        case 41: case 42: set_v0s(change_priority(a0, int32_t(a1))); break;
        case 43: case 44: rotate_ready(int32_t(a0)); set_v0(0); break;
        case 45: case 46: set_v0s(release_wait(a0)); break;
        case 47: set_v0s(current_thread_id()); break;
        case 48: case 49: set_v0s(refer_thread(a0, a1)); break;
        case 50: set_v0s(sleep_thread()); break;
        case 51: case 52: set_v0s(wakeup_thread(a0)); break;
        case 53: case 54: set_v0s(cancel_wakeup(a0)); break;
        case 55: case 56: set_v0s(suspend_thread(a0)); break;
        case 57: case 58: set_v0s(resume_thread(a0)); break;
        case 60: {
            uint32_t t0 = reg_w(8);
            cpu::gpr(28)->d[0] = cpu::sx32(a0);
            uint32_t top = a1 == 0xFFFFFFFF ? 0x1FFF000 : a1 + a2;
            if (k.current) {
                k.current->gp = int32_t(a0);
                k.current->stack = int32_t(top - a2);
                k.current->stack_size = int32_t(a2);
            }
            mem::wr32(top - 224, a0);
            mem::wr32(top - 208, top - 32);
            mem::wr32(top - 192, top - 32);
            mem::wr32(top - 176, t0);
            if (a3) args_write(a3);
            set_v0(top - 672);
            break;
        }
        case 61:
            k.heap_end = int32_t(a1) >= 0 ? int32_t(a0 + a1) : (k.current ? k.current->stack : 0);
            set_v0(uint32_t(k.heap_end));
            break;
        case 62: set_v0(uint32_t(k.heap_end)); break;
        case 64: set_v0s(create_sema(a0)); break;
        case 65: set_v0s(delete_sema(a0)); break;
        case 66: case 67: set_v0s(signal_sema(a0)); break;
        case 68: set_v0s(wait_sema(a0)); break;
        case 69: case 70: set_v0s(poll_sema(a0)); break;
        case 71: case 72: set_v0s(refer_sema(a0, a1)); break;
        case 74: k.osd_config = int32_t(mem::rd32(a0)); set_v0(0); break;
        case 75: mem::wr32(a0, uint32_t(k.osd_config)); set_v0(0); break;
        case 91: set_v0(mem::rd32(SYSCALL_TABLE + 4 * (a0 & 0xFF))); break;
        case 92: enable_handlers(k.intc, int32_t(a0), int32_t(a1), true); set_v0(0); break;
        case 93: enable_handlers(k.intc, int32_t(a0), int32_t(a1), false); set_v0(0); break;
        case 94: enable_handlers(k.dmac, int32_t(a0), int32_t(a1), true); set_v0(0); break;
        case 95: enable_handlers(k.dmac, int32_t(a0), int32_t(a1), false); set_v0(0); break;
        case 97: config_update((a0 & 3) << 16, 0); set_v0(0); break;
        case 98: config_update(0, (a0 & 3) << 16); set_v0(0); break;
        case 99:
        case 103: {
            uint32_t r = a0 & 31;
            set_v0(r == cpu::COP0_COUNT ? cpu::count_get(state) : state.cop0[r]);
            break;
        }
        case 100:
        case 104:
            if (a0 & 2) {
                text_check_flush();
                cpu::learned_gen++;
            }
            set_v0(0);
            break;
        case 107: case 120: case 126: set_v0(0); break;
        case 110: osd_config2_copy(true, a0, a1, a2); set_v0(0); break;
        case 111: osd_config2_copy(false, a0, a1, a2); set_v0(0); break;
        case 112: set_v0(mem::gs_imr); break;
        case 113: {
            uint32_t old = mem::gs_imr;
            mem::gs_imr_write(a0);
            set_v0(old);
            break;
        }
        case 115: k.vsync_flag = int32_t(a0); k.vsync_csr = int32_t(a1); set_v0(0); break;
        case 116: mem::wr32(SYSCALL_TABLE + 4 * (a0 & 0xFF), a1); set_v0(0); break;
        case 117: {
            Guest_String f = guest_cstring(a0, 1024);
            std::string text = f.ok ? print_format(f.text, 5) : std::string("?\n");
            std::string line = "[_print] " + text;
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            set_v0(0);
            break;
        }
        case 118: set_v0s(iop::sif::sif_dma_stat(a0)); break;
        case 119: set_v0(iop::sif::sif_set_dma(a0, a1, pc)); break;
        case 121: iop::sif::sif_set_reg(a0, a1); set_v0(0); break;
        case 122: set_v0(iop::sif::sif_get_reg(a0)); break;
        case 124: set_v0s(-1); break;
        case 127: set_v0(0x2000000); break;
        default: unimplemented(n, a0, a1, pc); break;
    }
}

// Native code of the FLAT model runs a system call without leaving itself
// only when the call can finish in place: no guest call from the host and no
// mod hook open, not a call that ends or replaces the program, and no game
// handler in the table for it. A switch or idle wait the call left pending
// means the caller must leave its code so that the switch completes.
bool sys_in_place(uint32_t pc) {
    const int32_t n = int16_t(reg_w(3) & 0xFFFF);
    const uint32_t slot = uint32_t(n < 0 ? -n : n) & 0xFF;
    if (flat.nest_depth > 0 || mod_depth > 0 || slot == 4 || slot == 6 || slot == 7) return false;
    if (int32_t(mem::rd32(SYSCALL_TABLE + 4 * slot)) >= 0) return false;
    flat.sync = true;
    syscall(pc);
    if (flat.from || flat.idle != Flat_Idle::None) return false;
    flat_commit();
    return true;
}

}  // namespace ps2::kernel
