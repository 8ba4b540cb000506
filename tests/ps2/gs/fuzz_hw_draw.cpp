// The GPU renderer's host side under random GS traffic: register writes of
// every kind the draw path reads (primitives of every kind, coordinates
// anywhere, textures of every format and size, CLUT loads, wrap modes,
// mipmaps, targets that are their own textures) and uploads, run through the
// GS core into hw_draw, hw_record, the CLUT versions and the pass hazard
// sets over a stand-in of the device layer that records nothing and backs
// every buffer with host memory of exactly its size. After every input the
// slot counters stay within their buffers and every vertex names a record
// that exists. Built with the project's compiler: in the sanitizer build an
// access outside a buffer is a finding. Before the random inputs, the edges
// of a slot: its 16,384th draw record stays in it and the 16,385th starts
// the next slot, and likewise for CLUT versions (8,192) and CLUT jobs
// (8,255, the last one being kept for the restore words of the submission).
//
//   fuzz_hw_draw [-seconds=N] [-seed=N] [file ...]   (files: replayed once)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ps2/gs/hw_internal.h"
#include "shaders/shaders.h"

namespace gs = ps2::gs;
using namespace gs::vkf;

namespace {

// The stand-in device: handles are counters, memory is host memory; it
// keeps the code of the shader modules made and counts descriptor-set binds.
uint64_t next_handle = 1;
std::vector<const uint32_t*> modules_made;
uint64_t sets_bound;
template <class T>
T handle() {
    return reinterpret_cast<T>(next_handle++);
}

void stand_in_device() {
    vkCmdBindPipeline = [](VkCommandBuffer, VkPipelineBindPoint, VkPipeline) {};
    vkCmdPushConstants = [](VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, uint32_t, uint32_t, const void*) {};
    vkCmdDispatch = [](VkCommandBuffer, uint32_t, uint32_t, uint32_t) {};
    vkCmdCopyBuffer = [](VkCommandBuffer, VkBuffer, VkBuffer, uint32_t, const VkBufferCopy*) {};
    vkCmdFillBuffer = [](VkCommandBuffer, VkBuffer, VkDeviceSize, VkDeviceSize, uint32_t) {};
    vkCmdPipelineBarrier = [](VkCommandBuffer, VkPipelineStageFlags, VkPipelineStageFlags, VkDependencyFlags, uint32_t,
                              const VkMemoryBarrier*, uint32_t, const VkBufferMemoryBarrier*, uint32_t,
                              const VkImageMemoryBarrier*) {};
    vkCmdBeginRendering = [](VkCommandBuffer, const VkRenderingInfo*) {};
    vkCmdEndRendering = [](VkCommandBuffer) {};
    vkCmdSetViewport = [](VkCommandBuffer, uint32_t, uint32_t, const VkViewport*) {};
    vkCmdSetScissor = [](VkCommandBuffer, uint32_t, uint32_t, const VkRect2D*) {};
    vkCmdDraw = [](VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t) {};
    vkCmdBindDescriptorSets = [](VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout, uint32_t, uint32_t,
                                 const VkDescriptorSet*, uint32_t, const uint32_t*) { sets_bound++; };
    vkCreateShaderModule = [](VkDevice, const VkShaderModuleCreateInfo* info, const VkAllocationCallbacks*,
                              VkShaderModule* m) {
        modules_made.push_back(info->pCode);
        *m = handle<VkShaderModule>();
        return VK_SUCCESS;
    };
    vkDestroyShaderModule = [](VkDevice, VkShaderModule, const VkAllocationCallbacks*) {};
    vkCreateGraphicsPipelines = [](VkDevice, VkPipelineCache, uint32_t n, const VkGraphicsPipelineCreateInfo*,
                                   const VkAllocationCallbacks*, VkPipeline* p) {
        for (uint32_t i = 0; i < n; i++) p[i] = handle<VkPipeline>();
        return VK_SUCCESS;
    };
    vkDestroyPipeline = [](VkDevice, VkPipeline, const VkAllocationCallbacks*) {};
    vkWaitForFences = [](VkDevice, uint32_t, const VkFence*, VkBool32, uint64_t) { return VK_SUCCESS; };
    vkResetFences = [](VkDevice, uint32_t, const VkFence*) { return VK_SUCCESS; };
    vkResetCommandBuffer = [](VkCommandBuffer, VkCommandBufferResetFlags) { return VK_SUCCESS; };
    vkBeginCommandBuffer = [](VkCommandBuffer, const VkCommandBufferBeginInfo*) { return VK_SUCCESS; };
    vkEndCommandBuffer = [](VkCommandBuffer) { return VK_SUCCESS; };
    vkQueueSubmit = [](VkQueue, uint32_t, const VkSubmitInfo*, VkFence) { return VK_SUCCESS; };
    vkCreateBuffer = [](VkDevice, const VkBufferCreateInfo* info, const VkAllocationCallbacks*, VkBuffer* b) {
        *b = reinterpret_cast<VkBuffer>(new uint64_t(info->size));
        return VK_SUCCESS;
    };
    vkGetBufferMemoryRequirements = [](VkDevice, VkBuffer b, VkMemoryRequirements* r) {
        *r = VkMemoryRequirements{*reinterpret_cast<uint64_t*>(b), 4, 1};
    };
    vkAllocateMemory = [](VkDevice, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks*,
                          VkDeviceMemory* m) {
        *m = reinterpret_cast<VkDeviceMemory>(std::calloc(1, info->allocationSize));
        return VK_SUCCESS;
    };
    vkBindBufferMemory = [](VkDevice, VkBuffer, VkDeviceMemory, VkDeviceSize) { return VK_SUCCESS; };
    vkMapMemory = [](VkDevice, VkDeviceMemory m, VkDeviceSize, VkDeviceSize, VkMemoryMapFlags, void** p) {
        *p = reinterpret_cast<void*>(m);
        return VK_SUCCESS;
    };
    vkGetBufferDeviceAddress = [](VkDevice, const VkBufferDeviceAddressInfo*) { return VkDeviceAddress(4096); };
    gs::vk.memory_properties.memoryTypeCount = 1;
    gs::vk.memory_properties.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                            VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
}

gs::Vk_Buf host_buf(uint64_t size) {
    return gs::vk_buf_create(size, 0, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
}

// The renderer as its set-up leaves it, at scale 1 without interlock, the
// device's buffers in host memory.
void renderer_up() {
    stand_in_device();
    gs::hw = gs::Hw_State{};
    gs::hw_state_clear();
    gs::hw.scale = 1;
    gs::hw.edge_bias = 1.0 / 256;
    gs::hw.gs_mem = host_buf(gs::LAYER_BYTES);
    gs::hw.clut_buf = host_buf(4096);
    gs::hw.tex_pool = host_buf(64);  // the shaders write it; the host never does
    for (gs::Hw_Slot& s : gs::hw.slots) {
        s.vertex_buf = host_buf(16 << 20);
        s.draw_records = host_buf(2621440);
        s.clut_versions = host_buf(64);
        s.clut_jobs = host_buf(825600);
        s.clut_ivs = host_buf(1 << 20);
        s.staging = host_buf(gs::STAGING_WORDS * 4);
        s.cmd = gs::Vk_Cmd{handle<VkCommandBuffer>(), handle<VkFence>()};
    }
    for (VkPipeline& p : gs::hw.compute_pipe) p = handle<VkPipeline>();
    gs::hw.batches = new std::vector<gs::Hw_Batch>;
    gs::hw.slot_prev = 2;
    gs::hw_begin_slot();
    gs::hw_on = true;
    gs::state.write = gs::sw_reg_write;
    gs::state.transfer = gs::transfer;
}

struct Check_Failed {};

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_hw_draw: %s\n", what);
        std::abort();
    }
}

