# cmake -DCXX=<compiler> -DINCLUDES=<dir|dir|...> -DOWN=<header> -DABOVE=<header> -P this
# OWN must compile with the include path INCLUDES; ABOVE must not be found on it.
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

execute_process(COMMAND ${CXX} ${_flags} -include ${ABOVE} -x c++ /dev/null
  RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
if(_rc EQUAL 0)
  message(FATAL_ERROR "${ABOVE} is reachable from a folder below it")
endif()
string(FIND "${_err}" "${ABOVE}: No such file or directory" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "${ABOVE} failed for another reason than not being found:\n${_err}")
endif()
