# cmake -DSRC=<folder> -P this
# Above the package-site library only its adapter (kelt_libs/util/vaskgo.*) includes a header of
# vask/v_go: everything else reaches the library through VaskGoAPI, so that a test that swaps the
# adapter swaps all of it. The record's reads and writes (the functions local_io.h declares) are
# refused above the adapter also when they are named without that include: a header that brings
# in the records, or a declaration of one's own, must not open a way past the adapter.
file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cc"
  "${SRC}/*.hpp" "${SRC}/*.cpp")

# The names of the functions local_io.h declares, read from the header itself.
set(_io_names "")
set(_io_header "${SRC}/vask/v_go/local_io.h")
if(NOT EXISTS "${_io_header}")
  message(FATAL_ERROR "no ${_io_header} to read the record's reads and writes from")
endif()
file(STRINGS "${_io_header}" _decls REGEX "^[A-Za-z].*[ &*>]([A-Za-z_][A-Za-z0-9_]*)\\(")
foreach(_d ${_decls})
  string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)\\(" _m "${_d}")
  string(REGEX REPLACE "\\($" "" _name "${_m}")
  list(APPEND _io_names "${_name}")
endforeach()
if(NOT _io_names)
  message(FATAL_ERROR "no functions found in ${_io_header}")
endif()
list(JOIN _io_names "|" _io_alt)

set(_bad "")
foreach(_rel ${_files})
  if(_rel MATCHES "^vask/" OR _rel MATCHES "^kelt_libs/util/vaskgo\\.[^/]*$")
    continue()
  endif()
  file(STRINGS "${SRC}/${_rel}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]vask/v_go/")
  foreach(_l ${_lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*" "\\1" _inc "${_l}")
    string(APPEND _bad "\n  ${_rel}: #include \"${_inc}\"")
  endforeach()
  # A call or a using-declaration names the library's namespace; VaskGoAPI's methods of the
  # same names are called on an adapter and pass. A using-directive of the namespace would let
  # an unqualified call through, so it is refused as well.
  file(STRINGS "${SRC}/${_rel}" _lines REGEX "v_go[ \t]*::[ \t]*(${_io_alt})([^A-Za-z0-9_]|$)")
  foreach(_l ${_lines})
    string(REGEX MATCH "v_go[ \t]*::[ \t]*(${_io_alt})" _call "${_l}")
    string(APPEND _bad "\n  ${_rel}: ${_call}")
  endforeach()
  # Any other name of the library above it is refused too, but the records it hands up and the
  # replacements a caller holds for the adapter to settle.
  file(STRINGS "${SRC}/${_rel}" _lines REGEX "v_go[ \t]*::[ \t]*[A-Za-z_]")
  foreach(_l ${_lines})
    string(REGEX MATCHALL "v_go[ \t]*::[ \t]*[A-Za-z_][A-Za-z0-9_]*" _names "${_l}")
    foreach(_n ${_names})
      string(REGEX REPLACE "^v_go[ \t]*::[ \t]*" "" _id "${_n}")
      if(NOT _id MATCHES "^(VaskLocalInfo|VaskLocalPackage|PendingReplacements)$"
         AND NOT _id MATCHES "^(${_io_alt})$")
        string(APPEND _bad "\n  ${_rel}: v_go::${_id}")
      endif()
    endforeach()
  endforeach()
  # A using-directive lets an unqualified name through, and an alias of the namespace a name
  # qualified by another word.
  file(STRINGS "${SRC}/${_rel}" _lines REGEX
    "(using[ \t]+namespace|namespace[ \t]+[A-Za-z0-9_]+[ \t]*=)[ \t]*[A-Za-z0-9_:]*v_go[ \t]*;")
  foreach(_l ${_lines})
    string(STRIP "${_l}" _l)
    string(APPEND _bad "\n  ${_rel}: ${_l}")
  endforeach()
endforeach()
if(_bad)
  message(FATAL_ERROR "the package-site library included past its adapter (use VaskGoAPI):${_bad}")
endif()
