/* A small guest program with code, read-only data, data and zero-filled
   data, so that an image covers every kind of allocated section. */
typedef unsigned int u32;

static const u32 table[8] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 5, 6, 7, 8};
u32 counter = 0x12345678;
u32 scratch[1024];
#ifdef FAR
__attribute__((section(".far"))) u32 far_words[4] = {0xfa000001, 0xfa000002, 0xfa000003, 0xfa000004};
#endif
#ifdef HUGE
u32 huge[16 << 20];
#endif

static u32 mix(u32 v) {
    for (int i = 0; i < 8; ++i) v = v * 33 + table[i];
    return v;
}

int main(void) {
    for (int i = 0; i < 100; ++i) {
        counter = mix(counter);
        scratch[counter & 1023] = counter;
#ifdef FAR
        far_words[0] = counter;
#endif
#ifdef HUGE
        huge[counter & 0xFFFFF] = counter;
#endif
    }
    return (int)counter;
}
