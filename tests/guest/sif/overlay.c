/* An executable that the file-load service loads whole and by section:
   code, data and two sections of its own placed apart from the rest. */
#include "guest.h"

int table[48] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
__attribute__((section(".ovl_text"), used)) const char ovl_text[] = "an overlay section loaded by name";
__attribute__((section(".ovl_data"), used)) u32 ovl_data[37] = {0xDEADBEEF, 0x01234567, 0x89ABCDEF};

int main(void) { return table[5] + ovl_text[0] + (int)ovl_data[1]; }
