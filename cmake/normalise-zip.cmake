# Run by CPack once it has made the archive: writes each entry again with
# nothing of who built it or where (see normalise-zip.py).
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "${CPACK_ZARVIK_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/normalise-zip.py" "${archive}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not normalise ${archive}")
  endif()
endforeach()
