# cmake -DNM=<nm> -DLIBRARY=<shared library> -DARCHIVES=<a.a|b.a> [-DSYMBOLS=<s|t>] -P HalvoHostCopies.cmake
# Fails, and removes LIBRARY, when LIBRARY defines a symbol that one of the archives defines
# globally (weak and unique symbols, i.e. inline functions and templates, are shared
# legitimately) or one of SYMBOLS.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" archives "${ARCHIVES}")
string(REPLACE "|" ";" host "${SYMBOLS}")

function(defined_symbols file options out)
  execute_process(COMMAND ${NM} --defined-only ${options} ${file}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}: ${err}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [ABCDGRSTbcdgrst] [^\n]+" lines "${text}")
  set(names)
  foreach(line ${lines})
    string(REGEX REPLACE "^[0-9a-f]+ . " "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

foreach(a ${archives})
  defined_symbols(${a} "--extern-only" names)
  list(APPEND host ${names})
endforeach()
defined_symbols(${LIBRARY} "" own)
list(REMOVE_DUPLICATES own)

set(copies)
foreach(sym ${own})
  if(sym IN_LIST host)
    list(APPEND copies ${sym})
  endif()
endforeach()
if(copies)
  file(REMOVE ${LIBRARY})
  list(JOIN copies "\n  " text)
  message(FATAL_ERROR "${LIBRARY} defines host symbols of its own; it must call the program's:\n  ${text}")
endif()
