// The SIF link between the EE and the IOP: its registers on the EE bus, the
// EE kernel's SIF system calls, the transfers and the reply queue, the
// command interpreter and RPC, and the host's own servers on it (file,
// module load, disc, IOP heap and pads), with the pad ports as the host
// writes them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/core_type.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/iop.h"

namespace ps2::iop::sif {

// The link as the machine set-up and the IOP reset reach it.
void sif_link_reset();
void sif_servers_init();
void pad_reset();
// Registers the link, the file table and the heap server's state.
void sif_link_snap();
void pad_snap();
// The heap server's last allocation; the IOP reset clears it.
extern uint32_t iop_heap_last;

// What the EE kernel's event step and system calls drive.
uint64_t sif_next_due();         // due time of the next SIF delivery; all ones when none
uint64_t sif_pump();             // delivers one due packet; the queue head's due time, 0 when empty
int32_t sif_dma_stat(uint32_t id);
uint32_t sif_set_dma(uint32_t descriptors, uint32_t count, uint32_t pc);
void sif_set_reg(uint32_t reg, uint32_t value);
uint32_t sif_get_reg(uint32_t reg);
// The SIF registers on the EE bus (the low 16 bits of the address), and the
// bus's note after every write of the DMA status register.
uint32_t sif_reg_read(uint32_t offset);
void sif_reg_write(uint32_t offset, uint32_t value);
void sif_event_update();
void pad_update();
void fileio_reset();

// One pad port as the host writes it each vertical blank and the pad module
// reads it; the module writes the two motor bytes.
struct Pad_Slot {
    uint8_t connected;
    uint16_t buttons;  // bit n = Pad_Button n, set = pressed
    uint8_t right_x, right_y, left_x, left_y;
    uint8_t small_motor;
    uint8_t large_motor;
};
extern Pad_Slot pad_slots[4];

// The IOP side of the link as the IOP's clock, loader and libraries reach it.
uint64_t sif_next_due_iop();
void sif_dma_run(uint64_t ee_time);
// Completes the SIF packets that point into freed memory.
void sif_pool_drop_freed(std::span<const Sys_Block> blocks);
// Removes the RPC servers and queues whose records lie in the blocks.
void rpc_drop_in(std::span<const Sys_Block> blocks);
uint64_t sio2man_fn(uint32_t fno);

// The IOP file table as the IOP's own file library (ioman) reaches it: the
// same descriptors as the file server's. Unknown descriptors answer -9, a
// seek with whence above 2 -22; reads stop at the file's end.
int32_t iop_file_open(std::string_view name, uint32_t flags);
int32_t iop_file_close(int32_t fd);
int64_t iop_file_seek(int32_t fd, int64_t offset, uint32_t whence);
// The open file and its position; false for an unknown descriptor.
bool iop_file_at(int32_t fd, cdvd::Disc_File& file, int64_t& pos);
int64_t iop_file_read(int32_t fd, std::span<uint8_t> buffer);
uint64_t sifcmd_fn(uint32_t fno);
uint64_t sifman_fn(uint32_t fno);

// What the controller manager and the card servers use of the link and the
// pads: copies between host bytes and EE memory (a range outside EE RAM and
// the scratchpad is refused with a log line naming what, and nothing is
// copied), little-endian words of a byte buffer (out-of-range reads give 0,
// writes are dropped), the zero-terminated text at an offset (at most max
// bytes), the pad at a connection point (-1 when none), byte k of a pad's
// controller data, and the multitap server.
bool ee_write(uint32_t addr, std::span<const uint8_t> bytes, const char* what);
bool ee_read(uint32_t addr, std::span<uint8_t> bytes, const char* what);
uint32_t buf_word(std::span<const uint8_t> b, size_t at);
void buf_set(std::span<uint8_t> b, size_t at, uint32_t v);
std::string buf_text(std::span<const uint8_t> b, size_t at, size_t max);
int32_t pad_player(uint32_t port, uint32_t slot);
uint8_t ds2_data_byte(int32_t player, int k);
bool mtap_command(uint32_t fno, std::span<uint8_t> buf);
// What the host's own IOP services answer the EE with: a SIF command of
// words (delay and not_before in EE cycles, 0 for now).
void sif_reply(uint32_t cid, uint32_t opt, std::span<const uint32_t> words, bool iop_side, int64_t delay,
               int64_t not_before);

// ---------------------------------------------------------------------------
// RPC servers that IOP code registers, and the queues their threads serve.

struct Iop_Rpc_Server {
    uint32_t sid, sd, qd;
};
CORE_TYPE(Iop_Rpc_Server, CORE_FIELD(sid), CORE_FIELD(sd), CORE_FIELD(qd))
// An EE call as the serving thread takes it.
struct Iop_Rpc_Req {
    uint32_t rec_id, pkt, rpc_id, client, fno, size, receive, rsize, server, sid, sd, qd;
};
CORE_TYPE(Iop_Rpc_Req, CORE_FIELD(rec_id), CORE_FIELD(pkt), CORE_FIELD(rpc_id), CORE_FIELD(client), CORE_FIELD(fno),
          CORE_FIELD(size), CORE_FIELD(receive), CORE_FIELD(rsize), CORE_FIELD(server), CORE_FIELD(sid),
          CORE_FIELD(sd), CORE_FIELD(qd))
struct Iop_Rpc_Queue {
    uint32_t qd;
    int32_t thread;
    bool busy;
    Iop_Rpc_Req cur;
};
CORE_TYPE(Iop_Rpc_Queue, CORE_FIELD(qd), CORE_FIELD(thread), CORE_FIELD(busy), CORE_FIELD(cur))
constexpr int64_t RPC_SERVERS = 32;
constexpr int64_t RPC_QUEUES = 32;
// Calls wait here until their thread takes them. A game that fires many
// no-wait calls at one server before its thread runs must not lose any: the
// console's queue is a linked list without a bound.
constexpr int64_t RPC_REQS = 256;
struct Iop_Rpc {
    Iop_Rpc_Server servers[RPC_SERVERS];  // in registration order
    int64_t n_servers;
    Iop_Rpc_Queue queues[RPC_QUEUES];  // in registration order
    int64_t n_queues;
    Iop_Rpc_Req reqs[RPC_REQS];  // oldest first
    int64_t n_reqs;
    int64_t calls;
};
CORE_TYPE(Iop_Rpc, CORE_FIELD(servers), CORE_FIELD(n_servers), CORE_FIELD(queues), CORE_FIELD(n_queues),
          CORE_FIELD(reqs), CORE_FIELD(n_reqs), CORE_FIELD(calls))
extern Iop_Rpc iop_rpc;

// The sifcmd service for IOP code: handler tables, transfer ids, the RPC
// client packets' pool and the transfers that end with a callback.
struct Sif_Dma_Cb {
    uint32_t func, arg;
    int64_t due;  // EE cycles
    uint32_t id;
};
CORE_TYPE(Sif_Dma_Cb, CORE_FIELD(func), CORE_FIELD(arg), CORE_FIELD(due), CORE_FIELD(id))
struct Sif_Handler {
    uint32_t func, arg;
};
CORE_TYPE(Sif_Handler, CORE_FIELD(func), CORE_FIELD(arg))
constexpr int32_t SIF_DMA_CBS = 32;
struct Iop_Sifcmd {
    uint32_t user_tab;   // IOP address of the user command table, 8 bytes an entry
    uint32_t user_size;  // its entries
    Sif_Handler sys[32];  // system commands 0x80000000 + index
    uint32_t dma_id;
    uint32_t rpc_pool;  // 32 packets of 64 bytes; 0 until first needed
    uint32_t rpc_id;
    Sif_Dma_Cb dma_cb[SIF_DMA_CBS];  // in order
    int32_t n_dma_cb;
};
CORE_TYPE(Iop_Sifcmd, CORE_FIELD(user_tab), CORE_FIELD(user_size), CORE_FIELD(sys), CORE_FIELD(dma_id),
          CORE_FIELD(rpc_pool), CORE_FIELD(rpc_id), CORE_FIELD(dma_cb), CORE_FIELD(n_dma_cb))
extern Iop_Sifcmd iop_sifcmd;

// Both start empty at every IOP reset.
void iop_sif_reset();
// What a failed module load hands back: the saved records, the words of the
// user command table at the save, and the memory the load allocated.
void sifcmd_undo(const Iop_Sifcmd& saved, std::span<const uint32_t> saved_tab, std::span<const Sys_Block> dropped);
void rpc_undo(const Iop_Rpc& saved, std::span<const Sys_Block> dropped);
// The words of the user command table as they lie in IOP memory now.
void sifcmd_tab_copy(core::Emu_Vector<uint32_t>& out);
// A thread that ends takes its queues with it.
void rpc_thread_gone(int32_t thread);
// Registration of a server that host code serves on an IOP thread.
bool rpc_room();
void rpc_host_server(uint32_t sid, uint32_t sd, uint32_t qd, int32_t thread);
uint32_t rpc_queue_client(uint32_t qd);
// The client record of the EE call a host server is running.
uint32_t sif_call_client();
// Sends a command to the EE from IOP code: the extra data straight into EE
// memory, then the packet's header in IOP memory and the packet on the queue.
uint32_t sifcmd_send(uint32_t cid, uint32_t packet, uint32_t psize, uint32_t src, uint32_t dst, uint32_t esize);
// A thread's continuation of an RPC library call (the words of its host
// slot), after a state of the other CPU model is loaded.
void rpc_resume(std::span<const uint32_t> words);
void rpc_exec_resume(std::span<const uint32_t> words);

}  // namespace ps2::iop::sif
