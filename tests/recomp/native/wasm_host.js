// The JS host of the wasm32 tests: instantiates modules that the assembler
// wrote with a shared memory, a table and the "env" globals, runs them and
// prints what the C++ tests compare. No network, no files but those named.
//
//   node wasm_host.js trace DIR N   modules DIR/K.wasm (K < N), each with its
//                                   branch decisions in DIR/K.dec; prints
//                                   "K: id id ..." the code pieces' trace.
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

const [mode, ...args] = process.argv.slice(2);
if (mode === 'trace') {
    run_trace(args[0], Number(args[1]));
} else {
    process.stderr.write('wasm_host: unknown mode ' + mode + '\n');
    process.exit(2);
}
