# Third-party libraries. Debian ships no CMake package for standalone Asio, so it is found by header.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
  return()
endif()

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio picks its aligned allocator by whether libstdc++'s configuration was already included, so
# translation units that include it in different orders would pair operator new with free.
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
find_package(Threads REQUIRED)
target_link_libraries(asio INTERFACE Threads::Threads)

find_package(nlohmann_json 3 REQUIRED)

# GIO: the desktop's network state and notices, and the tests' own session-bus servers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)

if(DOVETUN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
