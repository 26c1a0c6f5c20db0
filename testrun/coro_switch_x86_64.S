// The coroutine switch on x86-64 (System V ABI). The switch frame, built on
// the stack of the coroutine that gives up control (offsets from its start):
//    0  MXCSR (control and status, 32 bits)
//    4  x87 control word (16 bits)
//    8  r15, r14, r13, r12, rbx, rbp (64 bits each)
//   56  return address (pushed by the call of co_switch)
// The volatile registers are not switched: callers of co_call expect them
// clobbered, as for any call. The value passed comes back in rax and, for a
// new coroutine whose return address is __co_wrap, also as its argument (rdi).
    .text
    .globl co_switch
    .type co_switch, @function
    .p2align 4
co_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq co_current(%rip), %rax
    movq %rsp, 0(%rax)          // co_current->stack_pointer
    movq 0(%rdi), %rsp          // co->stack_pointer
    movq %rdi, co_current(%rip)
    movq %rax, 8(%rdi)          // co->last_caller = previous co_current
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    movq %rsi, %rax
    movq %rsi, %rdi
    ret
    .size co_switch, .-co_switch
    .section .note.GNU-stack,"",@progbits