void check_slot() {
    const gs::Hw_Slot& s = gs::hw_slot();
    check(s.vertices_used <= gs::SLOT_VERTICES, "vertices past the vertex buffer");
    check(s.records_used <= gs::SLOT_RECORDS, "records past the record buffer");
    check(s.versions_used <= gs::SLOT_VERSIONS, "CLUT versions past their buffer");
    check(s.clut_jobs_used <= gs::SLOT_CLUT_JOBS, "CLUT jobs past their buffer");
    check(s.clut_iv_words <= gs::SLOT_IV_WORDS, "CLUT intervals past their buffer");
    check(s.staging_words <= gs::STAGING_WORDS, "staging past its buffer");
    const gs::Hw_Vertex* v = static_cast<const gs::Hw_Vertex*>(s.vertex_buf.mapped);
    for (uint64_t i = 0; i < s.vertices_used; i++)
        check((v[i].draw & 0x3FFFFFFF) < s.records_used, "a vertex names a record that does not exist");
    for (const gs::Hw_Batch& b : *gs::hw.batches)
        check(uint64_t(b.first_vertex) + b.vertex_count <= s.vertices_used, "a batch past the vertices");
}

// The registers the draw path reads, most often the ones that draw.
constexpr uint8_t REGS[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0x05, 0x05, 0x04, 0x05, 0x06, 0x06, 0x08, 0x0A, 0x14,
                            0x16, 0x18, 0x1C, 0x34, 0x36, 0x3B, 0x3D, 0x40, 0x42, 0x46, 0x47, 0x49, 0x4A, 0x4C,
                            0x4E, 0x50, 0x51, 0x52, 0x53, 0x07, 0x0D, 0x0C};

