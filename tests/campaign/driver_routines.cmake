# Writes the names (mangled) of the routines the driver library defines, one
# a line: the campaign tells the driver's own calls of a kernel service from
# the platform's and the harness's by the routine they come from.
#   cmake -DNM=nm -DLIBRARY=libdriver.a -DOUTPUT=driver_routines.txt -P driver_routines.cmake
execute_process(COMMAND ${NM} --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) [TtWw] ")
    string(APPEND names "${CMAKE_MATCH_1}\n")
  endif()
endforeach()
file(WRITE ${OUTPUT}.tmp "${names}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
