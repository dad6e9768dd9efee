# Writes a C++ source that defines dovetun::FrontendFiles() (desktop/window/page_files.h) holding the
# bytes and MIME types of every file in ROOT, so the program reads no file of its own at run time.
# Usage: cmake -DROOT=<folder> -DOUTPUT=<file.cpp> -P EmbedFiles.cmake
file(GLOB names RELATIVE ${ROOT} ${ROOT}/*)
list(SORT names)

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS names)
  if(IS_DIRECTORY ${ROOT}/${name} OR name MATCHES "^\\.")
    continue()
  endif()
  get_filename_component(extension ${name} LAST_EXT)
  string(TOLOWER "${extension}" extension)
  if(extension STREQUAL ".html")
    set(mime "text/html")
  elseif(extension STREQUAL ".css")
    set(mime "text/css")
  elseif(extension STREQUAL ".js")
    set(mime "text/javascript")
  elseif(extension STREQUAL ".json")
    set(mime "application/json")
  elseif(extension STREQUAL ".svg")
    set(mime "image/svg+xml")
  elseif(extension STREQUAL ".png")
    set(mime "image/png")
  else()
    set(mime "application/octet-stream")
  endif()
  file(READ ${ROOT}/${name} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps an empty file's array legal; it is not part of the content.
  string(APPEND arrays "constexpr unsigned char kFile${index}[] = {${bytes}0x00};\n")
  string(APPEND entries
    "      {\"${name}\", {std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size}), \"${mime}\"}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from ${ROOT} by cmake/EmbedFiles.cmake; do not edit.
#include \"desktop/window/page_files.h\"

namespace dovetun {
namespace {
${arrays}}  // namespace

const PageFiles& FrontendFiles() {
  static const PageFiles files = {
${entries}  };
  return files;
}

}  // namespace dovetun
")
# Leaves an unchanged file alone, so nothing rebuilds needlessly.
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${source}" @ONLY)
