# The scanner as ctest runs it must find a key planted where a host run's
# output would be. The key is put together here, so that this script, which
# ctest logs, never spells it out.
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR}/Planted.Test)
set(key "vt_live_demo")
string(APPEND key "_Zq7wK3xv")
file(WRITE ${DIR}/Planted.Test/001-apply.err "2026-01-01T00:00:00Z [DEBUG] Authorization: Bearer ${key}\n")
execute_process(COMMAND ${SCAN} --artifacts ${DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
string(FIND "${out}" "${key}" shown)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "the scan missed a planted key (exit ${rc})")
endif()
if(NOT shown EQUAL -1)
  message(FATAL_ERROR "the scan's report repeats the key")
endif()
file(REMOVE_RECURSE ${DIR})
