/*
 * Hands the process arguments to runner::src::main, which never returns.
 */
#include "runner/src/src.h"

int main(int argc, char** argv) { runner::src::main(argc, argv); }
