# An install into a temporary prefix, as a user runs it: cmake --install --strip puts bin/mullwick
# and share/man/man1/mullwick.1 there, the installed program answers --version with the project's
# version, and the installed man page's protocol agrees with the README.
# Run as: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DPREFIX=... -DVERSION=... -DPYTHON=... -P this
foreach(var BUILD_DIR SOURCE_DIR PREFIX VERSION PYTHON)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "InstallCheck.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --strip --prefix "${PREFIX}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
endif()

set(program "${PREFIX}/bin/mullwick")
set(manpage "${PREFIX}/share/man/man1/mullwick.1")
foreach(file "${program}" "${manpage}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}\n${output}")
  endif()
endforeach()

execute_process(COMMAND "${program}" --version RESULT_VARIABLE status
  OUTPUT_VARIABLE version ERROR_VARIABLE errors INPUT_FILE /dev/null TIMEOUT 60)
if(NOT status EQUAL 0 OR NOT version STREQUAL "mullwick ${VERSION}\n" OR NOT errors STREQUAL "")
  message(FATAL_ERROR "installed mullwick --version: status ${status}, [${version}] [${errors}]")
endif()

file(READ "${manpage}" text)
if(NOT text MATCHES "\"mullwick ${VERSION}\"")
  message(FATAL_ERROR "the installed man page does not carry the version ${VERSION}")
endif()
execute_process(COMMAND "${PYTHON}" "${SOURCE_DIR}/tests/docs/check_docs.py" manpage "${manpage}"
  "${SOURCE_DIR}/README.md" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${output}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "installed into a temporary prefix: bin/mullwick ${VERSION} and its man page")
