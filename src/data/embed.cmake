# Generates a C++ source holding every input file as a named resource of
# libvexaloom::platform::macos::detail::embedded_files().
# Usage: cmake -DOUTPUT=<file.cpp> -DINPUTS=<a|b|...> -P embed.cmake
string(REPLACE "|" ";" inputs "${INPUTS}")
set(body "")
set(table "")
set(index 0)
foreach(input ${inputs})
  get_filename_component(name ${input} NAME)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char r${index}[] = {${bytes} '\\0'};\n")
  string(APPEND table "    {\"${name}\", std::string_view(r${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Generated from src/data at build time; do not edit.
#include \"platform/macos/macos.hpp\"

namespace libvexaloom::platform::macos::detail {
namespace {
${body}
const EmbeddedFile files[] = {
${table}};
}  // namespace

std::span<const EmbeddedFile> embedded_files() { return files; }

}  // namespace libvexaloom::platform::macos::detail
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
