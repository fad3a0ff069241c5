# zarvik.exe's resources: the one application icon, drawn as text in
# windows/icon.txt and turned into an .ico file at build time; the version
# details, from the project's version and the one a build names
# (cmake/version.cmake); and the manifest.
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ZARVIK_ICON "${PROJECT_BINARY_DIR}/zarvik.ico")
add_custom_command(
  OUTPUT "${ZARVIK_ICON}"
  COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/windows/make_icon.py"
          "${PROJECT_SOURCE_DIR}/windows/icon.txt" "${ZARVIK_ICON}"
  DEPENDS "${PROJECT_SOURCE_DIR}/windows/make_icon.py" "${PROJECT_SOURCE_DIR}/windows/icon.txt"
  COMMENT "Drawing zarvik.ico"
  VERBATIM)

# The licence's own copyright line, so that the two never disagree.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" ZARVIK_COPYRIGHT REGEX "^Copyright ")
set(ZARVIK_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
configure_file("${PROJECT_SOURCE_DIR}/windows/zarvik.exe.manifest" "${PROJECT_BINARY_DIR}/zarvik.exe.manifest" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/windows/zarvik.rc.in" "${PROJECT_BINARY_DIR}/zarvik.rc" @ONLY)
set_source_files_properties("${PROJECT_BINARY_DIR}/zarvik.rc" PROPERTIES OBJECT_DEPENDS
                            "${ZARVIK_ICON};${PROJECT_BINARY_DIR}/zarvik.exe.manifest")
target_sources(zarvik PRIVATE "${PROJECT_BINARY_DIR}/zarvik.rc")

# The release archive: the executable, with a short README of its own and
# the licence as plain ASCII text with CR LF line ends, which every Notepad
# shows properly.
configure_file("${PROJECT_SOURCE_DIR}/windows/README.txt" "${PROJECT_BINARY_DIR}/README.lf.txt" @ONLY)
foreach(text "${PROJECT_BINARY_DIR}/README.lf.txt" "${PROJECT_SOURCE_DIR}/LICENSE")
  get_filename_component(stem "${text}" NAME_WE)
  set(crlf "${PROJECT_BINARY_DIR}/${stem}.txt")
  add_custom_command(
    OUTPUT "${crlf}"
    COMMAND "${CMAKE_COMMAND}" -D "in=${text}" -D "out=${crlf}" -P "${PROJECT_SOURCE_DIR}/cmake/crlf.cmake"
    DEPENDS "${text}" "${PROJECT_SOURCE_DIR}/cmake/crlf.cmake")
  list(APPEND zarvik_release_texts "${crlf}")
endforeach()
add_custom_target(zarvik_release_texts ALL DEPENDS ${zarvik_release_texts})
install(TARGETS zarvik RUNTIME DESTINATION .)
install(FILES ${zarvik_release_texts} DESTINATION .)
