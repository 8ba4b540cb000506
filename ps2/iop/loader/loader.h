// IOP module loading and the host-served libraries: the module image (IRX)
// reader, the loader with its libraries, imports and stubs, module starts,
// stops and unloads, the rollback of a failed load, and the libraries the
// host serves itself (the loader's, the heap, stdio and the C library).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/core_alloc.h"
#include "core/core_type.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/sound/sound.h"

namespace ps2::iop::loader {

// ---------------------------------------------------------------------------
// IOP module images (IRX): the reader. Views of bytes in, records out;
// nothing is allocated in IOP memory and nothing is logged.

struct Irx_Info {
    std::string_view name;  // a view into the image, may be empty
    uint16_t version;
    uint32_t entry, gp, text_size, data_size, bss_size;
    uint32_t seg_offset, seg_filesz, seg_memsz;
};
struct Irx_Parse {
    Irx_Info info{};
    bool ok = false;
};
enum class Irx_Error : uint8_t { None = 0, Bounds = 1, Type = 2, Orphan_Hi16 = 3 };
struct Irx_Reloc {
    Irx_Error error = Irx_Error::None;
    uint32_t detail = 0;
};
struct Irx_Table {
    uint32_t offset;  // of the table header inside the scanned range
    bool import;
    uint16_t version;
    uint8_t name[8];
    uint32_t count;
};
CORE_TYPE(Irx_Table, CORE_FIELD(offset), CORE_FIELD(import), CORE_FIELD(version), CORE_FIELD(name), CORE_FIELD(count))
struct Irx_Entries {
    uint32_t count = 0;
    bool terminated = false;
};

Irx_Parse irx_parse(std::span<const uint8_t> image);
uint32_t irx_extent(std::span<const uint8_t> image, const Irx_Info& info);
Irx_Reloc irx_relocate(std::span<const uint8_t> image, std::span<uint8_t> memory, uint32_t base);
// Appends the valid tables found in the range to out; base is the address of the range's first byte.
void irx_tables(std::span<const uint8_t> range, uint32_t base, core::Emu_Vector<Irx_Table>& out);
Irx_Entries irx_table_entries(std::span<const uint8_t> range, uint32_t base, uint32_t entries_offset, bool import);
uint32_t irx_word(std::span<const uint8_t> image, uint64_t offset);
std::string_view irx_error_name(Irx_Error e);

// ---------------------------------------------------------------------------
// The module loader: loaded modules, registered libraries, imports waiting
// for their library, the addresses the host serves, the starts under way,
// and the undo record of an EE-requested load.

struct Iop_Module {
    int32_t id;
    int32_t base;
    int32_t size;
    int32_t argv;
    int32_t entry;
    int32_t gp;
    bool started;
    bool removable;
    bool stopped;
    int64_t hash;
    uint8_t name[32];
};
CORE_TYPE(Iop_Module, CORE_FIELD(id), CORE_FIELD(base), CORE_FIELD(size), CORE_FIELD(argv), CORE_FIELD(entry),
          CORE_FIELD(gp), CORE_FIELD(started), CORE_FIELD(removable), CORE_FIELD(stopped), CORE_FIELD(hash),
          CORE_FIELD(name))
struct Iop_Lib {
    uint8_t name[8];
    int16_t version;
    int32_t table;
    int32_t count;
    int32_t owner;
};
CORE_TYPE(Iop_Lib, CORE_FIELD(name), CORE_FIELD(version), CORE_FIELD(table), CORE_FIELD(count), CORE_FIELD(owner))
struct Iop_Import {
    uint8_t name[8];
    int16_t version;
    int32_t stub;
    int32_t fno;
};
CORE_TYPE(Iop_Import, CORE_FIELD(name), CORE_FIELD(version), CORE_FIELD(stub), CORE_FIELD(fno))
struct Hle_Stub {
    uint8_t name[8];
    int32_t fno;
    bool pending;
    int16_t version;
};
CORE_TYPE(Hle_Stub, CORE_FIELD(name), CORE_FIELD(fno), CORE_FIELD(pending), CORE_FIELD(version))
struct Iop_Patch {
    int32_t stub;
    int32_t words[2];
};
CORE_TYPE(Iop_Patch, CORE_FIELD(stub), CORE_FIELD(words))
struct Load_Frame {
    int32_t id;
    int32_t thid;
    int32_t waiter;
    int32_t result_at;
    bool ee;
    bool failed;
    int32_t gaps;
    int32_t result;
};
CORE_TYPE(Load_Frame, CORE_FIELD(id), CORE_FIELD(thid), CORE_FIELD(waiter), CORE_FIELD(result_at), CORE_FIELD(ee),
          CORE_FIELD(failed), CORE_FIELD(gaps), CORE_FIELD(result))
struct Failed_Path {
    core::Emu_String key;
    int8_t fails;
    bool retry;
    bool told;
};
CORE_TYPE(Failed_Path, CORE_FIELD(key), CORE_FIELD(fails), CORE_FIELD(retry), CORE_FIELD(told))
// The lists hold the live lists' own storage during an EE request (the
// request works on copies), so that a rollback gives each list back the very
// storage it had; outside a request the record is empty.
struct Load_Undo {
    core::Emu_Vector<Iop_Lib> libs;
    core::Emu_Vector<Iop_Import> pending;
    core::Emu_Map<int32_t, Hle_Stub> stubs;
    core::Emu_Vector<Iop_Module> modules;
    int32_t next_id;
    core::Emu_Vector<Sys_Block> blocks;
    Iop_Timr timr;
    Iop_Vblank vbl;
    sif::Iop_Sifcmd sifcmd;
    core::Emu_Vector<uint32_t> sif_tab;  // the words of the user command table
    sound::Iop_Sdr sdr;
    sif::Iop_Rpc rpc;
    sound::Iop_Sd sd;
    cdvd::Iop_Cd cd;
    // The scheduler's lists: only their storage is kept; what the request
    // left in them after the thread rollback goes back into it.
    core::Emu_Vector<Iop_Thread> threads;
    core::Emu_Vector<Iop_Sema> semas;
    core::Emu_Vector<Iop_Evf> evfs;
    core::Emu_Vector<Iop_Mbx> mbxs;
    core::Emu_Vector<Iop_Fpl> fpls;
    // The retry flag of each failed-image entry: a library that a failed
    // request registered, or a start that succeeded inside it, is gone with
    // the rollback and changed nothing that would let an image be tried again.
    core::Emu_Vector<uint8_t> retry;
};
CORE_TYPE(Load_Undo, CORE_FIELD(libs), CORE_FIELD(pending), CORE_FIELD(stubs), CORE_FIELD(modules), CORE_FIELD(next_id),
          CORE_FIELD(blocks), CORE_FIELD(timr), CORE_FIELD(vbl), CORE_FIELD(sifcmd), CORE_FIELD(sif_tab),
          CORE_FIELD(sdr), CORE_FIELD(rpc), CORE_FIELD(sd), CORE_FIELD(cd), CORE_FIELD(threads), CORE_FIELD(semas),
          CORE_FIELD(evfs), CORE_FIELD(mbxs), CORE_FIELD(fpls), CORE_FIELD(retry))
constexpr int32_t LOAD_DEPTH = 8;
struct Iop_Loader {
    core::Emu_Vector<Iop_Lib> libs;
    core::Emu_Vector<Iop_Import> pending;
    core::Emu_Map<int32_t, Hle_Stub> stubs;  // keyed by address & 0x1FFFFFFF
    core::Emu_Vector<Iop_Module> modules;
    int32_t next_id;
    Load_Frame frames[LOAD_DEPTH];
    int32_t depth;
    int32_t loading;
    Load_Undo ee_undo;
    Th_Mark ee_mark;
    core::Emu_Vector<Iop_Patch> ee_patches;
    core::Emu_Vector<Failed_Path> failed_paths;  // in the order first failed
};
CORE_TYPE(Iop_Loader, CORE_FIELD(libs), CORE_FIELD(pending), CORE_FIELD(stubs), CORE_FIELD(modules),
          CORE_FIELD(next_id), CORE_FIELD(frames), CORE_FIELD(depth), CORE_FIELD(loading), CORE_FIELD(ee_undo),
          CORE_FIELD(ee_mark), CORE_FIELD(ee_patches), CORE_FIELD(failed_paths))

extern Iop_Loader iop_loader;
// The game's own IOP modules are loaded (the setting IRX is not "0").
extern bool run_irx;

void loader_reset();
bool irx_hle_check(std::span<const uint8_t> image);
// The module id in the low word and the start result in the high word; -1
// in the low word when refused or failed.
int64_t iop_load(std::span<const uint8_t> image, const std::string& path, std::span<const uint8_t> args);
int32_t module_buffer_load(uint32_t addr);
struct Module_Place {
    Iop_Module module{};
    std::string error;  // empty on success
};
Module_Place module_place(std::span<const uint8_t> image, const Irx_Info& info, int32_t id);
void link_imports(uint32_t table_addr, const Irx_Table& table);
bool link_stub(uint32_t stub, const Iop_Lib& lib, uint32_t fno);
int32_t lib_register(uint32_t table_addr);
int32_t lib_release(uint32_t table_addr);
void module_drop(const Iop_Module& module);
void hle_host_stub(uint32_t addr, std::string_view name, uint32_t fno);
Iop_Module* module_find(int32_t id);

// Starts, stops and unloads.
Load_Frame& frame_push(int32_t id, bool ee);
void frame_pop(int32_t index);
int32_t frame_ee();
void frame_set_result(int32_t thid, int32_t r);
bool ee_start_failed();
void start_thread_end(int32_t thid);
void load_start_finish(int32_t thid);
uint32_t argv_build(std::string_view path, std::span<const uint8_t> args);
int32_t start_thread_create(Iop_Module& module, std::string_view path, std::span<const uint8_t> args);
std::string start_run(std::string_view name);
uint64_t start_module();
void start_drop(int32_t index, std::string_view reason);
int64_t module_stop(int32_t id, std::span<const uint8_t> args);
int32_t module_unload(int32_t id);

// Rollback of a failed EE request and the memory of failed images.
void undo_save(Load_Undo& undo);
void undo_restore();
// The EE request stands: the lists go back into their own storage and the
// record is emptied.
void undo_commit();
// Empties the record, the stub patches and the thread mark.
void undo_clear();
void load_failed(std::string_view key, std::string_view name, std::string_view reason);
bool failed_refused(std::string_view key, std::string_view name);
void failed_add(std::string_view key, std::string_view name);
void failed_paths_retry();
void failed_paths_clear();

// The host-served libraries: the library table by name and the call path
// from a stub address.
void hle_call(uint32_t addr, const Hle_Stub& stub);
uint64_t hle_fn(std::string_view name, uint32_t fno);
void iop_return(uint32_t v0);
uint64_t modload_fn(uint32_t fno);
uint64_t heaplib_fn(uint32_t fno);

// The interrupt-disable state of the running context: a handler run's (always
// off), the running thread's, or the loader's when no thread runs.
bool intr_off_get();
void intr_off_set(bool off);
// Whether the address is a host stub of a served library (run: and runs it).
bool hle_stub_call(uint32_t address, bool run);
// The loader's count of unserved calls against the start of that thread (0:
// the pending start); returns the new count.
int32_t frame_gap(int32_t thid);

// ---------------------------------------------------------------------------
// IOP text: strings and buffers in IOP RAM (address & 0x1FFFFF, clipped at
// the end of RAM), the printf formatter, and the stdio and sysclib rows.

std::string_view iop_cstring(uint32_t addr);
std::span<const uint8_t> ram_bytes(uint32_t addr, uint64_t n);
std::span<uint8_t> ram_bytes_w(uint32_t addr, uint64_t n);
constexpr uint64_t FMT_LIST = 1ull << 32;
uint32_t iop_arg(int64_t& index, uint64_t list);
// Returns the count of every character the format produced; text stays
// valid until the next formatting call.
int32_t iop_format(std::string_view format, int64_t first, uint64_t list, std::string_view& text);
uint64_t stdio_fn(uint32_t fno);
uint64_t sysclib_fn(uint32_t fno);

}  // namespace ps2::iop::loader
