# How fast the executable starts. A run on a small file spends most of its
# time before main() and in the page faults of the code it runs once, so
# what counts is how many pages start-up touches and how many relocations
# it applies: the start-up code laid out in the order it runs, relative
# relocations packed, and, for a dynamic build, fewer libraries to load and
# bind. Included after the zarvik target is made and its linkage chosen
# (ZARVIK_LINKAGE: static-pie or dynamic); every flag is used only where
# the toolchain takes it, so any linker still builds the tool, only slower.

if(WIN32 OR APPLE OR EMSCRIPTEN)
  return()
endif()

# lld can place each function and object at the place a list gives it: the
# list is what a small run touches, in first-use order (cmake/startup-order.txt,
# made by bench/startup_order.py), so that start-up runs from a few pages at
# the front of the code instead of from pages all over it. GNU ld has no
# such list; there the executable is linked without the order.
option(ZARVIK_STARTUP_ORDER "Link with lld in start-up order, where lld is installed" ON)

# A dynamic executable loads the C++ runtime as a library of its own, as
# every C++ program of a distribution does: one more file to map, and its
# symbols to bind before main() under immediate binding. ON links it into a
# dynamic build instead, for a builder who wants that start-up and keeps
# the copy up to date; a distribution's package keeps it shared, so that a
# fix to the library reaches the program without a rebuild.
option(ZARVIK_LINK_CXX_RUNTIME "In a dynamic build, link the C++ runtime into the executable" OFF)

# None of it for a debug build, which is for debuggers, not for speed.
set(zarvik_fast "$<NOT:$<CONFIG:Debug>>")

function(zarvik_startup_link_option flag)
  string(MAKE_C_IDENTIFIER "ZARVIK_LD${flag}" supported)
  check_linker_flag(CXX "${flag}" ${supported})
  if(${supported})
    target_link_options(zarvik PRIVATE "$<${zarvik_fast}:${flag}>")
  endif()
endfunction()

set(zarvik_startup_order "${PROJECT_SOURCE_DIR}/cmake/startup-order.txt")
set(zarvik_lld OFF)
if(ZARVIK_STARTUP_ORDER)
  check_linker_flag(CXX -fuse-ld=lld ZARVIK_LD_LLD)
  if(ZARVIK_LD_LLD)
    set(zarvik_lld ON)
    target_link_options(
      zarvik PRIVATE
      "$<${zarvik_fast}:-fuse-ld=lld;LINKER:--symbol-ordering-file=${zarvik_startup_order};LINKER:--no-warn-symbol-ordering>")
    set_property(TARGET zarvik APPEND PROPERTY LINK_DEPENDS "${zarvik_startup_order}")
    # The order places sections, so every function and object needs one of
    # its own; the C and C++ runtimes' archives are built so already.
    foreach(target IN ITEMS zarvik zarvik_cli zarvik_varfile)
      target_compile_options(${target} PRIVATE "$<${zarvik_fast}:-ffunction-sections;-fdata-sections>")
    endforeach()
  else()
    message(STATUS "No lld: zarvik is linked without its start-up order")
  endif()
endif()

# Relative relocations packed into a bitmap (RELR): a position-independent
# executable's start-up then reads a few hundred bytes instead of an entry of
# 24 bytes for each pointer. GNU ld (2.38 and later) and newer lld spell it
# -z pack-relative-relocs and mark the executable as needing a C library
# that understands it; lld before 15 spells it --pack-dyn-relocs=relr and
# marks nothing, which only a static executable, relocating itself, can use.
set(zarvik_required_flags "${CMAKE_REQUIRED_FLAGS}")
if(zarvik_lld)
  # lld only warns about a -z value that it does not know.
  string(APPEND CMAKE_REQUIRED_FLAGS " -fuse-ld=lld -Wl,--fatal-warnings")
endif()
check_linker_flag(CXX -Wl,-z,pack-relative-relocs ZARVIK_LD_PACK_RELATIVE_RELOCS_${zarvik_lld})
if(ZARVIK_LD_PACK_RELATIVE_RELOCS_${zarvik_lld})
  target_link_options(zarvik PRIVATE "$<${zarvik_fast}:-Wl,-z,pack-relative-relocs>")
elseif(zarvik_lld AND ZARVIK_LINKAGE STREQUAL "static-pie")
  check_linker_flag(CXX -Wl,--pack-dyn-relocs=relr ZARVIK_LD_PACK_DYN_RELOCS_RELR)
  if(ZARVIK_LD_PACK_DYN_RELOCS_RELR)
    target_link_options(zarvik PRIVATE "$<${zarvik_fast}:-Wl,--pack-dyn-relocs=relr>")
  endif()
endif()
set(CMAKE_REQUIRED_FLAGS "${zarvik_required_flags}")

if(ZARVIK_LINKAGE STREQUAL "dynamic")
  # The loader's own work: libraries that the executable names but never
  # calls are left out, and their symbol tables are built for fast lookup.
  zarvik_startup_link_option(-Wl,--as-needed)
  zarvik_startup_link_option(-Wl,-O1)
  # Only for a build that is hardened as a package is: the sanitizer and
  # fuzz builds bring runtimes of their own that expect the shared one.
  if(ZARVIK_LINK_CXX_RUNTIME AND NOT "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize")
    zarvik_startup_link_option(-static-libstdc++)
    zarvik_startup_link_option(-static-libgcc)
  endif()
endif()
