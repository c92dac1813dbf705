cmake_minimum_required(VERSION 3.20)
# Builds the man page: fills the version and the permission list into the scdoc source and runs
# scdoc. The permissions are those that the built binary's help text lists, so the page and the
# help cannot name different actions.
#   cmake -DWEXIL=bin -DSCDOC=scdoc -DVERSION=v -DSOURCE=wexil.1.scd -DOUTPUT=wexil.1 -P man.cmake
foreach(var WEXIL SCDOC VERSION SOURCE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${WEXIL} -h OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "man.cmake: ${WEXIL} -h failed (${rc})")
endif()
# The actions are the quoted lines between "Action": [ and ], of the policy in the help text.
string(REGEX MATCH "\"Action\": \\[\n([^]]*)\n\t\\]" block "${help}")
if(NOT block)
  message(FATAL_ERROR "man.cmake: no \"Action\" list in the output of ${WEXIL} -h")
endif()
string(REGEX MATCHALL "\"[a-z0-9]+:[A-Za-z0-9]+\"" actions "${CMAKE_MATCH_1}")
set(list "")
foreach(a ${actions})
  string(REPLACE "\"" "" a "${a}")
  string(APPEND list "\t${a}\n")
endforeach()
string(REGEX REPLACE "\n$" "" list "${list}")

file(READ ${SOURCE} page)
string(REPLACE "@VERSION@" "${VERSION}" page "${page}")
string(REPLACE "@PERMISSIONS@" "```\n${list}\n```" page "${page}")
file(WRITE ${OUTPUT}.scd "${page}")

# The page's date is the source's, so that the same sources give the same page.
file(TIMESTAMP ${SOURCE} epoch "%s" UTC)
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUTPUT}.scd OUTPUT_FILE ${OUTPUT}
                ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "man.cmake: scdoc failed on ${SOURCE}: ${err}")
endif()
