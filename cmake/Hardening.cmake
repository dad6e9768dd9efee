# Debian's hardening flags, as dpkg-buildflags gives them with every hardening feature on: stack
# protector, fortified functions, format checks, read-only relocations bound at start-up (PIE is
# the compiler's default there). Only those flags are taken, so the build type keeps its own
# optimisation and debug flags. Not for the sanitizer builds, whose checks these would blunt, nor
# where dpkg-buildflags is missing (another system, the Windows cross-build).
if(WIN32 OR DOVETUN_SANITIZE)
  return()
endif()
find_program(DOVETUN_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DOVETUN_DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: built without Debian's hardening flags")
  return()
endif()

function(dovetun_buildflags name output)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${DOVETUN_DPKG_BUILDFLAGS} --get ${name}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${output} ${flags} PARENT_SCOPE)
endfunction()

dovetun_buildflags(CPPFLAGS preprocessorFlags)
dovetun_buildflags(CXXFLAGS compilerFlags)
dovetun_buildflags(LDFLAGS linkerFlags)
list(FILTER compilerFlags INCLUDE REGEX "^-(fstack-protector|fcf-protection|Wformat|Werror=format)")
# Fortified functions need the optimiser.
add_compile_options("$<$<NOT:$<CONFIG:Debug>>:${preprocessorFlags}>" ${compilerFlags})
add_link_options(${linkerFlags})
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
