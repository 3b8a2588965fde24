# Fails when trov-deps asks the loader for a shared library besides the C library's: each one
# would be mapped, relocated and searched for symbols at every start of the tool.
#
#   cmake -DTOOL=<trov-deps> -DOBJDUMP=<objdump> -P start_up_test.cmake
execute_process(COMMAND ${OBJDUMP} -p ${TOOL} OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "NEEDED +[^ \n]+" needed "${dump}")
set(extra "")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "NEEDED +" "" library "${entry}")
  if(NOT library MATCHES "^(libc|libm|libdl|libpthread|librt|ld-linux-x86-64)\\.so\\.[0-9]+$")
    list(APPEND extra ${library})
  endif()
endforeach()
if(extra)
  message(FATAL_ERROR "trov-deps loads at start: ${extra}")
endif()
list(LENGTH needed count)
message(STATUS "trov-deps loads ${count} libraries at start, all of the C library")
