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
  # splitting: several fixtures are gathered behind one group fixture, and
  # the environment is set by running the tests through "cmake -E env".
  if(A_FIXTURES)
    list(LENGTH A_FIXTURES n)
    if(n GREATER 1)
      add_test(NAME fixtures_${target} COMMAND ${CMAKE_COMMAND} -E true)
      set_tests_properties(fixtures_${target} PROPERTIES FIXTURES_SETUP ${target}_fixtures
                           FIXTURES_REQUIRED "${A_FIXTURES}" LABELS "${pkg}")
      list(APPEND props FIXTURES_REQUIRED ${target}_fixtures)
    else()
      list(APPEND props FIXTURES_REQUIRED ${A_FIXTURES})
    endif()
  endif()
  if(A_ENV)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${A_ENV}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