// One input: 12-byte records {register index, pad, value}; a record whose
// index byte is 0xFF carries 8 bytes of image data instead.
void run(const std::vector<uint8_t>& in) {
    for (size_t i = 0; i + 12 <= in.size(); i += 12) {
        uint64_t v;
        std::memcpy(&v, in.data() + i + 4, 8);
        if (in[i] == 0xFF) {
            gs::gs_image_write(std::span<const uint8_t>(in.data() + i + 4, 8));
            continue;
        }
        uint8_t r = REGS[in[i] % sizeof REGS];
        // Frames and Z buffers inside the first pages more often than not,
        // so that draws meet each other and their textures.
        if ((r == 0x4C || r == 0x4E) && (in[i + 1] & 1)) v &= 0xFFFFFFFF0F3F000Full;
        if (r == 0x06 && (in[i + 1] & 1)) v &= 0xE7FF0F3FFFF03FFFull;
        gs::gs_reg_write(r, v);
        check_slot();
    }
    gs::hw_flush_pass();
    check_slot();
}

// Sprites that each need a record of their own (a new frame mask each), one
// past what a slot holds.
void record_edge() {
    gs::gs_reg_write(0x40, 639ull << 16 | 447ull << 48);  // SCISSOR_1
    gs::gs_reg_write(0x18, 0);                             // XYOFFSET_1
    gs::gs_reg_write(0x47, 0);                             // TEST_1
    gs::hw_next_slot();
    int slot = gs::hw.slot_cur;
    for (uint32_t i = 0; i <= gs::SLOT_RECORDS; i++) {
        gs::gs_reg_write(0x4C, 10ull << 16 | uint64_t(i + 1) << 32);
        gs::gs_reg_write(0x00, 6);
        gs::gs_reg_write(0x05, 0);
        gs::gs_reg_write(0x05, 16 * 16 | 16 * 16 << 16);
        bool past = i == gs::SLOT_RECORDS;
        check(gs::hw.slot_cur == (past ? (slot + 1) % 3 : slot), "the slot changed at another record than the 16,385th");
        check(gs::hw_slot().records_used == (past ? 1 : i + 1), "a sprite of its own state made no record of its own");
        if (past || i % 4096 == 0) check_slot();
    }
    gs::hw_flush_pass();
}

