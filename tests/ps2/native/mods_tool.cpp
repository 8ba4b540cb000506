// The tests' tool for mods: prints a mods folder's two hashes, builds the
// demo's native.bin for the mods' hooked set (the generator's mod_hooks
// option), and builds a mods blob from a mods folder with the project's own
// lowering: one span a mod function, its words as they are in the image.
//
// usage: mods_tool hashes <mods folder>
//        mods_tool native <disc image> <hooked addresses file> <native.bin>
//        mods_tool blob <mods folder> <blob>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/core_native.h"
#include "ps2/native/mods/mods.h"
#include "recomp/mips/mips_discover.h"
#include "recomp/r5900/r5900_gen.h"

namespace {

namespace mods = ps2::native::mods;

mods::Mods_Read read(const char* folder) {
    mods::Mods_Read r = mods::mods_read(folder, "", 0x0E000000, 0x0F000000);
    if (!r.error.empty()) {
        std::fprintf(stderr, "mods_tool: %s\n", r.error.c_str());
        std::exit(1);
    }
    return r;
}

int blob(const char* folder, const std::string& out) {
    const mods::Mods_Read r = read(folder);
    recomp::native::Asm a;
    recomp::r5900::native_state(a, recomp::r5900::arch_of("x64_sysv"));
    recomp::r5900::Tally tally;
    const std::unordered_map<uint32_t, recomp::native::Label> no_labels;
    std::vector<recomp::native::Blob_Program> programs;
    for (size_t m = 0; m < r.set.images.size(); m++) {
        const std::vector<uint8_t>& bytes = r.set.elf[m];
        const recomp::mips::Image image = recomp::mips::image_from_bytes(r.set.manifests[m].id, bytes);
        for (const mods::Mod_Func& f : r.set.images[m].funcs) {
            recomp::mips::Func* fn = recomp::mips::func_make(f.address, f.address, f.address + f.size);
            recomp::mips::discover(recomp::mips::R5900_ISA, image, *fn, {});
            const std::vector<uint64_t> records = recomp::r5900::native_func(a, *fn, {}, 1, tally, no_labels);
            recomp::mips::func_free(fn);
            if (records.empty()) continue;
            recomp::native::Blob_Range range{f.address, std::vector<uint32_t>(f.size / 4)};
            std::memcpy(range.words.data(), f.code.data(), f.size);
            programs.push_back(recomp::native::Blob_Program{core::NATIVE_SPAN_EE, f.address,
                                                            uint32_t(records[0] >> 32), {std::move(range)}});
        }
    }
    const recomp::native::Blob_Written w = recomp::native::write_blob(out, a, {}, {}, programs, {});
    if (!w.ok) return 1;
    std::printf("mods_tool: %zu mod functions -> %s\n", programs.size(), out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "hashes" && argc == 3) {
        const mods::Mods_Read r = read(argv[2]);
        std::printf("%016llx %016llx\n", static_cast<unsigned long long>(mods::mod_set_hash(r.set)),
                    static_cast<unsigned long long>(mods::mod_hooks_hash(r.set.hooks)));
        return 0;
    }
    if (cmd == "native" && argc == 5) {
        recomp::mips::Gen_Run run;
        run.name = "mods_tool";
        run.options = {{"backend", "r5900"},     {"disc", argv[2]},       {"native_arch", "x64_sysv"},
                       {"native_out", argv[4]},  {"native_vu", "true"},   {"cycles_per_insn", "1"},
                       {"quiet", "true"},        {"mod_hooks", argv[3]}};
        recomp::r5900::generate(run);
        return 0;
    }
    if (cmd == "blob" && argc == 4) return blob(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: mods_tool hashes <mods folder> | native <disc> <hooked addresses> <native.bin> | "
                 "blob <mods folder> <blob>\n");
    return 2;
}
