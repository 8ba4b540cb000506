# Writes the build's commit id and patch id into a source file of namespace
# NS, touching it only when either changed, so that a rebuild after a commit
# picks up the new id. The patch id names the uncommitted changes the build
# was made from: the first 16 hexadecimal digits of the SHA-1 of
# "git diff HEAD", or zeros for a clean tree.
#   cmake -DSRC=<source tree> -DOUT=<file.cpp> -DNS=<namespace> -P build_id.cmake
set(commit "0000000000000000000000000000000000000000")
set(patch "0000000000000000")
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SRC}" OUTPUT_VARIABLE id
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(rc EQUAL 0 AND id MATCHES "^[0-9a-f]+$")
  string(LENGTH "${id}" n)
  if(n EQUAL 40)
    set(commit "${id}")
    execute_process(COMMAND git diff HEAD --binary WORKING_DIRECTORY "${SRC}" OUTPUT_VARIABLE diff
                    ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND NOT diff STREQUAL "")
      string(SHA1 sum "${diff}")
      string(SUBSTRING "${sum}" 0 16 patch)
    endif()
  endif()
endif()
set(text "namespace ${NS} {\nextern const char* const COMMIT;\nextern const char* const PATCH;\nconst char* const COMMIT = \"${commit}\";\nconst char* const PATCH = \"${patch}\";\n}\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUT}" "${text}")
endif()
