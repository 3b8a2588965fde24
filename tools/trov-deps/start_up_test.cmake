# Fails when trov-deps asks the loader for a shared library besides the C library's: each one
# would be mapped, relocated and searched for symbols at every start of the tool. In a sanitizer
# build (-DSANITIZER_RUNTIME=1) the sanitizers' run-time libraries, which that build puts into every
# program, are not the tool's own and are let through; anything else still fails.
#
#   cmake -DTOOL=<trov-deps> -DOBJDUMP=<objdump> [-DSANITIZER_RUNTIME=1] -P start_up_test.cmake
execute_process(COMMAND ${OBJDUMP} -p ${TOOL} OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "NEEDED +[^ \n]+" needed "${dump}")
set(extra "")
set(runtime "")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "NEEDED +" "" library "${entry}")
  if(library MATCHES "^(libc|libm|libdl|libpthread|librt|ld-linux-x86-64)\\.so\\.[0-9]+$")
    continue()
  endif()
  if(SANITIZER_RUNTIME AND library MATCHES "^(libasan|libubsan)\\.so\\.[0-9]+$")
    list(APPEND runtime ${library})
    continue()
  endif()
  list(APPEND extra ${library})
endforeach()
if(extra)
  message(FATAL_ERROR "trov-deps loads at start: ${extra}")
endif()
list(LENGTH needed count)
list(LENGTH runtime sanitizer_count)
math(EXPR count "${count} - ${sanitizer_count}")
message(STATUS "trov-deps loads ${count} libraries at start, all of the C library"
               " (and ${sanitizer_count} of the sanitizers' run-time)")
