/* Code followed by a large no-bits section: the loader must zero what the
   file does not cover. */
#include <stdint.h>

uint8_t scratch[0x12345];
uint32_t marker = 0xC0DEF00D;

int main(void) {
    scratch[0x12344] = (uint8_t)marker;
    return scratch[0];
}
