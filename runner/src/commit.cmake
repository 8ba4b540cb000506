# Writes the build's commit id into a source file, touching it only when the
# id changed, so that a rebuild after a commit picks up the new id.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SRC}" OUTPUT_VARIABLE id
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT id MATCHES "^[0-9a-f]+$")
  set(id "0000000000000000000000000000000000000000")
endif()
string(LENGTH "${id}" n)
if(NOT n EQUAL 40)
  set(id "0000000000000000000000000000000000000000")
endif()
set(text "namespace runner::src { extern const char* const COMMIT; const char* const COMMIT = \"${id}\"; }\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUT}" "${text}")
endif()
