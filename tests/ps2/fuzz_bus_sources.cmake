# The sources a fuzz target over the bus compiles again with clang: the bus,
# the hardware page and the loader, the parts of the CPU package they call,
# and core. Paths from the project's root.
set(ZL_FUZZ_BUS_SOURCES
    ps2/mem/bus.cpp ps2/mem/unaligned.cpp ps2/mem/hw.cpp ps2/mem/links.cpp ps2/mem/elf.cpp
    ps2/cpu/cpu.cpp ps2/cpu/calls.cpp ps2/cpu/unmapped.cpp ps2/cpu/neighbours.cpp
    core/fmt.cpp core/settings.cpp core/compat.cpp core/heap.cpp core/snap.cpp core/snap_ops.cpp
    core/registry.cpp core/type.cpp core/watch.cpp core/coroutine.cpp core/co_switch.S core/alloc.cpp
    core/rollback.cpp core/standins.cpp)