// CLUT loads at a slot's edges: 8,192 versions fit and the 8,193rd starts
// the next slot; of jobs that make no version (cached loads carried by
// restore words), 8,255 fit and the next starts the next slot, so that the
// restore words still pending when a full slot is submitted have the
// 8,256th job.
void clut_edge() {
    gs::hw_next_slot();
    int slot = gs::hw.slot_cur;
    for (uint32_t i = 0; i <= gs::SLOT_VERSIONS; i++) {
        gs::hw_clut_load(0, i, 0, 0, 0, false, 16, 0);
        bool past = i == gs::SLOT_VERSIONS;
        check(gs::hw.slot_cur == (past ? (slot + 1) % 3 : slot), "the slot changed at another version than the 8,193rd");
        check(gs::hw_slot().versions_used == (past ? 1 : i + 1), "a CLUT of new pages made no version of its own");
        if (past || i % 2048 == 0) check_slot();
    }
    gs::hw_next_slot();
    slot = gs::hw.slot_cur;
    gs::hw_clut_load(0, 0x100, 0, 0, 0, false, 16, 0);
    gs::hw_clut_load(0, 0x200, 0, 0, 0, false, 16, 0);
    // A cached load (the other of the two): a restore word, no version.
    auto cached = [] {
        gs::hw_clut_load(0, gs::clut_state.cur_key.cbp == 0x100 ? 0x200 : 0x100, 0, 0, 0, false, 16, 0);
        check(gs::clut_state.restore_count == 1, "a cached CLUT was loaded again");
    };
    while (gs::hw_slot().clut_jobs_used < gs::SLOT_CLUT_JOBS - 1) {
        cached();
        gs::hw_quiet(true);  // a job that carries the word
        check(gs::hw.slot_cur == slot, "the slot changed before its 8,255th CLUT job");
        check(gs::hw_slot().versions_used == 2, "a restore job made a version");
    }
    cached();
    gs::hw_quiet(true);
    check(gs::hw.slot_cur == (slot + 1) % 3 && gs::hw_slot().clut_jobs_used == 1,
          "the 8,256th CLUT job was made through the job room of a full slot");
    check(gs::hw.slots[slot].clut_jobs_used == gs::SLOT_CLUT_JOBS,
          "the restore words pending at the full slot's submission made no job there");
    check_slot();
    gs::hw_flush_pass();
}

// What only a device with fragment shader pixel interlock does, over one
// that says it has it: the fragment build of each mode, the descriptor set
// of local memory bound in the descriptor-set mode, texels read in place
// from the pixels being drawn (flag 19), and early depth tests in a pass of
// GEQUAL and GREATER tests. Without interlock none of them.
void interlock_edge() {
    struct Build {
        bool interlock, set_mode;
        std::span<const uint32_t> frag;
    } builds[] = {{false, false, shaders::draw_frag},
                  {true, false, shaders::draw_frag_il},
                  {true, true, shaders::draw_frag_set}};
    const gs::Hw_Slot* s = nullptr;
    auto last_record = [&] { return static_cast<const gs::Hw_Draw*>(s->draw_records.mapped)[s->records_used - 1]; };
    auto last_vertex = [&] { return static_cast<const gs::Hw_Vertex*>(s->vertex_buf.mapped)[s->vertices_used - 1]; };
    for (const Build& b : builds) {
        gs::vk.interlock = b.interlock;
        gs::hw.set_mode = b.set_mode;
        for (bool packs : {false, true}) {
            modules_made.clear();
            gs::hw_pipelines(packs);
            check(modules_made.size() == 4 && modules_made[1] == b.frag.data() && modules_made[3] == b.frag.data(),
                  "both draw pipelines are not of the device's fragment build");
        }
        gs::hw_next_slot();
        gs::hw_pass_break();
        s = &gs::hw_slot();
        // A 32 x 32 sprite that samples the 64 x 64 CT32 frame it draws at
        // the pixels it draws, under a GEQUAL depth test.
        gs::gs_reg_write(0x1A, 1);                                  // PRMODECONT: PRIM's attributes
        gs::gs_reg_write(0x40, 63ull << 16 | 63ull << 48);          // SCISSOR_1
        gs::gs_reg_write(0x18, 0);                                  // XYOFFSET_1
        gs::gs_reg_write(0x4C, 1ull << 16);                         // FRAME_1: page 0, width 64
        gs::gs_reg_write(0x4E, 100);                                // ZBUF_1: page 100, Z32
        gs::gs_reg_write(0x47, 1ull << 16 | 2ull << 17);            // TEST_1: ZTE, GEQUAL
        gs::gs_reg_write(0x06, 1ull << 14 | 6ull << 26 | 6ull << 30);  // TEX0_1: block 0, CT32, 64 x 64
        gs::gs_reg_write(0x00, 6 | 1 << 4 | 1 << 8);                // PRIM: sprite, TME, FST
        gs::gs_reg_write(0x03, 8 | 8 << 16);
        gs::gs_reg_write(0x05, 0);
        gs::gs_reg_write(0x03, (32 * 16 + 8) | (32 * 16 + 8) << 16);
        gs::gs_reg_write(0x05, 32 * 16 | 32 * 16 << 16);
        check(bool(last_record().flags & gs::F_INPLACE) == b.interlock, "texels read in place without interlock, or not with it");
        check(bool(last_vertex().draw & 0x40000000u) == b.interlock, "an early depth test without interlock, or not with it");
        uint64_t sets = sets_bound;
        gs::hw_flush_pass();
        check(sets_bound - sets == (b.set_mode ? 1 : 0), "local memory's descriptor set bound outside its mode, or not in it");
        // An ALWAYS test in a new pass: no early test.
        gs::hw_pass_break();
        gs::gs_reg_write(0x47, 1ull << 16 | 1ull << 17);
        gs::gs_reg_write(0x00, 6);
        gs::gs_reg_write(0x05, 0);
        gs::gs_reg_write(0x05, 16 * 16 | 16 * 16 << 16);
        check(!(last_vertex().draw & 0x40000000u), "an early depth test for an ALWAYS test");
        gs::hw_flush_pass();
    }
    gs::vk.interlock = false;
    gs::hw.set_mode = false;
    gs::hw_pipelines(false);
}

