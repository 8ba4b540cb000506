// A second IOP module that imports the zmod module's library: its stubs wait
// until that library registers. Its start returns zmodlib function 2 of 5
// plus function 3 of 4.
int zmod_triple(int x);
int zmod_square(int x);
int zmod_missing(int x);

int _start(int argc, char **argv) {
    (void)argv;
    if (argc < 0) return 1;
    if (argc > 1) return zmod_missing(1);
    return zmod_triple(5) + zmod_square(4);
}
