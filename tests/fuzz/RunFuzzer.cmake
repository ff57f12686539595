# cmake -DFUZZER=prog -DSEEDS=dir -DWORK=dir "-DOPTIONS=-runs=n;-max_len=n;..." -P RunFuzzer.cmake
# Runs a libFuzzer program from its seeds. New inputs go to a fresh folder under WORK, so the
# committed seeds are never written to; a failing input is kept in WORK/failures.
file(REMOVE_RECURSE ${WORK}/corpus)
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/failures)
execute_process(COMMAND ${FUZZER} ${OPTIONS} -artifact_prefix=${WORK}/failures/
    -print_final_stats=1 ${WORK}/corpus ${SEEDS} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${rc}); the failing input is in ${WORK}/failures")
endif()
