# cmake -DCXX=<compiler> -DINCLUDES=<dir|dir|...> -DSRC=<src> -DOWN=<header>
#       -DABOVE=<header,header,...> -P this
# OWN must compile with the include path INCLUDES; no header of ABOVE (each one present in SRC)
# may be found on it.
string(REPLACE "|" ";" _dirs "${INCLUDES}")
set(_flags -std=c++20 -fsyntax-only)
foreach(_d ${_dirs})
  list(APPEND _flags "-I${_d}")
endforeach()

execute_process(COMMAND ${CXX} ${_flags} -include ${OWN} -x c++ /dev/null
  RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${OWN} does not compile with the target's own include path:\n${_err}")
endif()

string(REPLACE "," ";" _forbidden "${ABOVE}")
foreach(_h ${_forbidden})
  if(NOT EXISTS ${SRC}/${_h})
    message(FATAL_ERROR "${_h} is not a header of the tree; the case shows nothing")
  endif()
  execute_process(COMMAND ${CXX} ${_flags} -include ${_h} -x c++ /dev/null
    RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
  if(_rc EQUAL 0)
    message(FATAL_ERROR "${_h} is reachable from a folder that may not include it")
  endif()
  string(FIND "${_err}" "${_h}: No such file or directory" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "${_h} failed for another reason than not being found:\n${_err}")
  endif()
endforeach()
