# The bus, the CPU package's parts and core that a fuzz target of an EE
# memory loader compiles again with clang, as absolute paths: bus_fuzz_units
# holds the units themselves, bus_fuzz_sources adds the idle entries of the
# units behind the hardware page (tests/ps2/mem/fuzz_links.cpp and, for
# targets that do not build the IPU or the SIF themselves, fuzz_links_ipu.cpp
# and fuzz_links_sif.cpp).
set(bus_fuzz_units)
foreach(s ps2/mem/bus.cpp ps2/mem/unaligned.cpp ps2/mem/hw.cpp ps2/mem/elf.cpp
        ps2/cpu/cpu.cpp ps2/cpu/calls.cpp ps2/cpu/unmapped.cpp
        core/fmt.cpp core/settings.cpp core/compat.cpp core/heap.cpp core/snap.cpp core/snap_ops.cpp
        core/registry.cpp core/type.cpp core/watch.cpp core/coroutine.cpp core/co_switch.S core/alloc.cpp
        core/rollback.cpp core/standins.cpp core/compat_report.cpp core/compat_json.cpp core/coldsort/coldsort.cpp core/learn.cpp core/learnfile/learnfile.cpp
        core/state_codec.cpp core/state_desc.cpp core/state_file.cpp core/state_load.cpp)
  list(APPEND bus_fuzz_units ${PROJECT_SOURCE_DIR}/${s})
endforeach()
set(bus_fuzz_sources ${PROJECT_SOURCE_DIR}/tests/ps2/mem/fuzz_links.cpp
    ${PROJECT_SOURCE_DIR}/tests/ps2/mem/fuzz_links_ipu.cpp ${PROJECT_SOURCE_DIR}/tests/ps2/mem/fuzz_links_sif.cpp
    ${bus_fuzz_units})
