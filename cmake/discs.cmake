# Test discs, made at test time by tests/discs/mkdisc.py as CTest fixtures.
#
# zl_disc(NAME <n> [VOLUME <label>] [LOWERCASE]
#         [FILES <src>=<disc path> ...]      # a file or a folder; src relative to
#                                            # the calling CMakeLists.txt's folder
#         [PATTERNS <disc path>=<bytes> ...] # deterministic pseudo-random content
#         [SYSTEM_CNF <text>]                # lines get CRLF ends
#         [SYSTEM_CNF_FILE <file>]           # copied byte for byte
#         [REQUIRES <fixture> ...]           # e.g. guest_hello for guest/hello.elf
#         [GROUP <fixture> ...])             # further fixtures this disc sets up
#
# Test disc_<n> (fixture disc_<n>) stages ${CMAKE_BINARY_DIR}/discs/<n>.root and
# writes ${CMAKE_BINARY_DIR}/discs/<n>.iso, <n>-mode1.bin/.cue and
# <n>-mode2.bin/.cue. Tests that use the disc name FIXTURES disc_<n>; a test
# that needs many discs can name one GROUP fixture that all of them set up.
# SYSTEM_CNF text may hold ';' (BOOT2 = cdrom0:\\ABCD_123.45;1) and "\n".

set(ZL_MKDISC ${CMAKE_CURRENT_LIST_DIR}/../tests/discs/mkdisc.py CACHE INTERNAL "disc builder")
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(zl_disc)
  cmake_parse_arguments(A "LOWERCASE" "NAME;VOLUME;SYSTEM_CNF_FILE" "FILES;PATTERNS;SYSTEM_CNF;REQUIRES;GROUP" ${ARGN})
  if(NOT A_NAME)
    message(FATAL_ERROR "zl_disc: NAME is required")
  endif()
  if(NOT A_VOLUME)
    set(A_VOLUME CDROM)
  endif()
  set(out ${CMAKE_BINARY_DIR}/discs)
  set(args disc --name ${A_NAME} --out-dir ${out} --volume ${A_VOLUME})
  if(A_LOWERCASE)
    list(APPEND args --lowercase)
  endif()
  foreach(spec IN LISTS A_FILES)
    string(FIND "${spec}" "=" eq REVERSE)
    string(SUBSTRING "${spec}" 0 ${eq} src)
    math(EXPR rest "${eq} + 1")
    string(SUBSTRING "${spec}" ${rest} -1 dst)
    if(NOT IS_ABSOLUTE "${src}")
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    list(APPEND args --file "${src}=${dst}")
  endforeach()
  foreach(spec IN LISTS A_PATTERNS)
    list(APPEND args --pattern "${spec}")
  endforeach()
  if(A_SYSTEM_CNF_FILE)
    if(NOT IS_ABSOLUTE "${A_SYSTEM_CNF_FILE}")
      set(A_SYSTEM_CNF_FILE ${CMAKE_CURRENT_SOURCE_DIR}/${A_SYSTEM_CNF_FILE})
    endif()
    list(APPEND args --system-cnf-file ${A_SYSTEM_CNF_FILE})
  elseif(DEFINED A_SYSTEM_CNF)
    # The argument list split the text at its ';'; join it back, give every
    # line a CRLF end and hand the script the exact bytes through a file.
    list(JOIN A_SYSTEM_CNF ";" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    if(NOT text MATCHES "\n$")
      string(APPEND text "\n")
    endif()
    string(REPLACE "\n" "\r\n" text "${text}")
    set(cnf ${out}/${A_NAME}.SYSTEM.CNF)
    file(WRITE ${cnf} "${text}")
    list(APPEND args --system-cnf-file ${cnf})
  endif()
  add_test(NAME disc_${A_NAME} COMMAND ${Python3_EXECUTABLE} ${ZL_MKDISC} ${args})
  set_tests_properties(disc_${A_NAME} PROPERTIES FIXTURES_SETUP "disc_${A_NAME};${A_GROUP}" LABELS discs TIMEOUT 300)
  if(A_REQUIRES)
    set_tests_properties(disc_${A_NAME} PROPERTIES FIXTURES_REQUIRED "${A_REQUIRES}")
  endif()
endfunction()
