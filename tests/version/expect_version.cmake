# Runs PROGRAM --version (through EMULATOR when cross-built) and checks that it prints EXPECTED
# and a line end on standard output, nothing on standard error, and ends with status 0.
# Usage: cmake -DPROGRAM=... -DEXPECTED=... [-DEMULATOR=...] -P expect_version.cmake
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --version
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
# Windows programs end their lines with CR LF.
string(REPLACE "\r\n" "\n" out "${out}")
if(NOT status EQUAL 0 OR NOT out STREQUAL "${EXPECTED}\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --version: status ${status}, output [${out}], errors [${err}]"
    ", wanted [${EXPECTED}]")
endif()
