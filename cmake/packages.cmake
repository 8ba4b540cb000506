# One library per package directory: the target is the package path with
# "/" replaced by "_" (core/disc -> core_disc), its namespace the path with "::".

# zl_library(<pkg path> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
function(zl_library pkg)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  string(REPLACE "/" "_" target "${pkg}")
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_PUBLIC_DEPS} ${A_DEPS})
  set_target_properties(${target} PROPERTIES ZL_PACKAGE "${pkg}")
endfunction()

# zl_test(<pkg path> SOURCES ... [DEPS ...] [FIXTURES ...] [ENV ...])
# One GoogleTest executable per package, labelled with the package path.
function(zl_test pkg)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;FIXTURES;ENV" ${ARGN})
  string(REPLACE "/" "_" target "test_${pkg}")
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    ZL_BUILD_DIR="${PROJECT_BINARY_DIR}" ZL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set(props LABELS "${pkg}" TIMEOUT ${A_TIMEOUT})
  # Lists do not survive the discovery script's rounds of argument
  # splitting: the tests require one group fixture of the package, whose
  # setup requires the fixtures they need, and the environment is set by
  # running the tests through "cmake -E env". Temporary files go to the
  # build tree, away from other builds' test programs on the same machine.
  add_test(NAME fixtures_${target} COMMAND ${CMAKE_COMMAND} -E true)
  set_tests_properties(fixtures_${target} PROPERTIES FIXTURES_SETUP ${target}_fixtures LABELS "${pkg}")
  if(A_FIXTURES)
    set_tests_properties(fixtures_${target} PROPERTIES FIXTURES_REQUIRED "${A_FIXTURES}")
  endif()
  list(APPEND props FIXTURES_REQUIRED ${target}_fixtures)
  set(tmp ${PROJECT_BINARY_DIR}/tmp)
  file(MAKE_DIRECTORY ${tmp})
  set(emulator ${CMAKE_COMMAND} -E env TMPDIR=${tmp} TEST_TMPDIR=${tmp} ${A_ENV})
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
  # The whole program once more as one process, its tests in a shuffled
  # order, so that no test leans on state another left behind. As the group
  # fixture's cleanup it starts when the package's single tests have ended,
  # so no test runs beside its own copy; ctest adds it to any selection of
  # the package's tests unless told -FC '.*'. The order comes from
  # GTEST_RANDOM_SEED when it is set (scripts/test.sh picks one and prints
  # it); either way the program prints the seed it used.
  add_test(NAME ${target}.shuffled COMMAND ${target} --gtest_shuffle)
  set_tests_properties(${target}.shuffled PROPERTIES LABELS "${pkg}" TIMEOUT ${A_TIMEOUT}
                       FIXTURES_CLEANUP ${target}_fixtures)
  if(A_FIXTURES)
    set_tests_properties(${target}.shuffled PROPERTIES FIXTURES_REQUIRED "${A_FIXTURES}")
  endif()
endfunction()

# zl_fuzz(<name> LABELS ... SOURCES <files> [DEPENDS <headers>] [LIBS <link flags>]
#         SEEDS <dir> CORPUS <dir> SEEDS_FIXTURE <fixture>
#         [MAX_LEN <bytes>] [SECONDS <s>] [EXTRA_ARGS ...])
# A libFuzzer target over a parser of outside input, built with clang (which
# libFuzzer needs, whatever the project's compiler is) under AddressSanitizer
# and UndefinedBehaviorSanitizer from the given sources, and a test that runs
# it for a bounded time over its corpus and the seeds that SEEDS_FIXTURE
# makes. Nothing is built when ZL_FUZZ is off. Every target links the XXH3
# library, which core's learned-records writer needs.
function(zl_fuzz name)
  if(NOT ZL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "SEEDS;CORPUS;SEEDS_FIXTURE;MAX_LEN;SECONDS" "LABELS;SOURCES;DEPENDS;LIBS;EXTRA_ARGS"
                        ${ARGN})
  find_program(ZL_CLANGXX clang++ REQUIRED)
  if(NOT A_MAX_LEN)
    set(A_MAX_LEN 65536)
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 25)
  endif()
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer/${name})
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer
    COMMAND ${ZL_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${PROJECT_SOURCE_DIR} ${A_SOURCES} ${A_LIBS} -lxxhash -o ${bin}
    DEPENDS ${A_SOURCES} ${A_DEPENDS}
    COMMENT "Building the fuzz target ${name} with clang")
  add_custom_target(${name} ALL DEPENDS ${bin})
  file(MAKE_DIRECTORY ${A_SEEDS} ${A_CORPUS})
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
           ${bin} -max_total_time=${A_SECONDS} -max_len=${A_MAX_LEN} -timeout=20 -rss_limit_mb=2048 ${A_EXTRA_ARGS}
           -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}_ ${A_CORPUS} ${A_SEEDS})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" FIXTURES_REQUIRED ${A_SEEDS_FIXTURE} TIMEOUT 120)
endfunction()

# zl_sources_of(<out var> <library target> <its folder>): the target's
# sources as absolute paths, for fuzz targets that compile them again.
function(zl_sources_of out target dir)
  get_target_property(srcs ${target} SOURCES)
  set(list)
  foreach(s IN LISTS srcs)
    if(IS_ABSOLUTE "${s}")
      list(APPEND list "${s}")
    else()
      list(APPEND list "${PROJECT_SOURCE_DIR}/${dir}/${s}")
    endif()
  endforeach()
  set(${out} ${list} PARENT_SCOPE)
endfunction()
