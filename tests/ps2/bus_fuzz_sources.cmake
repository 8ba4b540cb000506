# The bus, the CPU package's parts and core that a fuzz target of an EE
# memory loader compiles again with clang, as absolute paths: bus_fuzz_units
# holds the units themselves, bus_fuzz_sources adds the idle entries of the
# units behind the hardware page (tests/ps2/mem/fuzz_links.cpp and, for
# targets that do not build the IPU or the SIF themselves, fuzz_links_ipu.cpp
# and fuzz_links_sif.cpp).
set(bus_fuzz_units)
include(${PROJECT_SOURCE_DIR}/tests/core_fuzz_units.cmake)
foreach(s ps2/mem/bus.cpp ps2/mem/unaligned.cpp ps2/mem/hw.cpp ps2/mem/elf.cpp ps2/cpu/cpu.cpp
        ps2/cpu/calls.cpp ps2/cpu/unmapped.cpp)
  list(APPEND bus_fuzz_units ${PROJECT_SOURCE_DIR}/${s})
endforeach()
list(APPEND bus_fuzz_units ${core_fuzz_units})
set(bus_fuzz_sources ${PROJECT_SOURCE_DIR}/tests/ps2/mem/fuzz_links.cpp
    ${PROJECT_SOURCE_DIR}/tests/ps2/mem/fuzz_links_ipu.cpp ${PROJECT_SOURCE_DIR}/tests/ps2/mem/fuzz_links_sif.cpp
    ${bus_fuzz_units})
