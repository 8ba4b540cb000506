// Texture page and CLUT tracking, texture dumps and packs through the test
// layer that plays the GPU renderer's side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/ps2/gs/texdump_layer.h"

namespace {

namespace gs = ps2::gs;
using namespace texlayer;

// The same seed gives the same image, which is how tests upload identical content twice. The
// product wraps at 32 bits and the mask is applied after it, so mask 15 leaves T4 indices. Seeds 0
// and 1 give the same sequence, because minstd_rand replaces a zero seed by 1.
std::vector<uint32_t> pattern(size_t n, uint32_t seed, uint32_t mask = 0xFFFFFFFF) {
    std::vector<uint32_t> v(n);
    std::minstd_rand r(seed);
    for (uint32_t& x : v) x = uint32_t(r()) * 2654435761u & mask;
    return v;
}

// The buffer width is rounded up to units of 64 pixels: 128 pixels give 2. The hash is read right
// after the upload, so it is the page's state before anything else touches it.
uint64_t hash_after(uint32_t psm, uint32_t bp, uint32_t page, const std::vector<uint32_t>& px, uint32_t w,
                    uint32_t h) {
    upload(psm, bp, (w + 63) / 64, 0, 0, w, h, px);
    return gs::track.page_hash[page];
}

struct Repeat_Case {
    const char* name;
    uint32_t psm, bp, w, h;
    bool same;  // the second upload of the same image gives the page the same hash
};

// An upload that replaces a whole page gives a hash of its content alone. In the other cases the
// hash also depends on what the page had before, so the same image uploaded twice gives two
// values. CT24 and T8H leave part of each 32-bit word untouched, which is why they count among
// those.
TEST(TexPages, RepeatedUploadsOfOneImage) {
    const Repeat_Case cases[] = {
        {"CT32 on a page", gs::PSM_CT32, 0, 64, 32, true},
        {"CT16 on a page", gs::PSM_CT16, 32, 64, 64, true},
        {"T4 on a page", gs::PSM_T4, 64, 128, 128, true},
        {"CT32 off a page boundary", gs::PSM_CT32, 1, 64, 32, false},
        {"CT24 is never whole", gs::PSM_CT24, 0, 64, 32, false},
        {"T8H is never whole", gs::PSM_T8H, 0, 64, 32, false},
        {"CT32 half a page", gs::PSM_CT32, 0, 64, 16, false},
    };
    for (const Repeat_Case& c : cases) {
        SCOPED_TRACE(c.name);
        layer_start();
        gs::tdump_start();
        auto px = pattern(size_t(c.w) * c.h, 7, c.psm == gs::PSM_T4 ? 15 : 0xFFFFFF);
        // Rounds down to the page that holds the first block: block 1 belongs to page 0.
        uint32_t page = c.bp / 32;
        uint64_t a = hash_after(c.psm, c.bp, page, px, c.w, c.h);
        // Something else in between moves the page's chained hash on.
        upload(c.psm, c.bp, 1, 0, 0, 8, 8, pattern(64, 9, 15));
        uint64_t b = hash_after(c.psm, c.bp, page, px, c.w, c.h);
        EXPECT_EQ(a == b, c.same);
        EXPECT_NE(a, 0u);
    }
}

// The small upload in between changes the page's hash, so the final comparison cannot pass on a
// value left over from the first upload. The chunk size of 100 does not divide the image, so
// chunks end in the middle of a row.
TEST(TexPages, ChunkedUploadsHashAsOne) {
    layer_start();
    gs::tdump_start();
    auto px = pattern(64 * 32, 3);
    upload(gs::PSM_CT32, 0, 1, 0, 0, 64, 32, px);
    uint64_t whole = gs::track.page_hash[0];
    upload(gs::PSM_CT32, 0, 1, 0, 0, 8, 8, pattern(64, 4));
    upload(gs::PSM_CT32, 0, 1, 0, 0, 64, 32, px, 100);
    EXPECT_EQ(gs::track.page_hash[0], whole);
}

struct Movie_Case {
    const char* name;
    bool second_movie;
    bool same_content;
    bool marked_after;
};

// A page is marked when it is uploaded while movie_countdown is not zero. Each case then uploads
// once more, with the countdown running or at zero and with the old or a new image, and looks at
// the mark that remains.
TEST(TexPages, MoviePages) {
    const Movie_Case cases[] = {
        {"new content outside a movie clears the mark", false, false, false},
        {"the same content leaves it", false, true, true},
        {"another movie upload keeps it", true, false, true},
    };
    for (const Movie_Case& c : cases) {
        SCOPED_TRACE(c.name);
        layer_start();
        gs::tdump_start();
        ps2::ipu::movie_countdown = 3;
        auto px = pattern(64 * 32, 11);
        upload(gs::PSM_CT32, 0, 1, 0, 0, 64, 32, px);
        EXPECT_TRUE(gs::track.movie_page[0]);
        // With the countdown at 0, the page's content decides: seed 12 replaces the image and
        // clears the mark, while the same px leaves it standing.
        ps2::ipu::movie_countdown = c.second_movie ? 3 : 0;
        upload(gs::PSM_CT32, 0, 1, 0, 0, 64, 32, c.same_content ? px : pattern(64 * 32, 12));
        EXPECT_EQ(gs::track.movie_page[0], c.marked_after);
    }
}

TEST(TexPages, MovieCountdownRunsOutOverThreeVblanks) {
    layer_start();
    gs::tdump_start();
    ps2::ipu::movie_countdown = 3;
    for (int i = 0; i < 3; i++) {
        EXPECT_NE(ps2::ipu::movie_countdown, 0u);
        gs::tex_vblank();
    }
    EXPECT_EQ(ps2::ipu::movie_countdown, 0u);
    // A fourth blank checks that the countdown stays at zero instead of wrapping round to a large
    // value.
    gs::tex_vblank();
    EXPECT_EQ(ps2::ipu::movie_countdown, 0u);
}

// The CLUT's source: CT32 entries in the page at block 64 (page 2) with CSM1.
void clut_upload(uint32_t seed) { upload(gs::PSM_CT32, 64, 1, 0, 0, 64, 32, pattern(64 * 32, seed)); }
// Writing TEX0 with cld set is what loads the CLUT; the 8 x 8 texture at block 0 is there just to
// complete the register. The format decides how much is loaded: 16 entries for T4, 256 for T8.
void clut_load(uint32_t cbp, uint32_t csa, uint32_t psm = gs::PSM_T4) {
    Tex t{psm, 0, 1, 3, 3};
    t.cbp = cbp, t.csa = csa, t.cld = 1;
    gs::gs_reg_write(gs::REG_TEX0_1, tex0_of(t));
}

// clut_rt has one bit for each row of 16 CLUT entries, set when the row was loaded from a page
// that the GPU had drawn into. The bits are settled at the load, so the draw has to come before
// clut_load, and a later upload shows up after another load.
TEST(TexPages, ClutRowsFromDrawnPages) {
    layer_start();
    gs::tdump_start();
    clut_upload(1);
    gpu_draw_into(gs::PSM_CT32, 64, 1, 0, 32);
    clut_load(64, 3);
    EXPECT_EQ(gs::track.clut_rt, 1u << 3);
    EXPECT_EQ(gs::track.clut_rows[3].count, 16u);
    clut_upload(2);
    clut_load(64, 3);
    EXPECT_EQ(gs::track.clut_rt, 0u);
    // 256 entries from CSA 20 fill rows 20 to 31 and wrap to 0 to 3.
    gpu_draw_into(gs::PSM_CT32, 64, 1, 0, 32);
    clut_load(64, 20, gs::PSM_T8);
    // Rows 20 to 31 are the bits 0xFFF00000 and the wrapped rows 0 to 3 are 0x0000000F.
    EXPECT_EQ(gs::track.clut_rt, 0xFFF0000Fu);
}

// After the source page gets new content the rows loaded from it no longer pass the check.
// clut_gone counts failed checks and not distinct rows, so asking twice gives 2.
TEST(TexPages, ClutSourceChangedAfterItsLoad) {
    layer_start();
    gs::tdump_start();
    clut_upload(1);
    clut_load(64, 0);
    EXPECT_TRUE(gs::tdump_clut_check(0, 16));
    EXPECT_EQ(gs::track.clut_gone, 0);
    clut_upload(2);
    EXPECT_FALSE(gs::tdump_clut_check(0, 16));
    EXPECT_FALSE(gs::tdump_clut_check(0, 16));
    EXPECT_EQ(gs::track.clut_gone, 2);
    // Rows never loaded are trusted as they are.
    EXPECT_TRUE(gs::tdump_clut_check(16, 16));
}

TEST(TexPages, ClutCheckRefreshesTheHostClut) {
    layer_start();
    gs::tdump_start();
    clut_upload(5);
    clut_load(64, 2);
    uint32_t want = gs::clut[32 + 7];
    // Wiping the host copy makes the check prove that it fetches the entries again. Entry 32 + 7
    // lies in row 2, the row that clut_load filled.
    std::memset(gs::clut, 0, sizeof gs::clut);
    EXPECT_TRUE(gs::tdump_clut_check(32, 16));
    EXPECT_EQ(gs::clut[32 + 7], want);
    // Without this a source entry that happened to be zero would let the comparison pass on the
    // wiped CLUT.
    EXPECT_NE(want, 0u);
}

// A T4 load needs 16 entries, which fit in one 8 x 8 CT32 block, yet the source hash has to follow
// all four blocks from cbp on, as it does for T8.
TEST(TexPages, CsmOneCoversFourBlocksWhateverTheCount) {
    layer_start();
    gs::tdump_start();
    // Blocks 30 to 33 straddle pages 0 and 1.
    for (uint32_t psm : {gs::PSM_T4, gs::PSM_T8}) {
        clut_load(30, 0, psm);
        uint64_t before = gs::tdump_clut_src_hash(gs::track.clut_rows[0]).hash;
        // Block 32 is the start of page 1, which holds the last two of the four blocks. The later
        // upload at block 64 is on page 2 and must leave the hash alone.
        upload(gs::PSM_CT32, 32, 1, 0, 0, 8, 8, pattern(64, psm));
        EXPECT_NE(gs::tdump_clut_src_hash(gs::track.clut_rows[0]).hash, before);
        before = gs::tdump_clut_src_hash(gs::track.clut_rows[0]).hash;
        upload(gs::PSM_CT32, 64, 1, 0, 0, 8, 8, pattern(64, psm + 1));
        EXPECT_EQ(gs::tdump_clut_src_hash(gs::track.clut_rows[0]).hash, before);
    }
}

// The GPU draw covers rows 0 to 32 of a buffer one page wide, so page 0 alone becomes a render
// target.
TEST(TexPages, RenderTargetPagesByStamp) {
    layer_start();
    gs::tdump_start();
    upload(gs::PSM_CT32, 0, 1, 0, 0, 64, 32, pattern(64 * 32, 1));
    EXPECT_FALSE(gs::tdump_page_rt(0));
    gpu_draw_into(gs::PSM_CT32, 0, 1, 0, 32);
    EXPECT_TRUE(gs::tdump_page_rt(0));
    EXPECT_FALSE(gs::tdump_page_rt(1));
    // The same image as before the draw: it is the later write that turns the page back into a
    // texture, even though the content is not new.
    upload(gs::PSM_CT32, 0, 1, 0, 0, 64, 32, pattern(64 * 32, 1));
    EXPECT_FALSE(gs::tdump_page_rt(0));
}

TEST(TexPages, PageHelpers) {
    // The width is in the low 32 bits and the height in the high 32 bits.
    EXPECT_EQ(gs::psm_page_size(gs::PSM_CT32), 64u | uint64_t(32) << 32);
    EXPECT_EQ(gs::psm_page_size(gs::PSM_T8H), 64u | uint64_t(32) << 32);
    EXPECT_EQ(gs::psm_page_size(gs::PSM_CT16S), 64u | uint64_t(64) << 32);
    EXPECT_EQ(gs::psm_page_size(gs::PSM_Z16), 64u | uint64_t(64) << 32);
    EXPECT_EQ(gs::psm_page_size(gs::PSM_T8), 128u | uint64_t(64) << 32);
    EXPECT_EQ(gs::psm_page_size(gs::PSM_T4), 128u | uint64_t(128) << 32);
    layer_start();
    // The argument packs the first page in the low half and the number of pages in the high half.
    // A count of zero gives 0.
    EXPECT_EQ(gs::pages_last_write(0), 0u);
    // No page is stamped past the epoch, or every texture the GPU renderer
    // decodes over it later would look stale for good.
    gs::page_stamp[511] = 7, gs::page_stamp[0] = 5, gs::page_stamp[1] = 9;
    gs::write_epoch = 9;
    // Pages 511 and 0 carry stamps 7 and 5, so the newest is 7. The next call covers pages 0 and 1
    // and finds 9.
    EXPECT_EQ(gs::pages_last_write(511 | uint64_t(2) << 32), 7u);  // pages wrap at 512
    EXPECT_EQ(gs::pages_last_write(0 | uint64_t(2) << 32), 9u);
}

}  // namespace

