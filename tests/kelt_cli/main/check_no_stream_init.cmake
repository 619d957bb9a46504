# cmake -DNM=<nm> -DPROGRAM=<program> -P check_no_stream_init.cmake
# Fails when a translation unit of the program includes <iostream>: its static initialiser
# (std::ios_base::Init) sets up the standard streams and their locale on every run, help and
# --version included. The program writes through stdio and its own output sinks instead.
set(file ${PROGRAM})
if(EXISTS ${PROGRAM}.debug)
  set(file ${PROGRAM}.debug)  # the shipped program is stripped; its symbols are beside it
endif()
execute_process(COMMAND ${NM} ${file} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR symbols STREQUAL "")
  message(FATAL_ERROR "${NM} ${file} gave no symbols")
endif()
if(symbols MATCHES "_ZNSt8ios_base4InitC[12]Ev")
  message(FATAL_ERROR "${PROGRAM} constructs the standard streams at start-up: a translation "
                      "unit includes <iostream> (use <ostream>, <istream> or <cstdio>)")
endif()
