// The demo module's cooperative tasks and self-rewriting code. Two tasks on
// stacks of their own take turns through a context switch that saves the
// callee-saved registers, the stack pointer and the return address of one
// task and loads the other's; after three turns each, the second switches
// back to the module's start. Then a small function is overwritten with
// another body, called, put back and called again.
int printf(const char *format, ...);

struct context {
    unsigned int s[9];  // s0-s7, fp
    unsigned int sp, ra;
};

void demo_switch(struct context *save, struct context *take);
int demo_mix(int a, int b);
extern const unsigned int demo_mix_other[4];

// demo_switch (save, take), then v0 = a0 * 3 + a1 and, as its other body,
// v0 = a0 - a1, each four words.
__asm__(
    "        .text\n"
    "        .set noreorder\n"
    "        .align 2\n"
    "        .globl demo_switch\n"
    "demo_switch:\n"
    "        sw $16, 0($4)\n"
    "        sw $17, 4($4)\n"
    "        sw $18, 8($4)\n"
    "        sw $19, 12($4)\n"
    "        sw $20, 16($4)\n"
    "        sw $21, 20($4)\n"
    "        sw $22, 24($4)\n"
    "        sw $23, 28($4)\n"
    "        sw $30, 32($4)\n"
    "        sw $29, 36($4)\n"
    "        sw $31, 40($4)\n"
    "        lw $16, 0($5)\n"
    "        lw $17, 4($5)\n"
    "        lw $18, 8($5)\n"
    "        lw $19, 12($5)\n"
    "        lw $20, 16($5)\n"
    "        lw $21, 20($5)\n"
    "        lw $22, 24($5)\n"
    "        lw $23, 28($5)\n"
    "        lw $30, 32($5)\n"
    "        lw $29, 36($5)\n"
    "        lw $31, 40($5)\n"
    "        jr $31\n"
    "        nop\n"
    "        .globl demo_mix\n"
    "demo_mix:\n"
    "        sll $2, $4, 1\n"
    "        addu $2, $2, $4\n"
    "        jr $31\n"
    "        addu $2, $2, $5\n"
    "        .globl demo_mix_other\n"
    "demo_mix_other:\n"
    "        subu $2, $4, $5\n"
    "        jr $31\n"
    "        nop\n"
    "        nop\n"
    "        .set reorder\n");

static struct context start_ctx, ctx_a, ctx_b;
static unsigned int stack_a[256] __attribute__((aligned(16))), stack_b[256] __attribute__((aligned(16)));

static void task_a(void) {
    for (int i = 0;; i++) {
        printf("demomod: task a turn %d\n", i);
        demo_switch(&ctx_a, &ctx_b);
    }
}

static void task_b(void) {
    for (int i = 0;; i++) {
        printf("demomod: task b turn %d\n", i);
        demo_switch(&ctx_b, i == 2 ? &start_ctx : &ctx_a);
    }
}

void demo_tasks(void) {
    ctx_a.sp = (unsigned int)&stack_a[252];
    ctx_a.ra = (unsigned int)task_a;
    ctx_b.sp = (unsigned int)&stack_b[252];
    ctx_b.ra = (unsigned int)task_b;
    demo_switch(&start_ctx, &ctx_a);
    printf("demomod: tasks done\n");

    volatile unsigned int *code = (volatile unsigned int *)(void *)demo_mix;
    int (*volatile mix)(int, int) = demo_mix;
    printf("demomod: mix %d %d = %d\n", 4, 5, mix(4, 5));
    unsigned int saved[4];
    for (int i = 0; i < 4; i++) {
        saved[i] = code[i];
        code[i] = demo_mix_other[i];
    }
    printf("demomod: mix overwritten %d %d = %d\n", 4, 5, mix(4, 5));
    for (int i = 0; i < 4; i++) code[i] = saved[i];
    printf("demomod: mix restored %d %d = %d\n", 6, 1, mix(6, 1));
}