namespace {

// The process id keeps test processes that run at the same time apart. What an earlier run left is
// deleted and the directory is not created, so a test can see whether the code under test makes
// it.
std::string scratch_dir(const char* name) {
    std::string d = std::string(ZL_TEX_SCRATCH) + "/" + name + "-" + std::to_string(getpid());
    std::filesystem::remove_all(d);
    return d;
}

// Files that still carry a temporary name are left out because they lack the .png extension.
// Directory order is unspecified, hence the sort; a missing directory throws.
std::vector<std::string> pngs_in(const std::string& dir) {
    std::vector<std::string> v;
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".png") v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// Gives the command's exit code, or -1 when it was ended by a signal or could not be started, so a
// crash is not taken for success.
int run(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// One texture of each format: its texels and the CLUT row it loads
// with CSM2 from a straight row, so that the checker knows every entry.
struct Dump_Case {
    // tw and th are powers of two: 4 and 3 mean 16 x 8 texels.
    uint32_t psm, tw, th;
    // csa counts in rows of 16 CLUT entries.
    uint32_t cpsm, csa;
    uint32_t ta0, ta1, aem;
};

// The position in this table sets each texture's page and its pattern seeds, so reordering the
// rows changes the images. The test's expected count of 12 files follows from its length.
const Dump_Case DUMP_CASES[] = {
    {gs::PSM_CT32, 4, 3, 0, 0, 0x40, 0x70, 0},  {gs::PSM_CT24, 4, 3, 0, 0, 0x40, 0x70, 1},
    {gs::PSM_CT16, 4, 3, 0, 0, 0x20, 0x70, 0},  {gs::PSM_CT16S, 3, 4, 0, 0, 0x20, 0x90, 1},
    {gs::PSM_T8, 4, 3, gs::PSM_CT32, 0, 0, 0, 0}, {gs::PSM_T4, 4, 3, gs::PSM_CT16, 5, 0x10, 0x80, 0},
    {gs::PSM_T8H, 4, 2, gs::PSM_CT32, 0, 0, 0, 0}, {gs::PSM_T4HL, 3, 3, gs::PSM_CT32, 2, 0, 0, 0},
    {gs::PSM_T4HH, 0, 3, gs::PSM_CT16S, 3, 0x33, 0x44, 1},
    // Depth formats, read as the colour formats of their size.
    {gs::PSM_Z32, 4, 3, 0, 0, 0, 0, 0}, {gs::PSM_Z24, 3, 3, 0, 0, 0x55, 0, 1}, {gs::PSM_Z16S, 4, 3, 0, 0, 0x20, 0x70, 1},
};

// Uploads, loads and binds every case; writes what the checker needs.
void dump_cases(const std::string& dir, std::ostream& cases) {
    for (size_t k = 0; k < std::size(DUMP_CASES); k++) {
        const Dump_Case& c = DUMP_CASES[k];
        uint32_t w = 1u << c.tw, h = 1u << c.th, bpp = gs::psm_bpp(c.psm);
        // The branch avoids a shift by 32, which is undefined. Four bits give the mask 15.
        uint32_t mask = bpp >= 32 ? 0xFFFFFFFF : (1u << bpp) - 1;
        auto texels = pattern(size_t(w) * h, uint32_t(k) + 100, mask);
        // Zero texels have to be planted, as the pattern would hardly produce them: with AEM set
        // they must come out transparent. For CT16S, 0x8000 next to 0 tells black with the alpha
        // bit from true zero.
        if (c.psm == gs::PSM_CT24 || c.psm == gs::PSM_Z24) texels[0] = texels[5] = 0;
        if (c.psm == gs::PSM_CT16S) texels[1] = 0, texels[2] = 0x8000;
        // One page for each case, pages 0 to 11, well away from the CLUT on page 40. That page is
        // overwritten by each indexed case, which is fine because the case before it has already
        // been drawn.
        uint32_t bp = 32 * uint32_t(k), bw = std::max(1u, w / 64);
        upload(c.psm, bp, bw, 0, 0, w, h, texels);
        std::vector<uint32_t> row;
        uint32_t cbp = 32 * 40;
        if (bpp <= 8) {
            row = pattern(256, uint32_t(k) + 200, c.cpsm == gs::PSM_CT32 ? 0xFFFFFFFF : 0xFFFF);
            upload(c.cpsm, cbp, 4, 0, 0, 256, 1, row);
        }
        // The CLUT buffer width of 4 units is 256 pixels, the width of the row uploaded above.
        // This must be written before draw, whose TEX0 write loads the CLUT.
        gs::gs_reg_write(gs::REG_TEXCLUT, 4 | 0 << 6 | 0 << 12);
        gs::gs_reg_write(0x3B, uint64_t(c.ta0) | uint64_t(c.aem) << 15 | uint64_t(c.ta1) << 32);
        Tex t{c.psm, bp, bw, c.tw, c.th};
        t.cpsm = c.cpsm, t.csm = 1, t.csa = c.csa, t.cbp = cbp, t.cld = bpp <= 8 ? 1 : 0;
        draw(t);
        cases << "case " << c.psm << ' ' << w << ' ' << h << ' ' << c.cpsm << ' ' << c.csa << ' ' << c.ta0 << ' '
              << c.ta1 << ' ' << c.aem << ' ' << gs::state.regs[gs::REG_TEX0_1] << ' ' << gs::state.regs[0x3B]
              << '\n';
        cases << "texels";
        for (uint32_t v : texels) cases << ' ' << v;
        cases << "\nclut";
        for (uint32_t v : row) cases << ' ' << v;
        cases << '\n';
    }
    (void)dir;
}

TEST(TexDump, EveryFormatAgainstTheChecker) {
    layer_start();
    std::string dir = scratch_dir("nine");
    ASSERT_TRUE(with_renderer([&] { return gs::tex_dump_init(dir); }));
    std::ofstream cases(dir + ".cases");
    dump_cases(dir, cases);
    cases.close();
    // Binding them all again finds every entry and writes nothing new.
    size_t entries = gs::textures.size();
    testing::internal::CaptureStderr();
    // Finishes the dump, so the files have their final names before the checker and the seed
    // export read the directory. Its summary goes to stderr, hence the capture.
    gs::tex_dump_print();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(entries, std::size(DUMP_CASES));
    EXPECT_NE(err.find("texdump: 12 files, 12 textures seen; binds skipped: 0 render target, 0 movie, 0 over 1024, 0 "
                       "CLUT gone; worst vblank "),
              std::string::npos)
        << err;
    EXPECT_EQ(run("python3 " ZL_TEXDUMP_CHECK " " + dir + " " + dir + ".cases"), 0);
    // The pack fuzz targets start from these names and files, the files led
    // by the three bytes that give their texture's size.
    if (const char* seeds = std::getenv("ZL_TEX_SEEDS")) {
        // Runs when ZL_TEX_SEEDS is set and is no part of the comparison itself.
        std::filesystem::create_directories(std::string(seeds) + "/names");
        std::filesystem::create_directories(std::string(seeds) + "/jobs");
        for (const std::string& n : pngs_in(dir)) {
            std::ofstream(std::string(seeds) + "/names/" + n) << n;
            const gs::Tdump_Entry* e = nullptr;
            for (const gs::Tdump_Entry& t : gs::textures)
                if (n.rfind(gs::tdump_hex(t.image_hash) + "-", 0) == 0) e = &t;
            ASSERT_NE(e, nullptr);
            std::ifstream in(dir + "/" + n, std::ios::binary);
            std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The first byte packs the two base-2 logarithms: 16 x 8 gives 4 | 3 << 4 = 0x34.
            uint8_t head[3] = {uint8_t(std::countr_zero(e->width) | std::countr_zero(e->height) << 4), 0x21, 0x11};
            std::ofstream(std::string(seeds) + "/jobs/" + n, std::ios::binary)
                << std::string(reinterpret_cast<char*>(head), 3) << png;
        }
    }
    std::filesystem::remove_all(dir);
    std::filesystem::remove(dir + ".cases");
}

}  // namespace

namespace {


// A 16 x 16 texture of the format at block bp, uploaded from the pattern.
Tex put_texture(uint32_t psm, uint32_t bp, uint32_t seed) {
    uint32_t bpp = gs::psm_bpp(psm);
    upload(psm, bp, 1, 0, 0, 16, 16, pattern(256, seed, bpp >= 32 ? 0xFFFFFFFF : (1u << bpp) - 1));
    // The size is given as powers of two, so 4 and 4 stand for 16 x 16. No CLUT is set; a caller
    // with an indexed format adds cbp and cld.
    return Tex{psm, bp, 1, 4, 4};
}

// Starts a dump into a scratch directory and deletes the directory when the test ends, also after
// a failed ASSERT. The constructor uses EXPECT because ASSERT returns from the function it is in,
// which a constructor does not allow.
struct Dump_Run {
    std::string dir;
    Dump_Run(const char* name) : dir(scratch_dir(name)) {
        layer_start();
        EXPECT_TRUE(with_renderer([&] { return gs::tex_dump_init(dir); }));
    }
    ~Dump_Run() { std::filesystem::remove_all(dir); }
};

// vblank_rehash counts the binds that had to hash the texture's content, so a count that stays put
// shows that a cache answered. The test walks from the cheapest way of recognising a texture to
// the one that needs a full hash.
TEST(TexDump, BindTiers) {
    Dump_Run run("tiers");
    Tex t = put_texture(gs::PSM_CT32, 0, 1);
    draw(t);
    EXPECT_EQ(gs::tdump_counts().vblank_rehash, 1);
    draw(t);
    EXPECT_EQ(gs::tdump_counts().vblank_rehash, 1);  // the last-bind cache
    // A texture of the same pages bound in between moves the last-bind
    // records on; the first texture comes back through the bind cache.
    Tex u = put_texture(gs::PSM_CT32, 32, 2), v = put_texture(gs::PSM_CT32, 64, 3);
    draw(u), draw(v), draw(t);
    // u and v cost one hash each; t's return costs none.
    EXPECT_EQ(gs::tdump_counts().vblank_rehash, 3);
    EXPECT_EQ(gs::textures.size(), 3u);
    // The same image again over a format whose pages only chain: a new
    // content key, the old entry, no new file.
    Tex c = put_texture(gs::PSM_CT24, 96, 4);
    draw(c);
    put_texture(gs::PSM_CT24, 96, 4);
    draw(c);
    // Uploading the same CT24 image again gave the page a new hash, so the bind is hashed a fifth
    // time. The content hash then finds the old entry, and entries and files stay at 4.
    EXPECT_EQ(gs::tdump_counts().vblank_rehash, 5);
    EXPECT_EQ(gs::textures.size(), 4u);
    EXPECT_EQ(gs::tdump_counts().dump_files, 4);
    gs::tex_vblank();
    EXPECT_EQ(gs::tdump_counts().vblank_rehash, 0);
    // The blank resets the count for the frame and keeps the highest one seen.
    EXPECT_EQ(gs::tdump_counts().worst_rehash, 5);
}

TEST(TexDump, Skips) {
    Dump_Run run("skips");
    // Over 1024 (a renderer's record may say so; the draw state stops at
    // 1024) is counted once, then found in the bind cache.
    gs::Draw_Tex big{};
    // Built by hand and passed straight to tdump_bind, since the draw state cannot describe a
    // texture 2048 wide.
    big.psm = gs::PSM_CT32, big.tbw = 32, big.width = 2048, big.height = 16;
    uint64_t pages = gs::page_span(gs::PSM_CT32, 0, 32, 0, 0, 2048, 16);
    gs::tdump_bind(big, pages), gs::tdump_bind(big, pages);
    // Page 100 is outside the first 32 pages that the big texture spans, so this upload does not
    // change them and the third bind of it can still be found in the cache.
    Tex small = put_texture(gs::PSM_CT32, 32 * 100, 1);
    draw(small);
    gs::tdump_bind(big, pages);
    EXPECT_EQ(gs::tdump_counts().big_skips, 1);
    // A texture on a page the GPU drew into is a render target until an
    // upload covers the page again.
    Tex rt = put_texture(gs::PSM_CT32, 128, 2);
    gpu_draw_into(gs::PSM_CT32, 128, 1, 0, 32);
    draw(rt);
    EXPECT_EQ(gs::tdump_counts().rt_skips, 1);
    // The one entry is the small texture; neither the oversized one nor the render target made an
    // entry.
    EXPECT_EQ(gs::textures.size(), 1u);
    put_texture(gs::PSM_CT32, 128, 2);
    draw(rt);
    EXPECT_EQ(gs::textures.size(), 2u);
    // A CLUT from drawn pages.
    upload(gs::PSM_CT32, 32 * 40, 1, 0, 0, 16, 16, pattern(256, 9));
    gpu_draw_into(gs::PSM_CT32, 32 * 40, 1, 0, 32);
    Tex ix = put_texture(gs::PSM_T8, 256, 3);
    ix.cbp = 32 * 40, ix.cld = 1;
    draw(ix);
    // The texels on page 8 were uploaded normally. The skip comes from the CLUT's source on page
    // 40, which was drawn into before the load.
    EXPECT_EQ(gs::tdump_counts().rt_skips, 2);
    EXPECT_EQ(gs::textures.size(), 2u);
}

// The same indices drawn with two CLUTs are two textures. The second half separates the CLUT that
// was loaded from the memory it was loaded from, which may have changed since.
TEST(TexDump, ClutsMakeEntriesAndGoStale) {
    Dump_Run run("cluts");
    Tex t = put_texture(gs::PSM_T4, 0, 1);
    t.cbp = 32 * 40, t.cld = 1, t.cpsm = gs::PSM_CT32;
    upload(gs::PSM_CT32, 32 * 40, 1, 0, 0, 8, 2, pattern(16, 5));
    draw(t);
    upload(gs::PSM_CT32, 32 * 40, 1, 0, 0, 8, 2, pattern(16, 6));
    draw(t);
    EXPECT_EQ(gs::textures.size(), 2u);
    auto files = pngs_in(run.dir + "/");
    EXPECT_TRUE(files.empty());  // under their temporary names until the exit
    // The CLUT's source changes after its load: a texture that needs a
    // full decode gives up.
    upload(gs::PSM_CT32, 32 * 40, 1, 0, 0, 8, 2, pattern(16, 7));
    Tex again = put_texture(gs::PSM_T4, 64, 2);
    // cld is not set here, so drawing does not load the CLUT again. It still holds the entries of
    // seed 6 while its source already holds those of seed 7, and the bind is dropped and counted
    // in clut_gone.
    again.cbp = t.cbp, again.cpsm = t.cpsm;
    draw(again);
    EXPECT_EQ(gs::track.clut_gone, 1);
    EXPECT_EQ(gs::textures.size(), 2u);
    testing::internal::CaptureStderr();
    gs::tex_dump_print();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(", 1 CLUT gone;"), std::string::npos) << err;
    files = pngs_in(run.dir);
    ASSERT_EQ(files.size(), 2u);
    // A name starts with 16 hex digits of the image hash and a dash, 17 characters in all,
    // followed by 16 digits of the CLUT hash.
    EXPECT_EQ(files[0].substr(0, 17), files[1].substr(0, 17));  // one image
    EXPECT_NE(files[0].substr(17, 16), files[1].substr(17, 16));  // two CLUTs
}

// There are two reasons to skip a bind: the movie countdown is still running, or the texture lies
// on a page that was uploaded during a movie. The two draws of t meet the first, the draw of m the
// second.
TEST(TexDump, MovieBindsWithPacksOff) {
    Dump_Run run("movie");
    Tex t = put_texture(gs::PSM_CT32, 0, 1);
    ps2::ipu::movie_countdown = 3;
    draw(t), draw(t);
    EXPECT_EQ(gs::last_bound, -1);
    EXPECT_TRUE(gs::textures.empty());
    // Uploaded during the movie: skipped per format and size once it ends.
    Tex m = put_texture(gs::PSM_CT16, 64, 2);
    // Three blanks bring the countdown to 0, so what still holds m back is the mark on its page.
    gs::tex_vblank(), gs::tex_vblank(), gs::tex_vblank();
    draw(m);
    EXPECT_TRUE(gs::textures.empty());
    // t was uploaded before the movie began, so its page has no mark and it is dumped now.
    draw(t);
    EXPECT_EQ(gs::textures.size(), 1u);
    testing::internal::CaptureStderr();
    gs::tex_dump_print();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("binds skipped: 0 render target, 3 movie, 0 over 1024"), std::string::npos) << err;
    EXPECT_NE(err.find("texdump: movie skipped psm 00 16x16: 2 binds\ntexdump: movie skipped psm 02 16x16: 1 binds\n"),
              std::string::npos)
        << err;
}

