/* Declarations for test programs built with the guest-program kit. */
#pragma once

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef signed char i8;
typedef short i16;
typedef int i32;
typedef long long i64;
typedef __SIZE_TYPE__ size_t;

void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);

u64 __muldi3(u64 a, u64 b);
i64 __divdi3(i64 a, i64 b);
u64 __udivdi3(u64 a, u64 b);
i64 __moddi3(i64 a, i64 b);
u64 __umoddi3(u64 a, u64 b);
int __clzsi2(u32 a);
int __clzdi2(u64 a);

#if defined(_ABIN32) || defined(ZL_LINUX)
/* Linux system calls, for programs run under qemu-user. */
long zl_write(int fd, const void* buf, unsigned long n);
void zl_exit(int code) __attribute__((noreturn));
#endif
