// The demo disc's own IOP module, which the demo program loads from the disc
// at start-up through the module-load service. Its start prints through the
// IOP's stdio, builds a line with the C library's string and formatting
// functions, starts a thread of its own that greets and ends, and stays
// resident. It imports only libraries the host serves in full.
int printf(const char *format, ...);
int sprintf(char *out, const char *format, ...);
int strlen(const char *s);
char *strcpy(char *to, const char *from);
char *strcat(char *to, const char *from);
int CreateThread(void *param);
int StartThread(int thread, void *arg);
int GetThreadId(void);
void demo_disc(void);
void demo_tone(void);
void demo_tasks(void);

struct thread_param {
    unsigned int attr, option;
    void (*entry)(void *);
    unsigned int stack_size, priority;
};

static char line[128];
static const char greeting[] = "hello from an IOP thread";

#include "demomod_sif.h"

static void greeter(void *arg) { printf("demomod: thread %d says \"%s\"\n", GetThreadId(), (const char *)arg); }

// C language thread, 2 KiB of stack, below the start thread's priority so
// that it runs once the start has returned.
static struct thread_param greeter_param = {0x02000000, 0, greeter, 0x800, 40};

int _start(int argc, char **argv) {
    printf("demomod: started as %s with %d arguments, the first \"%s\"\n", argv[0], argc, argc > 1 ? argv[1] : "");
    strcpy(line, "sysclib ");
    strcat(line, "says");
    const int n = sprintf(line + strlen(line), " %d + %d = %d in hex %#06x", 40, 2, 40 + 2, 40 + 2);
    printf("demomod: %s (%d + %d characters)\n", line, strlen(line) - n, n);
    const int thread = CreateThread(&greeter_param);
    if (thread > 0) StartThread(thread, (void *)greeting);
    else printf("demomod: no thread (%d)\n", thread);
    demo_sif_start();
    demo_disc();
    demo_tone();
    demo_tasks();
    return 0;  // stays resident
}
