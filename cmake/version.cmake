# The version that a build names, so that a bug report can say which source
# it came from: the project's version where CHANGELOG.md's newest section is
# that release, else the project's version with "+git" and the commit, as
# the tree then holds changes made after it. A source release has no
# history: packaging/source-tarball.sh writes the version it was made at
# into its file VERSION, which is read instead. Without history or that
# file, "+git" alone says that the commit is unknown. Nothing here depends
# on the time or the machine, so that every build of one commit is the same.
#
# Included by the project, it sets ZARVIK_VERSION. Run as a script
# (cmake -D ZARVIK_ROOT=DIR -P cmake/version.cmake), it prints it, for the
# packaging scripts.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

function(zarvik_describe_version root base out)
  if(EXISTS "${root}/VERSION")
    file(STRINGS "${root}/VERSION" recorded LIMIT_COUNT 1)
    # A source release whose project version was changed since keeps no
    # claim to the recorded one.
    string(FIND "${recorded}+" "${base}+" at)
    if(at EQUAL 0)
      set(${out} "${recorded}" PARENT_SCOPE)
      return()
    endif()
  endif()
  file(STRINGS "${root}/CHANGELOG.md" sections REGEX "^## ")
  list(GET sections 0 newest)
  string(REPLACE "." "\\." pattern "${base}")
  if(newest MATCHES "^## ${pattern}( |$)")
    set(${out} "${base}" PARENT_SCOPE)
    return()
  endif()
  set(version "${base}+git")
  find_program(ZARVIK_GIT git)
  if(ZARVIK_GIT AND EXISTS "${root}/.git")
    execute_process(COMMAND "${ZARVIK_GIT}" -C "${root}" rev-parse --short=12 HEAD OUTPUT_VARIABLE commit
                    RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT failed AND commit MATCHES "^[0-9a-f]+$")
      string(APPEND version ".${commit}")
    endif()
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS "${ZARVIK_ROOT}/CMakeLists.txt" declared REGEX "^  VERSION [0-9.]+$" LIMIT_COUNT 1)
  string(REGEX REPLACE "^  VERSION " "" base "${declared}")
  if(NOT base)
    message(FATAL_ERROR "no project version in ${ZARVIK_ROOT}/CMakeLists.txt")
  endif()
  zarvik_describe_version("${ZARVIK_ROOT}" "${base}" version)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${version}")
  return()
endif()

zarvik_describe_version("${PROJECT_SOURCE_DIR}" "${PROJECT_VERSION}" ZARVIK_VERSION)
message(STATUS "zarvik ${ZARVIK_VERSION}")
# Configured again when a commit, a checkout or the changelog could change it.
set(zarvik_version_inputs "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
if(EXISTS "${PROJECT_SOURCE_DIR}/VERSION")
  list(APPEND zarvik_version_inputs "${PROJECT_SOURCE_DIR}/VERSION")
endif()
if(ZARVIK_GIT AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  foreach(name HEAD logs/HEAD)
    execute_process(COMMAND "${ZARVIK_GIT}" -C "${PROJECT_SOURCE_DIR}" rev-parse --path-format=absolute --git-path "${name}"
                    OUTPUT_VARIABLE path RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT failed AND EXISTS "${path}")
      list(APPEND zarvik_version_inputs "${path}")
    endif()
  endforeach()
endif()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zarvik_version_inputs})
