// The JS host of the wasm32 tests: instantiates modules that the assembler
// wrote with a shared memory, a table and the "env" globals, runs them and
// prints what the C++ tests compare. No network, no files but those named
// (and the bridge's two inherited pipes).
//
//   node wasm_host.js trace DIR N   modules DIR/K.wasm (K < N), each with its
//                                   branch decisions in DIR/K.dec; prints
//                                   "K: id id ..." the code pieces' trace.
//   node wasm_host.js run DIR [bridge=W,R]
//                                   the native.bin DIR/native.bin with the
//                                   cases of DIR/cases.txt (below): runs each
//                                   from its state and writes the end state.
//                                   A case line is "K entry [page=N] [watch]".
//                                   With the bridge, the procedures that
//                                   DIR/bridge.txt names run in the process
//                                   at the other end of fds W and R, and so
//                                   does the guest code at every pc no
//                                   function of the module starts at: that
//                                   process interprets it until a native
//                                   entry or the return address.
//                                   A case whose code calls cpu.trap also
//                                   writes DIR/K.trap, the record at its
//                                   first call.
//   node wasm_host.js c FILE K N    FILE, C built for wasm32 that exports
//                                   bench_kernel: N timed calls of kernel K,
//                                   "ms" and the result of each.
//
// A run's memory: the cells, the Cpu record, the VU state (when DIR/vu.bin
// gives it), the scratchpad, the code-page table, the function table and
// RAM with its 16 guard bytes, in one shared
// memory; the procedures sit in the table from index 1, the native
// functions after them at "base", and index 0 is "no function".
'use strict';
const fs = require('fs');

// The trace layout the C++ piece-graph test writes against: word 0 the
// count, word 1 the decision index, decisions from byte 8, trace from 8192.
const TRACE_DECISIONS = 8;
const TRACE_AT = 8192;

function globals_for(module, values) {
    const env = {};
    for (const im of WebAssembly.Module.imports(module)) {
        if (im.kind !== 'global') continue;
        const v = values(im.name);
        if (v === undefined) throw new Error('no value for global ' + im.name);
        env[im.name] = new WebAssembly.Global({value: 'i32', mutable: false}, v | 0);
    }
    return env;
}

function run_trace(dir, count) {
    const out = [];
    for (let k = 0; k < count; k++) {
        const module = new WebAssembly.Module(fs.readFileSync(`${dir}/${k}.wasm`));
        const memory = new WebAssembly.Memory({initial: 1, maximum: 16, shared: true});
        const table = new WebAssembly.Table({initial: 4, element: 'anyfunc'});
        const env = globals_for(module, (name) => (name === 's0' ? 0 : name === 'base' ? 0 : undefined));
        env.memory = memory;
        env.table = table;
        const bytes = new Uint8Array(memory.buffer);
        const dec = fs.readFileSync(`${dir}/${k}.dec`);
        bytes.set(dec, TRACE_DECISIONS);
        new WebAssembly.Instance(module, {env});
        table.get(0)(0, 0);
        const words = new Int32Array(memory.buffer);
        const n = words[0];
        const ids = [];
        for (let i = 0; i < n; i++) ids.push(words[TRACE_AT / 4 + i]);
        out.push(`${k}: ${ids.join(' ')}`);
    }
    process.stdout.write(out.join('\n') + '\n');
}


// ---------------------------------------------------------------------------
// Running native.bin.

