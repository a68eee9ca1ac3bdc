# Regenerates the manifest into the build tree and fails, with the diff and
# the refresh command, when the copy the Python host uses differs.
#   cmake -DTOOL=... -DCOMMITTED=... -DOUT=... -P check.cmake
execute_process(COMMAND ${TOOL} ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ffi_manifest failed (${rc})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${COMMITTED} ${OUT} RESULT_VARIABLE differs)
if(differs)
  execute_process(COMMAND diff -u ${COMMITTED} ${OUT})
  message(FATAL_ERROR "${COMMITTED} is not the library's interface; refresh it with "
                      "`cmake --build <build> --target ffi_manifest_update` and commit it with the change")
endif()
