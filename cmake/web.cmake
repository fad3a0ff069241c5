# The browser build: the rewrite compiled to WebAssembly with Emscripten,
# and the page beside it, in one folder that any static host serves as it is.
set(ZARVIK_SITE "${PROJECT_BINARY_DIR}/site")

add_executable(zarvik_web src/web/binding.cpp)
target_link_libraries(zarvik_web PRIVATE zarvik_varfile)
set_target_properties(zarvik_web PROPERTIES OUTPUT_NAME zarvik SUFFIX .mjs RUNTIME_OUTPUT_DIRECTORY "${ZARVIK_SITE}")
target_link_options(
  zarvik_web PRIVATE
  -sMODULARIZE=1
  -sEXPORT_ES6=1
  -sEXPORT_NAME=createZarvik
  -sENVIRONMENT=web
  -sFILESYSTEM=0
  -sALLOW_MEMORY_GROWTH=1
  -sEXPORTED_FUNCTIONS=_malloc,_free,_zarvik_rewrite,_zarvik_read_fields,_zarvik_folder_width,_zarvik_description_width
  -sEXPORTED_RUNTIME_METHODS=HEAPU8)

set(zarvik_page_files index.html style.css app.js)
set(zarvik_page_outputs "")
foreach(file IN LISTS zarvik_page_files)
  add_custom_command(
    OUTPUT "${ZARVIK_SITE}/${file}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/web/${file}" "${ZARVIK_SITE}/${file}"
    DEPENDS "${PROJECT_SOURCE_DIR}/web/${file}")
  list(APPEND zarvik_page_outputs "${ZARVIK_SITE}/${file}")
endforeach()
add_custom_target(zarvik_page ALL DEPENDS ${zarvik_page_outputs})

include(CTest)
if(BUILD_TESTING)
  add_subdirectory(tests/web)
endif()
