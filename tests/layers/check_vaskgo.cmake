# cmake -DSRC=<folder> -P this
# Above the package-site library only its adapter (kelt_libs/util/vaskgo.*) includes a header of
# vask/v_go: everything else reaches the library through VaskGoAPI, so that a test that swaps the
# adapter swaps all of it.
file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cc"
  "${SRC}/*.hpp" "${SRC}/*.cpp")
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
endforeach()
if(_bad)
  message(FATAL_ERROR "the package-site library included past its adapter (use VaskGoAPI):${_bad}")
endif()
