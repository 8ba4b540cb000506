// Entry of Zandolin2Prepare.
#include "prepare/src/src.h"

int main(int argc, char** argv) { prepare::src::main(argc, argv); }
