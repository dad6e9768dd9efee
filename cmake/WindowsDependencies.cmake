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

# The WebView2 SDK for the window: the folder of the unpacked NuGet package Microsoft.Web.WebView2
# (scripts/fetch-webview2-sdk.sh makes one). Without it everything else is built and the program
# says that it has no window.
set(DOVETUN_WEBVIEW2_SDK_DIR "" CACHE PATH
    "The unpacked Microsoft.Web.WebView2 NuGet package (holding build/native/include/WebView2.h)")
set(DOVETUN_WEBVIEW2_MISSING "")
if(NOT DOVETUN_WEBVIEW2_SDK_DIR)
  set(DOVETUN_WEBVIEW2_MISSING "DOVETUN_WEBVIEW2_SDK_DIR is not set")
elseif(NOT EXISTS ${DOVETUN_WEBVIEW2_SDK_DIR}/build/native/include/WebView2.h)
  set(DOVETUN_WEBVIEW2_MISSING "${DOVETUN_WEBVIEW2_SDK_DIR} holds no build/native/include/WebView2.h")
elseif(NOT EXISTS ${DOVETUN_WEBVIEW2_SDK_DIR}/build/native/x64/WebView2Loader.dll)
  set(DOVETUN_WEBVIEW2_MISSING "${DOVETUN_WEBVIEW2_SDK_DIR} holds no build/native/x64/WebView2Loader.dll")
endif()
if(DOVETUN_WEBVIEW2_MISSING)
  message(WARNING "The program is built without its window (no WebView2 SDK: "
                  "${DOVETUN_WEBVIEW2_MISSING}); run scripts/fetch-webview2-sdk.sh and pass its "
                  "folder as -DDOVETUN_WEBVIEW2_SDK_DIR")
else()
  message(STATUS "WebView2 SDK: ${DOVETUN_WEBVIEW2_SDK_DIR}")
  add_library(webview2_sdk INTERFACE)
  target_include_directories(webview2_sdk SYSTEM INTERFACE
    ${DOVETUN_WEBVIEW2_SDK_DIR}/build/native/include ${PROJECT_SOURCE_DIR}/cmake/webview2/shim)
  # The loader is loaded at run time from beside the executable (its static library is MSVC's).
  set(DOVETUN_WEBVIEW2_LOADER ${DOVETUN_WEBVIEW2_SDK_DIR}/build/native/x64/WebView2Loader.dll)
endif()