TEST(TexDump, TexelRangeOfDrawsAndOfBindsAlone) {
    Dump_Run run("range");
    Tex drawn = put_texture(gs::PSM_CT32, 0, 1), bound = put_texture(gs::PSM_CT32, 32, 2);
    draw(drawn);
    // Binds without drawing, so this texture keeps the empty range 0, 0, 0, 0.
    draw(bound, false);
    // s, t coordinates over q, clamped to the texture; NaN counts as 0.
    draw(drawn, false);
    // On 16 texels, s/q and t/q give u = 2, 0, 8 and v = 4, 48, 8, with 48 clamped to 16. Alone
    // they span 0 to 8 by 4 to 16; the expected full range also needs the earlier draw of this
    // texture, so ranges are merged. They count for the texture bound last.
    gs::Tdump_Vertex v[3] = {{0.25f, 0.5f, 2.0f}, {std::nanf(""), 3.0f, 1.0f}, {0.5f, 0.5f, 1.0f}};
    gs::tdump_uv(v, false);
    gs::tex_dump_print();
    std::ifstream in(run.dir + "/index.tsv");
    std::string line;
    std::map<std::string, std::string> ranges;
    while (std::getline(in, line)) {
        size_t tab = 0;
        // Steps over eight tabs, so the range is whatever follows from the ninth column on.
        for (int i = 0; i < 8; i++) tab = line.find('\t', tab) + 1;
        ranges[line.substr(0, line.find('\t'))] = line.substr(tab);
    }
    ASSERT_EQ(gs::textures.size(), 2u);
    EXPECT_EQ(ranges[gs::tdump_hex(gs::textures[0].image_hash)], "0\t0\t16\t16");
    EXPECT_EQ(ranges[gs::tdump_hex(gs::textures[1].image_hash)], "0\t0\t0\t0");
}