const CELL = {
    'cpu.native_exit': 0x100, 'cpu.wasm_depth': 0x120, 'cpu.wasm_fast_calls': 0x140, 'cpu.wasm_fast_jumps': 0x148,
    'cpu.flat_returns': 0x150, 'cpu.wasm_fall_events': 0x158, 'cpu.wasm_fall_mod': 0x160,
    'cpu.wasm_fall_depth': 0x168, 'cpu.wasm_fall_nil': 0x170, 'cpu.wasm_npending': 0x180, 'cpu.mod_on': 0x184,
    'mem.watch_on': 0x188, 'ps2.spin_tick': 0x18C, 'cpu.spin_dirty': 0x190, 'cpu.fn_table': 0x198,
    // The funnel is 32 bytes.
    'cpu.text_lo': 0x1A0, 'ps2.funnel': 0x1A4, 'cpu.state': 0x1000, 'cpu.next_event': 0x1008, 'vu.vf': 0x2000,
    'vu1.vf': 0x2400, 'mem.spr': 0x4000, 'mem.code_pages': 0x8000, 'mem.ram': 0x200000,
    // VU0's control cells inside its record at vu.vf (the record's own
    // offsets), CMSAR1 in VU1's, and VU0's stale status bits.
    'vu.q': 0x2000 + 560, 'vu.i': 0x2000 + 568, 'vu.r': 0x2000 + 572, 'vu.clip': 0x2000 + 576,
    'vu.status': 0x2000 + 580, 'vu.mac': 0x2000 + 584, 'vu.fbrst': 0x2000 + 672, 'vu.tpc': 0x2000 + 676,
    'vu.cmsar': 0x2000 + 680, 'vu.cmsar1': 0x2400 + 680, 'vu.status_stale': 0x1E0,
};
// The VU block as the C++ side lays it out (tests/ps2/vu/vu_state.h): both
// records up to CMSAR0, the two data memories and VU0's stale status bits.
const VU_RECORD = 684;
const VU_PARTS = [[0x2000, VU_RECORD], [0x2400, VU_RECORD], [0xC000, 4096], [0xD000, 16384], [0x1E0, 4]];
const CPU_BYTES = 848;
const SP_FIELD = 32;  // sp's low word: sp has the record's first register slot
const SPR_BYTES = 0x4000;
const FN_DATA = 0x100000;
const RAM_BYTES = 0x2000000;
const GUARD = 16;
const RETURN_ADDRESS = 0x10;
const EXIT_NAMES = ['None', 'Events', 'Call', 'Return', 'Sys', 'Eret'];
// The bridge request that interprets guest code: (pc, return address, sp)
// -> the pc it stopped at.
const INTERPRET = 'interpret';

function le32(b, at) { return (b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24) >>> 0; }

// native.bin as core/native.cpp reads it: the header, the import names and
// the entries, each table inside the file; the code is the module.
function read_native(bytes) {
    const fail = (why) => { throw new Error('native.bin: ' + why); };
    if (bytes.length < 56) fail('short header');
    if (String.fromCharCode(...bytes.subarray(0, 4)) !== 'LWKN' || le32(bytes, 4) !== 17)
        fail('not a native code file of this version');
    const h = [];
    for (let i = 0; i < 14; i++) h.push(le32(bytes, 4 * i));
    if (h[2] !== 4) fail(`built for arch ${h[2]}, this host runs 4`);
    let at = 56;
    const names = [];
    for (let i = 0; i < h[3]; i++) {
        if (at + 2 > bytes.length) fail('short import table');
        const n = bytes[at] | bytes[at + 1] << 8;
        if (at + 2 + n > bytes.length) fail('short import table');
        names.push(String.fromCharCode(...bytes.subarray(at + 2, at + 2 + n)));
        at += 2 + n;
    }
    // Sizes in 64-bit arithmetic (doubles hold these exactly).
    const rest = 8 * h[4] + 32 * h[5] + 12 * h[6] + 20 * h[7] + 12 * h[8] + 4 * h[9] + 12 * h[12] + h[10];
    if (at + rest !== bytes.length) fail('bad table sizes');
    if (h[11] !== 0 || h[12] !== 0) fail('bad import slots');
    const entries = [];
    for (let i = 0; i < h[4]; i++) entries.push([le32(bytes, at + 8 * i), le32(bytes, at + 8 * i + 4)]);
    const module = bytes.subarray(bytes.length - h[10]);
    return {names, entries, module};
}

