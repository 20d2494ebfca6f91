# CTest fixture: builds the Debian package into a clean folder.
#   cmake -DCPACK=... -DCONFIG=.../CPackConfig.cmake -DOUT=... -P build_package.cmake
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CPACK} -G DEB -B ${OUT} --config ${CONFIG} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${result}")
endif()
