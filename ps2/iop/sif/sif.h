// The SIF link between the EE and the IOP: its registers on the EE bus, the
// EE kernel's SIF system calls, the transfers and the reply queue, the
// command interpreter and RPC, and the host's own servers on it (file,
// module load, disc, IOP heap and pads), with the pad ports as the host
// writes them.
#pragma once

#include <cstdint>
#include <span>

#include <string_view>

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

}  // namespace ps2::iop::sif
