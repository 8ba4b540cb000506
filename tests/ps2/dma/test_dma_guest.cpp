// A guest program on a disc, booted by the boot probe, builds a DMA chain of
// GIF packets in RAM and starts the GIF channel; the kernel's DMA handler
// runs at the end of each transfer, also after a masked PATH3 is unmasked.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string run_probe(const std::string& disc) {
    std::string cmd = "env LW_HEADLESS=1 LW_FRAMES=10 SDL_AUDIODRIVER=dummy '" + std::string(ZL_BUILD_DIR) +
                      "/tests/ps2/host/boot_probe' '" + disc + "' 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
}

TEST(DmaGuest, AChainStartedFromTheEeEndsInTheKernelsDmaHandler) {
    std::string out = run_probe(std::string(ZL_BUILD_DIR) + "/discs/dma_chain.iso");
    const char* want[] = {
        "[_print] dma: handler 1 ran for channel 2\n",
        "[_print] dma: chain sent: str 0 tadr end tag asr0 after call qwc 0 gif_stat 00000000\n",
        // M3R, P3Q and a full FIFO count while the channel waits.
        "[_print] dma: masked: str 1 tadr end tag asr0 after call qwc 0 gif_stat 10000041\n",
        "[_print] dma: handler 2 ran for channel 2\n",
        "[_print] dma: unmasked: str 0 tadr end tag asr0 after call qwc 0 gif_stat 00000000\n",
    };
    size_t at = 0;
    for (const char* line : want) {
        size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "in order in:\n" << out;
        at = found;
    }
}

}  // namespace
