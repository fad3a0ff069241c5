# Read by cpack for each package it makes: every file in the archives takes
# the time of the last commit (packaging/source-date-epoch.sh), so that a
# package is the same from any clone and any build time.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/../packaging/source-date-epoch.sh"
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(NOT failed)
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
endif()
