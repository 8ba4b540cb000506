/* Code shapes that function discovery must find without symbols: switch
   statements compiled to jump tables, a table of function pointers, tail
   calls, leaf and recursive functions, and a function placed after data in
   the text section. The results land in a global array so nothing is
   optimised away. */
#define NOINLINE __attribute__((noinline))

volatile int sink[16];

NOINLINE static int leaf_add(int a, int b) { return a * 3 + b; }

NOINLINE static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

NOINLINE static int dense_switch(int op, int x) {
    switch (op) {
    case 0: return x + 1;
    case 1: return x * 7;
    case 2: return x - 9;
    case 3: return x ^ 0x55;
    case 4: return x << 3;
    case 5: return x >> 2;
    case 6: return ~x;
    case 7: return x * x;
    default: return 0;
    }
}

/* A switch whose cases call out, so the table's targets hold calls. */
NOINLINE static int calling_switch(int op, int x) {
    switch (op) {
    case 10: return leaf_add(x, 1) + 5;
    case 11: return fib(x & 7);
    case 12: return dense_switch(x & 7, op);
    case 13: return leaf_add(op, x) * 2;
    case 14: return x + 100;
    case 15: return fib(3) - x;
    default: return -1;
    }
}

NOINLINE static int op_neg(int x) { return -x; }
NOINLINE static int op_twice(int x) { return x + x; }
NOINLINE static int op_square(int x) { return x * x + sink[0]; }
NOINLINE static int op_fib(int x) { return fib(x & 15); }

static int (*const ops[])(int) = {op_neg, op_twice, op_square, op_fib};

NOINLINE static int apply(int i, int x) { return ops[i & 3](x); }

/* Ends in a jump to another function instead of a call and a return. */
NOINLINE static int tail_a(int x) { return leaf_add(x, x + 2); }
NOINLINE int tail_b(int x) {
    if (x > 100) return tail_a(x - 100);
    return dense_switch(x & 7, x);
}

/* A table of constants inside the text section, and a function right after
   it that only a call reaches. The section sorts behind this unit's other
   code, so the constants follow the return of the last function. */
__asm__(".section .text.zdata, \"ax\", @progbits\n"
        ".align 2\n"
        ".globl text_data\n"
        ".type text_data, @object\n"
        "text_data:\n"
        ".word 0x3f800000, 0x40490fdb, 0x0000ffff, 0xdeadbeef\n"
        ".word 0x00000007, 0x7fffffff, 0x41200000, 0x00000001\n"
        ".size text_data, . - text_data\n"
        ".previous\n");

__attribute__((section(".text.zdata"))) NOINLINE int after_data(int x) { return x * 5 + 3; }

int main(void) {
    int acc = 0;
    for (int i = 0; i < 8; ++i) acc += dense_switch(i, sink[1] + i);
    for (int i = 10; i < 16; ++i) acc += calling_switch(i, sink[2]);
    for (int i = 0; i < 4; ++i) acc += apply(i, sink[3] + 2);
    acc += tail_b(sink[4] + 150) + tail_b(sink[5]);
    acc += after_data(sink[6]);
    /* The kit's 64-bit helpers are called, not left behind a tail jump. */
    acc += (int)(((unsigned long long)(unsigned)sink[9] << 32 | (unsigned)sink[10]) %
                 ((unsigned long long)(unsigned)sink[11] << 32 | 7));
    sink[8] = acc;
    return 0;
}