std::vector<uint8_t> random_input(std::mt19937_64& rng) {
    std::vector<uint8_t> in((rng() % 600 + 1) * 12);
    for (size_t i = 0; i < in.size(); i += 12) {
        uint64_t v = rng();
        // Small coordinates and sizes most of the time, anything sometimes.
        if (rng() % 4) v &= rng() % 2 ? 0x00000FFF0FFF0FFFull : 0xFFFFFFFFFFFFFFFFull >> (rng() % 64);
        in[i] = rng() % 50 == 0 ? 0xFF : uint8_t(rng());
        in[i + 1] = uint8_t(rng());
        std::memcpy(in.data() + i + 4, &v, 8);
    }
    return in;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    uint64_t seed = std::random_device{}();
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("-seconds=", 0) == 0) seconds = std::stod(a.substr(9));
        else if (a.rfind("-seed=", 0) == 0) seed = std::stoull(a.substr(6));
        else files.push_back(a);
    }
    renderer_up();
    record_edge();
    clut_edge();
    interlock_edge();
    if (!files.empty()) {
        for (const std::string& f : files) {
            std::ifstream s(f, std::ios::binary);
            run(std::vector<uint8_t>(std::istreambuf_iterator<char>(s), {}));
        }
        std::printf("fuzz_hw_draw: %zu inputs replayed\n", files.size());
        return 0;
    }
    std::printf("fuzz_hw_draw: seed %llu\n", (unsigned long long)seed);
    std::mt19937_64 rng(seed);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t inputs = 0;
    while (std::chrono::steady_clock::now() < end) {
        // Half the inputs over a device with pixel interlock, a quarter of
        // those in the descriptor-set mode; a pass never spans a change.
        gs::hw_pass_break();
        gs::vk.interlock = inputs % 2;
        gs::hw.set_mode = inputs % 4 == 3;
        std::vector<uint8_t> in = random_input(rng);
        // The input goes to a file first, so that a finding can be replayed.
        std::ofstream("fuzz_hw_draw_last.bin", std::ios::binary).write(reinterpret_cast<const char*>(in.data()),
                                                                       std::streamsize(in.size()));
        run(in);
        inputs++;
    }
    std::printf("fuzz_hw_draw: %llu inputs, %llu primitives, %llu slot changes\n", (unsigned long long)inputs,
                (unsigned long long)gs::hw_stats.prims, (unsigned long long)gs::hw.slot_cur);
    return 0;
}
