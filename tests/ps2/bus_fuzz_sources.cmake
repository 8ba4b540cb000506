# The bus, the CPU package's parts and core that a fuzz target of an EE
# memory loader compiles again with clang, as absolute paths in
# bus_fuzz_sources; the units behind the hardware page are the idle entries
# of tests/ps2/mem/fuzz_links.cpp.
set(bus_fuzz_sources ${PROJECT_SOURCE_DIR}/tests/ps2/mem/fuzz_links.cpp)
foreach(s ps2/mem/bus.cpp ps2/mem/unaligned.cpp ps2/mem/hw.cpp ps2/mem/elf.cpp
        ps2/cpu/cpu.cpp ps2/cpu/calls.cpp ps2/cpu/unmapped.cpp ps2/cpu/neighbours.cpp
        core/fmt.cpp core/settings.cpp core/compat.cpp core/heap.cpp core/snap.cpp core/snap_ops.cpp
        core/registry.cpp core/type.cpp core/watch.cpp core/coroutine.cpp core/co_switch.S core/alloc.cpp
        core/rollback.cpp core/standins.cpp)
  list(APPEND bus_fuzz_sources ${PROJECT_SOURCE_DIR}/${s})
endforeach()
