# Runs the portability check on its fixture and requires exactly one finding: the fixture's
# marked line, named by file and line, with a failing exit status.
# Arguments: -DPYTHON=... -DCHECK=<script> -DFIXTURE=<file>
execute_process(COMMAND ${PYTHON} ${CHECK} ${FIXTURE}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message("${output}${errors}")

file(READ ${FIXTURE} content)
string(FIND "${content}" "expected finding" at)
string(FIND "${content}" "expected finding" last REVERSE)
if(at LESS 0 OR NOT at EQUAL last)
  message(FATAL_ERROR "the fixture needs exactly one line marked \"expected finding\"")
endif()
string(SUBSTRING "${content}" 0 ${at} head)
string(REGEX MATCHALL "\n" breaks "${head}")
list(LENGTH breaks line)
math(EXPR line "${line} + 1")

if(NOT status EQUAL 1)
  message(FATAL_ERROR "exit status ${status}, expected 1")
endif()
string(REGEX MATCHALL "[^\n]*:[0-9]+: [^\n]* outside a Linux guard" findings "${output}")
list(LENGTH findings count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${count} findings, expected exactly 1")
endif()
if(NOT findings STREQUAL "${FIXTURE}:${line}: SOCK_NONBLOCK outside a Linux guard")
  message(FATAL_ERROR "expected the finding at ${FIXTURE}:${line}")
endif()
