# Writes OUT, the C++ table of every file below DIST (paths, sizes and bytes through .incbin).
# Run as a script at build time after the page build, or included at configure time.
file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(SORT _files)
set(_asm "")
set(_decl "")
set(_table "")
set(_sums "")
set(_i 0)
foreach(_f ${_files})
  set(_abs "${DIST}/${_f}")
  file(SHA256 "${_abs}" _sum)
  # The sums make the table change with any file's bytes, so its object is rebuilt.
  string(APPEND _sums "// ${_sum}\n")
  string(REPLACE "\\" "\\\\" _q "${_abs}")
  string(REPLACE "\"" "\\\"" _q "${_q}")
  string(REPLACE "\\" "\\\\" _name "public/${_f}")
  string(REPLACE "\"" "\\\"" _name "${_name}")
  string(APPEND _asm "asm(\".section .rodata\\n.balign 16\\n.globl kelt_embed_${_i}\\n.hidden kelt_embed_${_i}\\nkelt_embed_${_i}:\\n.incbin \\\"${_q}\\\"\\n.globl kelt_embed_${_i}_end\\n.hidden kelt_embed_${_i}_end\\nkelt_embed_${_i}_end:\\n.byte 0\\n.previous\\n\");\n")
  string(APPEND _decl "extern \"C\" const char kelt_embed_${_i}[];\nextern \"C\" const char kelt_embed_${_i}_end[];\n")
  string(APPEND _table "    {\"${_name}\", kelt_embed_${_i}, kelt_embed_${_i}_end},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
set(_text "// Made by CMake from the page's folder; do not edit.
#include \"kelt_web_server/embedded/embedded.h\"

${_sums}
${_asm}
${_decl}
namespace kelt::kelt_web_server::embedded::internal {
namespace {
struct Entry {
  const char* path;
  const char* begin;
  const char* end;
};
const Entry kEntries[] = {
${_table}    {nullptr, nullptr, nullptr},
};
}  // namespace

std::vector<File> MakeTable() {
  std::vector<File> out;
  for (const Entry* e = kEntries; e->path; ++e)
    out.push_back({e->path, std::string_view(e->begin, static_cast<size_t>(e->end - e->begin))});
  return out;
}
}  // namespace kelt::kelt_web_server::embedded::internal
")
set(_old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE "${OUT}" "${_text}")
endif()
