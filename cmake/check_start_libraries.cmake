# cmake -DREADELF=<readelf> -DPROGRAM=<program> -P check_start_libraries.cmake
# Fails when the program needs at start-up a library it opens on first use
# (src/kelt_cli/main/lazy_*.cc) or has compiled in: a call of such a library that has no
# forwarder there links the shared library again, and every run loads it.
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
message(STATUS "${PROGRAM} needs: ${needed}")
foreach(lib libcrypto libssl libcurl libzip libsecret libglib libgio libtomlplusplus)
  if(needed MATCHES "\\[${lib}\\.")
    message(FATAL_ERROR "the program needs ${lib} at start-up: it calls a function of it that "
                        "src/kelt_cli/main/lazy_*.cc does not forward")
  endif()
endforeach()
