/* A program with code, read-only data, initialised data and .bss, for
   comparing the ELF loader's placement with objcopy's binary image. */
#include <stdint.h>

static const char greeting[] = "loaded byte for byte";
int32_t table[8] = {1, -2, 3, -4, 5, -6, 7, -8};
int64_t wide = 0x1122334455667788LL;
int32_t counters[64];

int main(void) {
    int32_t sum = 0;
    for (int i = 0; i < 8; i++) sum += table[i] * greeting[i];
    counters[3] = sum;
    wide += sum;
    return (int)(wide & 0xFF);
}