// The killed child leaves unfinished files behind. The next run into the same directory must end
// with just its own two textures, each with one index row, and a third run must add nothing.
TEST(TexDump, KilledRunThenACleanOne) {
    std::string dir = scratch_dir("killed");
    // The run to be killed needs a process of its own. The child leaves through _exit so that it
    // does not run the test program's exit handlers a second time.
    pid_t pid = fork();
    if (pid == 0) {
        layer_start();
        if (!with_renderer([&] { return gs::tex_dump_init(dir); })) _exit(2);
        draw(put_texture(gs::PSM_CT32, 0, 1));
        draw(put_texture(gs::PSM_CT16, 32, 2));
        // SIGKILL cannot be caught, so nothing gets the chance to finish the files or rename them.
        raise(SIGKILL);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Also catches a child whose set-up failed: it exits with code 2 and was not signalled.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(pngs_in(dir).empty());
    {
        layer_start();
        ASSERT_TRUE(with_renderer([&] { return gs::tex_dump_init(dir); }));
        draw(put_texture(gs::PSM_CT32, 0, 1));
        draw(put_texture(gs::PSM_T8, 64, 3));
        gs::tex_dump_print();
    }
    {
        // A third run finds the files there and lists nothing again.
        layer_start();
        ASSERT_TRUE(with_renderer([&] { return gs::tex_dump_init(dir); }));
        draw(put_texture(gs::PSM_CT32, 0, 1));
        gs::tex_dump_print();
        // The texture is bound again, yet no file is written because the second run's file is
        // found.
        EXPECT_EQ(gs::tdump_counts().dump_files, 0);
    }
    std::ifstream in(dir + "/index.tsv");
    std::string line;
    std::map<std::string, int> rows;
    int headers = 0;
    while (std::getline(in, line)) {
        if (line.rfind("image\t", 0) == 0) {
            headers++;
            continue;
        }
        std::stringstream f(line);
        std::string a, b, psm, w, h;
        std::getline(f, a, '\t'), std::getline(f, b, '\t'), std::getline(f, psm, '\t'), std::getline(f, w, '\t'),
            std::getline(f, h, '\t');
        // The first five columns rebuild the file name, so rows can be matched with files and a
        // texture listed twice shows up as 2.
        rows[a + "-" + b + "-" + psm + "-" + w + "x" + h + ".png"]++;
    }
    EXPECT_EQ(headers, 1);
    auto files = pngs_in(dir);
    EXPECT_EQ(files.size(), 2u);
    for (const std::string& f : files) EXPECT_EQ(rows[f], 1) << f;
    EXPECT_EQ(rows.size(), files.size());
    std::filesystem::remove_all(dir);
}

TEST(TexDump, SetUpRefusals) {
    layer_start();
    std::string base = scratch_dir("refuse");
    std::filesystem::create_directories(base);
    std::ofstream(base + "/file") << "x";
    // A directory where the index file should be makes opening it fail, while the plain file above
    // makes creating a directory below it fail.
    std::filesystem::create_directories(base + "/taken/index.tsv");
    struct Case {
        std::string dir;
        bool renderer;
        std::string line;
    } cases[] = {
        {base + "/sw", false, "texture dump: the GPU GS only (not with SW=1)\n"},
        {base + "/file/sub", true, "texture dump: cannot make " + base + "/file/sub Not a directory\n"},
        {base + "/taken", true, "texture dump: cannot open " + base + "/taken/index.tsv Is a directory\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // Sets the flag directly rather than through with_renderer, because one case needs it off.
        gs::hw_on = c.renderer;
        EXPECT_FALSE(gs::tex_dump_init(c.dir));
        gs::hw_on = false;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_FALSE(gs::tex_active);
    }
    // The refusal without the GPU renderer comes before the directory is made, so it leaves no
    // trace on disk.
    EXPECT_FALSE(std::filesystem::exists(base + "/sw"));
    std::filesystem::remove_all(base);
}

}  // namespace

namespace {

struct Pack_Texture {
    uint32_t psm, tw, th;
};
// The textures the pack folder's writer knows by their place.
const Pack_Texture PACK_TEXTURES[] = {
    {gs::PSM_CT32, 4, 4}, {gs::PSM_CT32, 4, 4}, {gs::PSM_CT32, 4, 4}, {gs::PSM_CT32, 4, 4}, {gs::PSM_CT32, 4, 4},
    {gs::PSM_CT32, 4, 4}, {gs::PSM_CT32, 4, 4}, {gs::PSM_CT32, 4, 4}, {gs::PSM_CT32, 4, 4}, {gs::PSM_CT32, 4, 4},
    {gs::PSM_CT32, 4, 4}, {gs::PSM_CT32, 4, 4}, {gs::PSM_CT32, 3, 1}, {gs::PSM_T8, 4, 4},
};

// Uploads and binds the pack textures in order, each on pages of its own.
template <typename F>
void bind_pack_textures(F after) {
    for (size_t k = 0; k < std::size(PACK_TEXTURES); k++) {
        const Pack_Texture& p = PACK_TEXTURES[k];
        // Each texture starts a page of its own, and the CLUT on page 40 is beyond the 14 pages
        // used.
        uint32_t w = 1u << p.tw, h = 1u << p.th, bp = 32 * uint32_t(k);
        uint32_t bpp = gs::psm_bpp(p.psm);
        upload(p.psm, bp, 1, 0, 0, w, h, pattern(size_t(w) * h, uint32_t(k) + 50, bpp >= 32 ? ~0u : (1u << bpp) - 1));
        Tex t{p.psm, bp, 1, p.tw, p.th};
        if (bpp <= 8) {
            upload(gs::PSM_CT32, 32 * 40, 1, 0, 0, 16, 16, pattern(256, 77));
            t.cbp = 32 * 40, t.cld = 1;
        }
        draw(t);
        // Called while texture k is still the bound one, which lets the callback read it from
        // gs::draw_state.
        after(k);
    }
}
void bind_pack_textures() {
    bind_pack_textures([](size_t) {});
}

std::string scratch_file(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so a command started afterwards
    // sees the complete file.
    std::ofstream(path) << text;
    return path;
}

// Vertical blanks until every job has been taken (bounded: a job that
// never finishes fails the case).
void take_jobs() {
    // At most 20000 rounds of half a millisecond, about ten seconds of sleep. Finished jobs are
    // collected by tex_vblank, so waiting without calling it would not bring the count down.
    for (int i = 0; i < 20000 && gs::tpack_counts().jobs_out > 0; i++) {
        gs::tex_vblank();
        usleep(500);
    }
    EXPECT_EQ(gs::tpack_counts().jobs_out, 0);
}

// Pack files are named after content hashes, so a dump run first binds the textures and writes
// down their hashes and decoded texels. The Python model builds a pack from that list and later
// checks the buffer. Both pack runs bind the same images, so the hashes match again.
TEST(TexPack, FolderAgainstTheModel) {
    std::string base = scratch_dir("pack");
    std::filesystem::create_directories(base);
    std::string dumps = base + "/dumps", pack = base + "/pack", textures = base + "/textures";
    {
        layer_start();
        ASSERT_TRUE(with_renderer([&] { return gs::tex_dump_init(dumps); }));
        std::ostringstream out;
        // The callback's ASSERT leaves the callback alone and not the test, so binding goes on
        // after a failure. Entry k must belong to texture k, since the model goes by position.
        bind_pack_textures([&](size_t k) {
            ASSERT_EQ(gs::textures.size(), k + 1);
            const gs::Tdump_Entry& e = gs::textures[k];
            std::vector<uint32_t> rgba;
            gs::tdump_rgba(gs::draw_state.tex, rgba);
            out << k << ' ' << std::hex << e.image_hash << ' ' << e.clut_hash << std::dec << ' ' << e.psm << ' '
                << e.width << ' ' << e.height;
            for (uint32_t v : rgba) out << ' ' << v;
            out << '\n';
        });
        scratch_file(textures, out.str());
        ASSERT_EQ(run("python3 " ZL_TEXPACK_MODEL " make " + pack + " " + textures), 0);
    }
    for (uint32_t delay : {0u, 3000u}) {
        SCOPED_TRACE(delay);
        layer_start();
        // Run once with quick jobs and once with each job slowed by 3 ms, so the result must not
        // depend on when decoding finishes.
        gs::tpack_test_delay_us = delay;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(with_renderer([&] { return gs::tex_pack_init(pack); }));
        EXPECT_TRUE(pack_host.pipelines_packs);
        bind_pack_textures();
        // Bound again while its job runs.
        bind_pack_textures();
        take_jobs();
        gs::tex_dump_print();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("texpack: 18 files for 14 textures in " + pack + " (8 skipped), 256 MB\n"),
                  std::string::npos)
            << log;
        for (const char* line : {"texture pack: skipped, not a pack name: ", "texture pack: skipped, another file "
                                                                             "names its texture with another psm or "
                                                                             "size: "})
            EXPECT_NE(log.find(line), std::string::npos) << line;
        EXPECT_NE(log.find("names a texture of another psm or size\n"), std::string::npos) << log;
        std::ostringstream res;
        for (size_t k = 0; k < gs::textures.size(); k++)
            res << "entry " << k << ' ' << gs::textures[k].pack_state << ' ' << gs::textures[k].pack_scale << '\n';
        res << "words";
        // The first 16 words hold no texels. This is what lets pack_state serve two ends: values
        // from 16 on are a place in the buffer, smaller ones a state such as no room.
        for (uint64_t i = 16; i < gs::tpack_counts().used; i++) res << ' ' << pack_host.buffer[i];
        res << '\n';
        scratch_file(base + "/result", res.str());
        scratch_file(base + "/log", log);
        EXPECT_EQ(run("python3 " ZL_TEXPACK_MODEL " check " + pack + " " + textures + " " + base + "/result " + base +
                      "/log"),
                  0)
            << log;
        // A replaced texture's bind returns its place.
        size_t k0 = 0;
        uint64_t r = 0;
        {
            const Pack_Texture& p = PACK_TEXTURES[k0];
            Tex t{p.psm, 0, 1, p.tw, p.th};
            r = draw(t);
        }
        // The scale is in the high half and the word offset in the low half.
        EXPECT_EQ(r, uint64_t(gs::textures[0].pack_scale) << 32 | gs::textures[0].pack_state);
        EXPECT_GE(uint32_t(r), 16u);
        EXPECT_GT(gs::tpack_counts().loading_binds, 0);
        EXPECT_GT(pack_host.forgets, 0u);
    }
    gs::tex_reset();
    std::filesystem::remove_all(base);
}

}  // namespace

