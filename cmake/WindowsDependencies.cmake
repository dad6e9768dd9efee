# Third-party libraries for the cross build to Windows (included from Dependencies.cmake).

# windres, for the program's icon, version block and manifest.
enable_language(RC)

# Asio and nlohmann-json are header-only and come from the host's /usr/include. Only they are
# linked into a folder of our own: the host's whole include folder must never reach the mingw
# compiler, whose own headers would be shadowed by glibc's.
set(DOVETUN_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${DOVETUN_HOST_HEADERS})
foreach(entry asio.hpp asio nlohmann)
  find_path(host_dir_${entry} ${entry} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
            REQUIRED)
  file(CREATE_LINK ${host_dir_${entry}}/${entry} ${DOVETUN_HOST_HEADERS}/${entry} SYMBOLIC)
endforeach()

add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${DOVETUN_HOST_HEADERS})
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED _WIN32_WINNT=0x0A00)
find_package(Threads REQUIRED)
target_link_libraries(asio INTERFACE Threads::Threads ws2_32 mswsock)

add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${DOVETUN_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

if(DOVETUN_BUILD_TESTS)
  # Debian ships GoogleTest's sources; they are built here with the cross compiler.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
endif()
