# Compiles zarvik's one application icon into zarvik.exe. The icon is drawn
# as text in windows/icon.txt and turned into an .ico file at build time.
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ZARVIK_ICON "${PROJECT_BINARY_DIR}/zarvik.ico")
set(ZARVIK_RC "${PROJECT_BINARY_DIR}/zarvik.rc")
add_custom_command(
  OUTPUT "${ZARVIK_ICON}"
  COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/windows/make_icon.py"
          "${PROJECT_SOURCE_DIR}/windows/icon.txt" "${ZARVIK_ICON}"
  DEPENDS "${PROJECT_SOURCE_DIR}/windows/make_icon.py" "${PROJECT_SOURCE_DIR}/windows/icon.txt"
  COMMENT "Drawing zarvik.ico"
  VERBATIM)
file(WRITE "${ZARVIK_RC}" "1 ICON \"zarvik.ico\"\n")
set_source_files_properties("${ZARVIK_RC}" PROPERTIES OBJECT_DEPENDS "${ZARVIK_ICON}")
target_sources(zarvik PRIVATE "${ZARVIK_RC}")
