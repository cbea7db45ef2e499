# Shared steps of the libkx check scripts (cmake -P): the arguments a script
# needs, and a command run as a named step that fails the script with its
# output. The command's output is left in run_output.
function(require_arguments script)
  foreach(var ${ARGN})
    if(NOT ${var})
      message(FATAL_ERROR "${script}: ${var} not given")
    endif()
  endforeach()
endfunction()

function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${step} failed (${rc}):\n${out}")
  endif()
  message(STATUS "${step}: ok")
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
