// The file table as the IOP's own file library sees it: the descriptors the
// file server hands out, for the host-served ioman.
#include "ps2/iop/sif/sif_internal.h"

namespace ps2::iop::sif {

int32_t iop_file_open(std::string_view name, uint32_t flags) { return fileio_open(name, flags); }
int32_t iop_file_close(int32_t fd) { return file_close(fd); }
int64_t iop_file_seek(int32_t fd, int64_t offset, uint32_t whence) { return file_seek(fd, offset, whence); }

bool iop_file_at(int32_t fd, cdvd::Disc_File& file, int64_t& pos) {
    const Iop_File* f = file_get(fd);
    if (!f) return false;
    file = f->file;
    pos = f->pos;
    return true;
}

int64_t iop_file_read(int32_t fd, std::span<uint8_t> buffer) {
    Iop_File* f = file_get(fd);
    return f ? file_read(*f, buffer) : -9;
}

}  // namespace ps2::iop::sif
