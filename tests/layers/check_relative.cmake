# cmake -DSRC=<folder> -P this
# Every quoted include under SRC names its header from the root of the tree. A path with a "." or
# ".." segment, or a bare name found only beside the including file, is resolved from that file's
# folder and so gets past the include roots that keep each layer to the folders it may include.
file(GLOB_RECURSE _files LIST_DIRECTORIES false "${SRC}/*.h" "${SRC}/*.cc" "${SRC}/*.hpp" "${SRC}/*.cpp")
set(_bad "")
foreach(_f ${_files})
  file(STRINGS "${_f}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_l ${_lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" _inc "${_l}")
    if(_inc MATCHES "(^|/)\\.\\.?(/|$)" OR NOT _inc MATCHES "/")
      file(RELATIVE_PATH _rel "${SRC}" "${_f}")
      string(APPEND _bad "\n  ${_rel}: #include \"${_inc}\"")
    endif()
  endforeach()
endforeach()
if(_bad)
  message(FATAL_ERROR "relative includes (name the header from the root of src/):${_bad}")
endif()