// A module that imports the JS procedures with their types and exports them,
// so that they can sit in a table.
function wrap_procs(procs) {
    const out = [];
    const uleb = (b, v) => { do { let x = v & 0x7F; v >>>= 7; if (v) x |= 0x80; b.push(x); } while (v); };
    const name = (b, s) => { uleb(b, s.length); for (const c of s) b.push(c.charCodeAt(0)); };
    const section = (id, body) => { out.push(id); uleb(out, body.length); out.push(...body); };
    out.push(0, 0x61, 0x73, 0x6D, 1, 0, 0, 0);
    const types = [];
    for (const p of procs) {
        types.push(0x60);
        uleb(types, p.args + 1);
        for (let i = 0; i <= p.args; i++) types.push(0x7F);
        if (p.result) types.push(1, 0x7F); else types.push(0);
    }
    section(1, [...(() => { const b = []; uleb(b, procs.length); return b; })(), ...types]);
    const imports = [];
    uleb(imports, procs.length);
    procs.forEach((p, i) => { name(imports, 'p'); name(imports, 'f' + i); imports.push(0); uleb(imports, i); });
    section(2, imports);
    const exports = [];
    uleb(exports, procs.length);
    procs.forEach((p, i) => { name(exports, 'f' + i); exports.push(0); uleb(exports, i); });
    section(7, exports);
    const env = {};
    procs.forEach((p, i) => { env['f' + i] = p.fn; });
    const inst = new WebAssembly.Instance(new WebAssembly.Module(new Uint8Array(out)), {p: env});
    return procs.map((p, i) => inst.exports['f' + i]);
}

// The bridge: the procedures named in DIR/bridge.txt run in the process
// that started the host, on the state this memory holds. A request is the
// name's length, the three arguments, the state's length, the name and the
// state; the answer is the result and the state as the procedure left it.
function bridge_for(dir, option, state_parts, u8) {
    if (!option) return null;
    const [wfd, rfd] = option.slice('bridge='.length).split(',').map(Number);
    const names = new Set(fs.readFileSync(`${dir}/bridge.txt`, 'utf8').split('\n').filter((x) => x));
    const state_bytes = () => state_parts().reduce((n, [, len]) => n + len, 0);
    const write_all = (buf) => { for (let at = 0; at < buf.length;) at += fs.writeSync(wfd, buf, at, buf.length - at); };
    const read_all = (buf) => {
        for (let at = 0; at < buf.length;) {
            const got = fs.readSync(rfd, buf, at, buf.length - at, null);
            if (got <= 0) throw new Error('the bridge closed');
            at += got;
        }
    };
    return {
        has: (name) => names.has(name) || name === INTERPRET,
        call(name, args) {
            const parts = state_parts();
            const head = Buffer.alloc(20);
            head.writeUInt32LE(name.length, 0);
            for (let i = 0; i < 3; i++) head.writeUInt32LE((args[i] || 0) >>> 0, 4 + 4 * i);
            head.writeUInt32LE(state_bytes(), 16);
            write_all(Buffer.concat([head, Buffer.from(name, 'latin1'),
                ...parts.map(([at, n]) => Buffer.from(u8.buffer, at, n))]));
            const result = Buffer.alloc(4);
            read_all(result);
            for (const [at, n] of parts) read_all(Buffer.from(u8.buffer, at, n));
            return result.readUInt32LE(0);
        },
    };
}

