// An IOP module for the loader's tests. Its first start argument picks what
// the start does: a digit is returned as the start result; "L<d>" registers
// the module's library first; "F" registers it, creates a semaphore and then
// calls a library function the host lacks; "B" sleeps for ever; "S" spins.
// Started with a negative argc (a stop request) it returns the digit of its
// first argument, or sleeps for ever on "B". The tables and pointers give
// every relocation kind work.
int printf(const char *format, ...);
int strlen(const char *s);
int SleepThread(void);
int CreateSema(void *param);
int RegisterLibraryEntries(void *table);
int ExcepmanLacking(void);
extern unsigned int zmod_exports[];

struct entry {
    const char *name;
    int (*fn)(int);
    unsigned short v;
};

int twice(int x) { return 2 * x; }
int plus7(int x) { return x + 7; }
int zfn_triple(int x) { return 3 * x; }
int zfn_square(int x) { return x * x; }

// Pushes the later data past 0x8000 bytes, so that their low address halves
// have bit 15 set.
char padding[0x9000] = {1, 2, 3};
struct entry table[] = {{"twice", twice, 1}, {"plus7", plus7, 2}};
const char *const names[] = {"alpha", "beta", "gamma"};
int counter = 5;
int scratch_words[64];
volatile int spin_count;

int apply(int i, int x) { return table[i & 1].fn(x) + counter + scratch_words[i & 63]; }

int _start(int argc, char **argv) {
    const char *a = argc > 1 || argc < -1 ? argv[1] : "0";
    if (argc < 0) {
        if (a[0] == 'B') SleepThread();
        return a[0] - '0';
    }
    printf("zmod %s argc %d %s %d\n", argv[0], argc, names[apply(0, 1) % 3], strlen(argv[0]));
    switch (a[0]) {
    case 'L':
        RegisterLibraryEntries(zmod_exports);
        return a[1] ? a[1] - '0' : 0;
    case 'F': {
        unsigned int param[4] = {0, 0, 0, 1};
        RegisterLibraryEntries(zmod_exports);
        CreateSema(param);
        ExcepmanLacking();
        return 0;
    }
    case 'B': SleepThread(); return 0;
    case 'S':
        for (;;) spin_count++;
    default: return a[0] - '0';
    }
}
