/* Hex output for the MIPS III programs run under qemu-user. */
#pragma once
#include "guest.h"

static char out_buf[4096];
static unsigned out_len;

static void out_flush(void) {
    if (out_len) zl_write(1, out_buf, out_len);
    out_len = 0;
}

static void out_char(char c) {
    if (out_len == sizeof out_buf) out_flush();
    out_buf[out_len++] = c;
}

static void out_text(const char* s) {
    while (*s) out_char(*s++);
}

static void out_hex(u64 v) {
    for (int i = 60; i >= 0; i -= 4) out_char("0123456789abcdef"[(v >> i) & 15]);
}