function run_native(dir, bridge_option) {
    const file = read_native(fs.readFileSync(`${dir}/native.bin`));
    const cases = fs.readFileSync(`${dir}/cases.txt`, 'utf8').trim().split('\n').map((l) => l.split(' '));
    const [, text_lo, text_hi, win_lo, win_size] = cases.shift().map(Number);
    const module = new WebAssembly.Module(file.module);
    const pages = Math.ceil((CELL['mem.ram'] + RAM_BYTES + GUARD) / 65536);
    const memory = new WebAssembly.Memory({initial: pages, maximum: pages + 16, shared: true});
    const u8 = new Uint8Array(memory.buffer);
    const u32 = new Uint32Array(memory.buffer);
    const dv = new DataView(memory.buffer);
    let log = [];
    const pending = [];
    // Whether the runtime takes due events in place; when it does not, the
    // code leaves with Events and the run loop runs them (the next event
    // moves out of reach).
    let events_here = true, events_taken = 0;
    // The idle-loop probe's next answer, halved.
    let spin_next = 2.5, probes = 0;
    // The record at the case's first cpu.trap.
    let trap_record = null;
    // The procedures: each call is logged; none but wasm_pend and the in-place
    // offers change the machine (what they do belongs to the runtime).
    const procs = [];
    const index_of = {};
    const PROC = {
        'cpu.wasm_pend': [2, 0, (pc, sp) => { pending.push([pc >>> 0, sp >>> 0]); u32[CELL['cpu.wasm_npending'] / 4]++; }],
        // Taken in place, the events run and none is due any more, as the
        // run loop leaves it after an Events exit.
        'kernel.events_in_place': [1, 1, () => {
            if (!events_here) return 0;
            dv.setBigUint64(CELL['cpu.next_event'], 0xFFFFFFFFFFFFFFFFn, true);
            events_taken++;
            return 1;
        }],
        'cpu.trap': [1, 0, () => {
            if (!trap_record) trap_record = Buffer.from(u8.slice(CELL['cpu.state'], CELL['cpu.state'] + CPU_BYTES));
        }],
        'kernel.sys_in_place': [1, 1, () => 1],
        'ps2.learned_entry': [1, 1, () => 0],
        // The runtime's probe sets the count to the laps until its next
        // look, twice as many each time it finds no idle loop; here from 5
        // (a case can tell the laps counted), up to the runtime's 4096.
        // Counted, not logged: the bench kernels probe hundreds of times a
        // run, and the log's strings alone cost them 10-17 %.
        'ps2.spin_probe': [1, 1, () => {
            probes++;
            spin_next = Math.min(spin_next * 2, 4096);
            u32[CELL['ps2.spin_tick'] / 4] = spin_next;
            return spin_next;
        }],
    };
    const sigs = JSON.parse(fs.readFileSync(`${dir}/sigs.json`, 'utf8'));
    // What a bridged call carries: the record, the compared RAM window, the
    // scratchpad and the VU block, as the case files lay them out.
    const state_parts = () => [[CELL['cpu.state'], CPU_BYTES], [CELL['mem.ram'] + win_lo, win_size],
                               [CELL['mem.spr'], SPR_BYTES], ...VU_PARTS];
    const bridge = bridge_for(dir, bridge_option, state_parts, u8);
    let table_size = 1;
    for (const name of file.names) {
        const sig = sigs[name];
        if (!sig) continue;
        const special = PROC[name];
        const fn = (...a) => {
            if (name !== 'ps2.spin_probe')
                log.push(name + '(' + a.slice(0, sig[0]).map((x) => (x >>> 0).toString(16)).join(',') + ')');
            if (special) return special[2](...a);
            if (bridge && bridge.has(name)) {
                const r = bridge.call(name, a.slice(0, sig[0]));
                return sig[1] ? r | 0 : undefined;
            }
            return sig[1] ? 0 : undefined;
        };
        index_of[name] = table_size++;
        procs.push({args: sig[0], result: sig[1], fn});
    }
    const base = table_size;
    const funcs = file.entries.reduce((m, e) => Math.max(m, e[1] + 1), 0);
    const table = new WebAssembly.Table({initial: base + funcs + 64, element: 'anyfunc'});
    wrap_procs(procs).forEach((f, i) => table.set(1 + i, f));
    const env = {memory, table};
    file.names.forEach((name, i) => {
        let v;
        if (name in index_of) v = index_of[name];
        else if (name in CELL) v = CELL[name];
        else throw new Error('the host has no ' + name);
        env['s' + i] = new WebAssembly.Global({value: 'i32', mutable: false}, v);
    });
    env.base = new WebAssembly.Global({value: 'i32', mutable: false}, base);
    new WebAssembly.Instance(module, {env});

    // The function table, one entry per guest word of the text.
    const words = (text_hi - text_lo) / 4;
    u32[CELL['cpu.fn_table'] / 4] = FN_DATA;
    u32[CELL['cpu.fn_table'] / 4 + 1] = words;
    u32[CELL['cpu.text_lo'] / 4] = text_lo;
    for (const [address, index] of file.entries)
        if (address >= text_lo && address < text_hi) u32[(FN_DATA + address - text_lo) / 4] = base + index;
    // The run loop finds every function, also those a case hides from the
    // routines.
    const index_at = new Map(file.entries.map(([address, index]) => [address, base + index]));
    const lookup = (pc) => index_at.get(pc) || 0;

    const ram0 = fs.readFileSync(`${dir}/ram.bin`);
    const spr0 = fs.readFileSync(`${dir}/spr.bin`);
    const vu0 = fs.existsSync(`${dir}/vu.bin`) ? fs.readFileSync(`${dir}/vu.bin`) : null;
    const vu_bytes = () => Buffer.concat(VU_PARTS.map(([at, n]) => Buffer.from(u8.slice(at, at + n))));
    const lines = [];
    cases.forEach(([k, entry_text, ...options]) => {
        const entry = Number(entry_text);
        // The cells, the record, the tables and the compared window start
        // afresh; RAM outside the window is not compared.
        u8.fill(0, 0, CELL['mem.ram']);
        // "page=N": RAM page N holds translated code; "watch": a watch is on;
        // "mod": the mod flag is set; "depth=N": the routines' depth starts at
        // N; "nofn=A": the function at A is not in the function table;
        // "events": due events are not taken in place.
        const nofn = [];
        events_here = true;
        for (const o of options.filter((x) => x !== '')) {
            if (o.startsWith('page=')) u8[CELL['mem.code_pages'] + Number(o.slice(5))] = 1;
            else if (o === 'watch') u8[CELL['mem.watch_on']] = 1;
            else if (o === 'mod') u8[CELL['cpu.mod_on']] = 1;
            else if (o.startsWith('depth=')) u32[CELL['cpu.wasm_depth'] / 4] = Number(o.slice(6));
            else if (o.startsWith('nofn=')) nofn.push(Number(o.slice(5)));
            else if (o === 'events') events_here = false;
            else throw new Error('unknown case option ' + o);
        }
        u8.set(fs.readFileSync(`${dir}/${k}.cpu`), CELL['cpu.state']);
        u8.set(ram0, CELL['mem.ram'] + win_lo);
        u8.set(spr0, CELL['mem.spr']);
        if (vu0) {
            let from = 0;
            for (const [at, n] of VU_PARTS) u8.set(vu0.subarray(from, from += n), at);
        }
        u32[CELL['ps2.spin_tick'] / 4] = 1000;
        spin_next = 2.5;
        probes = 0;
        for (const [address, index] of file.entries)
            if (address >= text_lo && address < text_hi) u32[(FN_DATA + address - text_lo) / 4] = base + index;
        for (const address of nofn) u32[(FN_DATA + address - text_lo) / 4] = 0;
        u32[CELL['cpu.fn_table'] / 4] = FN_DATA;
        u32[CELL['cpu.fn_table'] / 4 + 1] = words;
        u32[CELL['cpu.text_lo'] / 4] = text_lo;
        log = [];
        pending.length = 0;
        trap_record = null;
        events_taken = 0;
        let pc = entry, exits = [], error = '', kind = 0, interpreted = 0;
        const sp0 = u32[(CELL['cpu.state'] + SP_FIELD) / 4];
        const start = performance.now();
        for (let steps = 0; pc !== RETURN_ADDRESS; steps++) {
            const f = lookup(pc);
            if (steps > 100000 || (!f && !bridge)) {
                error = !f ? 'no function at ' + pc.toString(16) : 'too many exits';
                break;
            }
            if (!f) {
                // No function starts here: the other process interprets the
                // code. A callee returns to the call's return pc with the
                // caller's sp; other code to the innermost pending return,
                // else to the case's caller.
                const top = pending.length ? pending[pending.length - 1] : [RETURN_ADDRESS, sp0];
                const [ret, sp] = kind === 2 ? [u32[CELL['cpu.native_exit'] / 4 + 2],
                                                u32[(CELL['cpu.state'] + SP_FIELD) / 4]] : top;
                pc = bridge.call(INTERPRET, [pc, ret, sp]) >>> 0;
                interpreted++;
                kind = 0;
                if (pending.length && pending[pending.length - 1][0] === pc) {
                    pending.pop();
                    u32[CELL['cpu.wasm_npending'] / 4]--;
                }
                continue;
            }
            table.get(f)(pc, 0);
            kind = u32[CELL['cpu.native_exit'] / 4];
            const at = u32[CELL['cpu.native_exit'] / 4 + 1];
            exits.push(EXIT_NAMES[kind] || String(kind));
            if (kind === 3 && pending.length && pending[pending.length - 1][0] === at) {
                pending.pop();
                u32[CELL['cpu.wasm_npending'] / 4]--;
            }
            if (kind === 1) {
                dv.setBigUint64(CELL['cpu.next_event'], 0xFFFFFFFFFFFFFFFFn, true);
                events_taken++;
            }
            if (kind === 5 || kind > 5) {
                error = 'exit ' + kind;
                break;
            }
            pc = at;
        }
        const ms = performance.now() - start;
        if (trap_record) fs.writeFileSync(`${dir}/${k}.trap`, trap_record);
        fs.writeFileSync(`${dir}/${k}.out`, Buffer.concat([
            Buffer.from(u8.slice(CELL['cpu.state'], CELL['cpu.state'] + CPU_BYTES)),
            Buffer.from(u8.slice(CELL['mem.ram'] + win_lo, CELL['mem.ram'] + win_lo + win_size)),
            Buffer.from(u8.slice(CELL['mem.spr'], CELL['mem.spr'] + SPR_BYTES)),
            vu0 ? vu_bytes() : Buffer.alloc(0)]));
        const counter = (name) => dv.getBigUint64(CELL[name], true);
        lines.push(`${k}: ms ${ms.toFixed(3)} exits ${exits.length} fast_calls ${counter('cpu.wasm_fast_calls')} ` +
                   `fast_jumps ${counter('cpu.wasm_fast_jumps')} clean ${counter('cpu.flat_returns')} ` +
                   `fall_events ${counter('cpu.wasm_fall_events')} fall_mod ${counter('cpu.wasm_fall_mod')} ` +
                   `fall_depth ${counter('cpu.wasm_fall_depth')} fall_nil ${counter('cpu.wasm_fall_nil')} ` +
                   `interpreted ${interpreted} events ${events_taken} spin ${u32[CELL['ps2.spin_tick'] / 4] | 0} probes ${probes} ` +
                   `error ${error || '-'} calls ${log.join(' ') || '-'}`);
    });
    process.stdout.write(lines.join('\n') + '\n');
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'trace') {
    run_trace(args[0], Number(args[1]));
} else if (mode === 'c') {
    const inst = new WebAssembly.Instance(new WebAssembly.Module(fs.readFileSync(args[0])), {});
    const out = [];
    for (let i = 0; i < Number(args[2]); i++) {
        const start = performance.now();
        const r = inst.exports.bench_kernel(Number(args[1])) >>> 0;
        out.push(`ms ${(performance.now() - start).toFixed(3)} result ${r.toString(16)}`);
    }
    process.stdout.write(out.join('\n') + '\n');
} else if (mode === 'run') {
    run_native(args[0], args[1]);
} else {
    process.stderr.write('wasm_host: unknown mode ' + mode + '\n');
    process.exit(2);
}