namespace {

// A pack folder of one base file per texture, each at the scale given.
std::string pack_of(const std::string& dir, const std::vector<std::pair<size_t, uint32_t>>& files) {
    // Reads the names from gs::textures, so it has to run after learn and before the next
    // layer_start.
    std::filesystem::create_directories(dir);
    for (auto [k, s] : files) {
        const gs::Tdump_Entry& e = gs::textures[k];
        // The scale is a shift: a 64 x 64 texture at scale 2 becomes 256 x 256.
        uint32_t w = e.width << s, h = e.height << s;
        std::vector<uint8_t> px(size_t(w) * h * 4, uint8_t(40 + k));
        std::string name = core::fmt("%s/%s-%s-%02x-%dx%d.png", dir, gs::tdump_hex(e.image_hash),
                                     gs::tdump_hex(e.clut_hash), e.psm, e.width, e.height);
        EXPECT_TRUE(core::png_write(name, px, int(w), int(h), 4));
    }
    return dir;
}

// Binds count textures of 64 x 64 once with dumps on, to learn their names.
void learn(const std::string& dir, size_t count) {
    layer_start();
    ASSERT_TRUE(with_renderer([&] { return gs::tex_dump_init(dir); }));
    for (size_t k = 0; k < count; k++) {
        // A 64 x 64 CT32 texture takes two pages, so bases are 64 blocks apart. bind_again repeats
        // the same blocks and seeds to arrive at the same hashes.
        upload(gs::PSM_CT32, 32 * uint32_t(k) * 2, 1, 0, 0, 64, 64, pattern(64 * 64, uint32_t(k) + 1));
        draw(Tex{gs::PSM_CT32, 64 * uint32_t(k), 1, 6, 6});
    }
}
void bind_again(size_t count) {
    for (size_t k = 0; k < count; k++) {
        upload(gs::PSM_CT32, 32 * uint32_t(k) * 2, 1, 0, 0, 64, 64, pattern(64 * 64, uint32_t(k) + 1));
        draw(Tex{gs::PSM_CT32, 64 * uint32_t(k), 1, 6, 6});
    }
}

// Two of four replacements fit. Two take 174,784 words and a third would bring it to 262,176,
// which is 48 more than the 262,128 left after the first 16 words.
TEST(TexPack, OneMegabyteRunsFull) {
    std::string base = scratch_dir("full");
    std::filesystem::create_directories(base);
    learn(base + "/dumps", 4);
    // 256 x 256 with its levels is 87,392 words: two fit in 262,128.
    std::string pack = pack_of(base + "/pack", {{0, 2}, {1, 2}, {2, 2}, {3, 2}});
    layer_start();
    setenv("LW_TEXTURE_PACK_MB", "1", 1);
    testing::internal::CaptureStderr();
    bool ok = with_renderer([&] { return gs::tex_pack_init(pack); });
    // Cleared before the ASSERT, which could otherwise leave the small limit set for later tests.
    unsetenv("LW_TEXTURE_PACK_MB");
    ASSERT_TRUE(ok);
    // These four binds start the decoding and count as binds while decoding. After take_jobs the
    // second round finds two textures in place and two marked as full.
    bind_again(4);
    take_jobs();
    bind_again(4);
    gs::tex_dump_print();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pack_host.buffer.size(), 262144u);
    ASSERT_EQ(gs::textures.size(), 4u);
    EXPECT_EQ(gs::textures[0].pack_state, 16u);
    EXPECT_EQ(gs::textures[1].pack_state, 16u + 87392u);
    EXPECT_EQ(gs::textures[0].pack_scale, 2u);
    EXPECT_EQ(gs::textures[2].pack_state, 2u);
    EXPECT_EQ(gs::textures[3].pack_state, 2u);
    size_t at = log.find("texture pack: no room left (LW_TEXTURE_PACK_MB=1): ");
    EXPECT_NE(at, std::string::npos) << log;
    // The message must appear once although two textures found no room. The search resumes 20
    // characters on, past the start of the first match.
    EXPECT_EQ(log.find("no room left", at + 20), std::string::npos);
    EXPECT_NE(log.find("texpack: 2 textures replaced, 0.7 of 1 MB; 0 still decoding, 4 binds while decoding"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("; 2 textures, 2 binds pack full; "), std::string::npos) << log;
    std::filesystem::remove_all(base);
}

TEST(TexPack, SmallTexturesAndTheirLevels) {
    gs::Tpack_Levels l = gs::tpack_levels(1, 1, 3);
    // Scale 3 turns one texel into 8 x 8, and no level may fall below that size. Width times 100
    // plus height checks both numbers at once: 808.
    for (int k = 0; k < 8; k++) EXPECT_EQ(l.w[k] * 100 + l.h[k], 808u);
    EXPECT_EQ(l.total, 8u * 64);
    l = gs::tpack_levels(8, 2, 0);
    // Each side halves on its own and stops at 1, so a narrow texture keeps shrinking in width
    // after its height has run out.
    const uint32_t want[8][2] = {{8, 2}, {4, 1}, {2, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    for (int k = 0; k < 8; k++) EXPECT_EQ(l.w[k] * 100 + l.h[k], want[k][0] * 100 + want[k][1]);
}

TEST(TexPack, SetUpRefusals) {
    std::string base = scratch_dir("packrefuse");
    std::filesystem::create_directories(base + "/empty");
    struct Case {
        const char* mb;
        std::string dir;
        bool renderer, device, ok;
        std::string line;
    } cases[] = {
        {nullptr, base + "/empty", false, true, false, "texture pack: the GPU GS only (not with SW=1)\n"},
        {"0", base + "/empty", true, true, false,
         "texture pack: LW_TEXTURE_PACK_MB must be 1..4095 (MB), not 0\n"},
        {"4096", base + "/empty", true, true, false,
         "texture pack: LW_TEXTURE_PACK_MB must be 1..4095 (MB), not 4096\n"},
        {"12MB", base + "/empty", true, true, false,
         "texture pack: LW_TEXTURE_PACK_MB must be 1..4095 (MB), not 12MB\n"},
        {nullptr, base + "/none", true, true, false,
         "texture pack: cannot read " + base + "/none No such file or directory\n"},
        {"4095", base + "/empty", true, false, false,
         "texture pack: the device has no room for a pack buffer of 4095 MB (LW_TEXTURE_PACK_MB)\n"},
        {"1", base + "/empty", true, true, true, "texpack: 0 files for 0 textures in " + base + "/empty (0 skipped), 1 MB\n"},
        {nullptr, base + "/empty", true, true, true,
         "texpack: 0 files for 0 textures in " + base + "/empty (0 skipped), 256 MB\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        layer_start();
        // With device false the host refuses the buffer, which tests the failure after the folder
        // and the limit have been accepted.
        pack_host.refuse = !c.device;
        if (c.mb) setenv("LW_TEXTURE_PACK_MB", c.mb, 1);
        testing::internal::CaptureStderr();
        gs::hw_on = c.renderer;
        bool ok = gs::tex_pack_init(c.dir);
        gs::hw_on = false;
        // The last case relies on the variable being gone: without it the limit is 256 MB.
        unsetenv("LW_TEXTURE_PACK_MB");
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(gs::pack_on, c.ok);
        // The budget is in MB, and one MB is 262,144 words of four bytes. A refused set-up must
        // leave no buffer behind.
        EXPECT_EQ(pack_host.buffer.size(), c.ok ? gs::tpack_counts().budget * 262144 : 0u);
    }
    gs::tex_reset();
    std::filesystem::remove_all(base);
}

}  // namespace
