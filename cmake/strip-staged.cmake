# Run by CPack on the staged files before it packs them: strips the
# executable as a distribution's packaging does, its symbols and the
# compiler's .comment and .note sections with them.
file(GLOB_RECURSE executables "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(executable IN LISTS executables)
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note --strip-unneeded "${executable}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip failed on ${executable}")
  endif()
endforeach()
