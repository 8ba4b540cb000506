/* LoadExecPS2: replace the running program by another executable from the
   disc, with arguments. */
#include "klib.h"

static void LoadExecPS2(const char* name, int argc, char** argv) { ksys(6, (u32)name, (u32)argc, (u32)argv, 0); }

int main(void) {
    kprint("first program loads the second\n");
    static char* argv[] = {"one", "two"};
    LoadExecPS2("cdrom0:\\SECOND.ELF;1", 2, argv);
    kprint("LoadExecPS2 returned\n");
    return 1;
}
