// The coroutine switch for x86-64 System V. It saves what the calling
// convention asks a callee to keep (rbx, rbp, r12-r15) together with the
// floating-point control state (MXCSR and the x87 control word), so that
// each coroutine keeps its own rounding and exception masks.
//
// Saved frame, 8 slots of 8 bytes from the saved stack pointer:
//   0: MXCSR (low 32 bits), x87 control word (next 16 bits)
//   1-6: r15, r14, r13, r12, rbx, rbp
//   7: return address
// A new coroutine's first frame imitates it and returns into co_start_stub.

    .text

// void co_switch_raw(Co_Context* from /* rdi */, void* to_sp /* rsi */)
    .globl co_switch_raw
    .type co_switch_raw, @function
    .p2align 4
co_switch_raw:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    // Our own control words, each read back whole from the store that wrote
    // it so that the load is forwarded rather than stalled.
    movl (%rsp), %eax
    movzwl 4(%rsp), %ecx
    movq %rsi, %rsp
    // Loading the control registers is slow; most switches find them equal.
    cmpl %eax, (%rsp)
    je 1f
    ldmxcsr (%rsp)
1:  cmpw %cx, 4(%rsp)
    je 2f
    fldcw 4(%rsp)
2:  addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size co_switch_raw, .-co_switch_raw

// The first return of a new coroutine lands here with the coroutine in r12
// and the trampoline in rbx; the stack is 16-byte aligned at the call. The
// trampoline never returns.
    .globl co_start_stub
    .type co_start_stub, @function
    .p2align 4
co_start_stub:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%rbx
    ud2
    .cfi_endproc
    .size co_start_stub, .-co_start_stub

    .section .note.GNU-stack,"",@progbits
