// The SIF link between the EE and the IOP and the host's own RPC servers:
// the link state, the reply queue, the command interpreter's bookkeeping,
// the file table, the pad module's state. Shared by the SIF's files and
// their tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/core_alloc.h"
#include "core/core_snap.h"
#include "core/core_type.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/sif/sif.h"

namespace ps2::iop::sif {

// ---------------------------------------------------------------------------
// The link.

// A packet waiting for the EE: the whole SIF command packet and the EE cycle
// from which it may be delivered.
struct Sif_Reply {
    int64_t due;
    core::Emu_Vector<uint8_t> p;
};
CORE_TYPE(Sif_Reply, CORE_FIELD(due), CORE_FIELD(p))

// The four version digits of the file-load and file servers.
struct Module_Versions {
    uint8_t loadfile[4];
    uint8_t fileio[4];
};
CORE_TYPE(Module_Versions, CORE_FIELD(loadfile), CORE_FIELD(fileio))

// A host RPC server: reads its request from the descriptor's data area and
// writes its answer there; false when it did not handle the call.
using Rpc_Server = bool (*)(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size);

struct Sif {
    uint32_t mscom, smcom, msflg, smflg, ctrl, bd6;
    uint32_t sreg[32];
    uint32_t ee_buf;
    core::Emu_Vector<Sif_Reply> replies;  // in delivery order
    core::Emu_Vector<Sif_Reply> held;     // sorted by due
    core::Emu_Map<uint32_t, Rpc_Server> servers;
    core::Emu_Map<uint32_t, uint32_t> bound;  // server id -> descriptor address
    uint32_t next_dma;
    uint32_t last_dma;
    int64_t dma_done;
    Module_Versions versions;
    uint32_t call_client;
    int64_t call_hold;
};
CORE_TYPE(Sif, CORE_FIELD(mscom), CORE_FIELD(smcom), CORE_FIELD(msflg), CORE_FIELD(smflg), CORE_FIELD(ctrl),
          CORE_FIELD(bd6), CORE_FIELD(sreg), CORE_FIELD(ee_buf), CORE_FIELD(replies), CORE_FIELD(held),
          CORE_FIELD(servers), CORE_FIELD(bound), CORE_FIELD(next_dma), CORE_FIELD(last_dma), CORE_FIELD(dma_done),
          CORE_FIELD(versions), CORE_FIELD(call_client), CORE_FIELD(call_hold))
extern Sif sif;

// Binds to servers nobody registered yet; not saved with the machine.
struct Bind_Retry {
    uint32_t id;
    int64_t count;
};
struct Bind_Retries {
    Bind_Retry e[16];
    int32_t n;
};
extern Bind_Retries bind_retries;

constexpr uint32_t SIF_CMD_BUF = 0x1F000;
constexpr uint32_t SIF_DESC_BASE = 0x200000;
constexpr uint32_t SIF_DESC_SIZE = 0x10000;
constexpr uint32_t SIF_DESC_MAX = 96;  // descriptors that fit the host area
constexpr uint32_t SIF_DATA_OFF = 256;
constexpr uint32_t SIF_DATA_SIZE = 0xFF00;
constexpr int64_t SIF_MS = 0x48000;  // one millisecond of EE cycles
constexpr uint32_t SIF_DMA_QUEUE = 32;  // transfer records one SifSetDma can queue

void sif_queue(std::span<const uint8_t> packet, bool iop_side);
void sif_send_raw(std::span<const uint8_t> packet);
void sif_drop_replies();
// The command interpreter, run on the packet at the IOP command buffer.
void sif_command(uint32_t addr, uint32_t pc);
bool ee_range_ok(uint32_t addr, uint64_t len);
// Whether the report of this key has been counted exactly once so far.
bool compat_first(uint8_t kind, uint32_t a, uint32_t b);

// ---------------------------------------------------------------------------
// The IOP side: RPC servers of IOP code, sifcmd and sifman for IOP code.

// Brings the IOP up to the EE's time, runs its threads for one slice and
// plans its next event: what the EE's synchronous requests to IOP code do.
void iop_run_now();
int64_t rpc_find_server(uint32_t sid);
// Offers an EE call to the IOP-registered servers; false leaves it to the host.
bool rpc_deliver(std::span<const uint8_t> packet, uint32_t sid);
bool rpc_take(uint32_t qd, Iop_Rpc_Req& out);
void rpc_exec(const Iop_Rpc_Req& r);
void rpc_exec_end(const Iop_Rpc_Req& r, const uint32_t saved[32]);
int32_t rpc_loop(uint32_t qd);
uint64_t rpc_fn(uint32_t fno);
// A handler that IOP code registered for the command; false when none ran.
bool iop_cmd_dispatch(uint32_t cid);
// An RPC end that the EE sends an IOP client.
void iop_rpc_end(std::span<const uint8_t> packet);
uint32_t rpc_packet_get(uint32_t client);
struct Sifman_Dma {
    uint32_t id;
    uint64_t bytes;
    int64_t due;  // of the command packet among the records; 0 when none
};
Sifman_Dma sifman_dma(uint32_t list, uint32_t count);
// The SIO2 transfer of the record at the IOP address, and one byte of the
// DualShock 2's answer at position j of a packet.
void sio2_transfer(uint32_t record);
uint8_t ds2_byte(int j, uint8_t b);
struct Ds2 {
    uint8_t mode;
    bool config;
    uint8_t analog;
    bool lock;
    uint8_t info;
    uint8_t command;
    bool command_config;
    uint32_t mask;
    uint8_t align[6];
};
CORE_TYPE(Ds2, CORE_FIELD(mode), CORE_FIELD(config), CORE_FIELD(analog), CORE_FIELD(lock), CORE_FIELD(info),
          CORE_FIELD(command), CORE_FIELD(command_config), CORE_FIELD(mask), CORE_FIELD(align))
extern Ds2 ds2;



// ---------------------------------------------------------------------------
// The file server's table.

struct Iop_File {
    cdvd::Disc_File file;
    int64_t pos;
};
CORE_TYPE(Iop_File, CORE_FIELD(file), CORE_FIELD(pos))
struct Fileio {
    uint32_t reply_buf;
    core::Emu_Vector<Iop_File> files;
};
CORE_TYPE(Fileio, CORE_FIELD(reply_buf), CORE_FIELD(files))
extern Fileio fileio;

int32_t fileio_open(std::string_view name, uint32_t flags);
Iop_File* file_get(int32_t fd);
int32_t file_close(int32_t fd);
int64_t file_left(const Iop_File& f, int64_t n);
int64_t file_read(Iop_File& f, std::span<uint8_t> buffer);
int64_t file_seek(int32_t fd, int64_t offset, uint32_t whence);
bool file_in_use(const Iop_File& f);
Module_Versions reset_image_versions(std::string_view text);
std::string fileio_check();
bool fileio_server(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size);
bool loadfile_server(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size);

// The EE executable loader of the file-load service.
uint32_t loadelf(const std::string& path, const std::string& section);
struct Elf_Entry {
    uint32_t entry;
    bool ok;
};
Elf_Entry load_all(std::span<const uint8_t> image);
bool load_section(std::span<const uint8_t> image, std::string_view name);

// The module name of an image in IOP memory; empty when it has none.
std::string irx_module_name(std::span<const uint8_t> image);

// ---------------------------------------------------------------------------
// The disc and IOP heap servers.

bool cdvd_server_592(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size);
bool cdvd_server_593(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size);
bool cdvd_server_595(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size);
bool cdvd_server_596(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size);
bool cdvd_server_597(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size);
bool cdvd_server_59a(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size);
bool heap_server(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size);


// ---------------------------------------------------------------------------
// Pads.

struct Mtap {
    uint32_t area;
    bool open[4];
};
CORE_TYPE(Mtap, CORE_FIELD(area), CORE_FIELD(open))
extern uint32_t pad_area[2][4];
extern uint32_t pad_dma_base;
extern uint32_t btn_mask[2][4];
extern uint8_t act_align[4][6];
extern Mtap mtap;
extern uint32_t pad_frame;

void pad_set_motors(uint32_t port, uint32_t slot, const uint8_t bytes[6]);
void pad_write_frame(std::span<uint8_t> frame, uint32_t number, int32_t player, uint32_t mask);
uint8_t pad_mode_id(uint32_t mask);
bool pad_command(uint32_t server, std::span<uint8_t> buf);
// The SIO2-level pad state's reset.
void pad_state_reset();

}  // namespace ps2::iop::sif
