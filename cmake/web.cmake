# The browser build: the rewrite compiled to WebAssembly with Emscripten,
# and the page around it, made one self-contained file that works opened
# from disk and from any static host. The site is that file, as index.html.
set(ZARVIK_SITE "${PROJECT_BINARY_DIR}/site")

# The zip library comes from npm as web/package-lock.json pins it, installed
# beforehand: the build itself downloads nothing.
set(zarvik_web_modules "${PROJECT_SOURCE_DIR}/web/node_modules")
set(zarvik_zip_script "${zarvik_web_modules}/fflate/umd/index.js")
if(NOT EXISTS "${zarvik_zip_script}")
  message(FATAL_ERROR "The page's zip library is missing: run npm ci --prefix web")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

add_executable(zarvik_web src/web/binding.cpp)
target_link_libraries(zarvik_web PRIVATE zarvik_varfile)
set_target_properties(zarvik_web PROPERTIES OUTPUT_NAME zarvik-module SUFFIX .js)
target_link_options(
  zarvik_web PRIVATE
  -sMODULARIZE=1
  -sEXPORT_NAME=createZarvik
  -sENVIRONMENT=web
  -sFILESYSTEM=0
  -sALLOW_MEMORY_GROWTH=1
  -sEXPORTED_FUNCTIONS=_malloc,_free,_zarvik_rewrite_header,_zarvik_read_fields,_zarvik_header_size,_zarvik_folder_width,_zarvik_description_width
  -sEXPORTED_RUNTIME_METHODS=HEAPU8)

set(zarvik_icon "${PROJECT_BINARY_DIR}/zarvik.ico")
add_custom_command(
  OUTPUT "${zarvik_icon}"
  COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/windows/make_icon.py" "${PROJECT_SOURCE_DIR}/windows/icon.txt"
          "${zarvik_icon}"
  DEPENDS "${PROJECT_SOURCE_DIR}/windows/make_icon.py" "${PROJECT_SOURCE_DIR}/windows/icon.txt")

set(zarvik_page "${ZARVIK_SITE}/zarvik.html")
add_custom_command(
  OUTPUT "${zarvik_page}" "${ZARVIK_SITE}/index.html"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${ZARVIK_SITE}"
  COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/cmake/inline_page.py" "${PROJECT_SOURCE_DIR}/web/index.html"
          "${PROJECT_SOURCE_DIR}/web/style.css" "$<TARGET_FILE:zarvik_web>"
          "$<TARGET_FILE_DIR:zarvik_web>/zarvik-module.wasm" "${PROJECT_SOURCE_DIR}/web/package-lock.json"
          "${zarvik_web_modules}" "${PROJECT_SOURCE_DIR}/web/app.js"
          "${zarvik_icon}" "${zarvik_page}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${zarvik_page}" "${ZARVIK_SITE}/index.html"
  DEPENDS zarvik_web "${PROJECT_SOURCE_DIR}/cmake/inline_page.py" "${PROJECT_SOURCE_DIR}/web/index.html"
          "${PROJECT_SOURCE_DIR}/web/style.css" "${PROJECT_SOURCE_DIR}/web/app.js" "${zarvik_icon}"
          "${PROJECT_SOURCE_DIR}/web/package-lock.json" "${zarvik_zip_script}"
  COMMENT "Making the page one self-contained file")
add_custom_target(zarvik_page ALL DEPENDS "${zarvik_page}" "${ZARVIK_SITE}/index.html")

include(CTest)
if(BUILD_TESTING)
  add_subdirectory(tests/web)
endif()
