# How the executable is linked: static where the system allows it and where
# the build's own flags still give a program that runs, else dynamic.
#
# A static executable starts without the dynamic loader, its relocations and
# the loading of shared libraries, which cost more than rewriting a small
# file; on Windows it also makes zarvik.exe a single file that needs nothing
# but the system. Apple's system allows no static executable. A distribution
# package is linked dynamically, as its policy asks (ZARVIK_STATIC_RUNTIME=OFF).
#
# Sets ZARVIK_LINKAGE to static-pie, static or dynamic, for the tests.

function(zarvik_choose_linkage)
  set(ZARVIK_LINKAGE dynamic)
  if(NOT ZARVIK_STATIC_RUNTIME OR APPLE)
    message(STATUS "zarvik is linked dynamically")
    return(PROPAGATE ZARVIK_LINKAGE)
  endif()
  if(WIN32)
    target_link_options(zarvik PRIVATE -static $<$<CONFIG:Release>:-s>)
    return(PROPAGATE ZARVIK_LINKAGE)
  endif()

  include(CheckLinkerFlag)
  # Position-independent too where hardening asks for it and the C library can
  # start so; else plain static.
  if(ZARVIK_HARDEN)
    set(zarvik_static_flag -static-pie)
    set(zarvik_static_compile_flag -fPIE)
    set(zarvik_static_kind static-pie)
  else()
    set(zarvik_static_flag -static)
    set(zarvik_static_compile_flag "")
    set(zarvik_static_kind static)
  endif()
  string(MAKE_C_IDENTIFIER "ZARVIK_LD${zarvik_static_flag}" zarvik_static_supported)
  check_linker_flag(CXX ${zarvik_static_flag} ${zarvik_static_supported})

  # Flags that the linker takes can still give a static program that cannot
  # run: a sanitizer's runtime, for one, crashes before main when linked
  # statically. So a small program that uses the streams, built with this
  # build's own flags, must run before the tool is linked so. The answer is
  # kept per set of flags, so that a change of flags asks again.
  if(${zarvik_static_supported})
    if(CMAKE_BUILD_TYPE)
      string(TOUPPER "${CMAKE_BUILD_TYPE}" zarvik_config)
      set(CMAKE_TRY_COMPILE_CONFIGURATION "${CMAKE_BUILD_TYPE}")
    endif()
    set(zarvik_flags ${zarvik_static_compile_flag} ${zarvik_static_flag} ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${zarvik_config}}
                     ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${zarvik_config}})
    string(MD5 zarvik_flags_hash "${zarvik_flags}")
    set(zarvik_result "ZARVIK_STATIC_RUNS_${zarvik_flags_hash}")
    if(NOT DEFINED ${zarvik_result} AND NOT CMAKE_CROSSCOMPILING)
      try_run(zarvik_run zarvik_compiled "${PROJECT_BINARY_DIR}/static-runtime-check"
              "${CMAKE_CURRENT_LIST_DIR}/static-runtime-check.cpp"
              COMPILE_DEFINITIONS ${zarvik_static_compile_flag}
              LINK_OPTIONS ${zarvik_static_flag}
              RUN_OUTPUT_VARIABLE zarvik_run_output)
      if(zarvik_compiled AND zarvik_run EQUAL 0 AND zarvik_run_output STREQUAL "static\n")
        set(${zarvik_result} ON CACHE INTERNAL "A static program runs with these flags")
      else()
        set(${zarvik_result} OFF CACHE INTERNAL "A static program runs with these flags")
      endif()
    elseif(CMAKE_CROSSCOMPILING)
      set(${zarvik_result} ON)
    endif()
    if(${zarvik_result})
      if(zarvik_static_kind STREQUAL static-pie)
        # CMake's own -pie would follow -static-pie on the link line and
        # make the executable dynamic again: its code is made
        # position-independent here instead, and its link left to -static-pie.
        set_property(TARGET zarvik PROPERTY POSITION_INDEPENDENT_CODE)
        target_compile_options(zarvik PRIVATE ${zarvik_static_compile_flag})
      endif()
      target_link_options(zarvik PRIVATE ${zarvik_static_flag})
      set(ZARVIK_LINKAGE ${zarvik_static_kind})
      message(STATUS "zarvik is linked ${zarvik_static_kind}")
    else()
      message(STATUS "zarvik is linked dynamically: a small program built ${zarvik_static_flag} with this build's flags "
                     "does not run (a sanitizer's runtime, for one, cannot start so)")
    endif()
    return(PROPAGATE ZARVIK_LINKAGE)
  endif()

  # No static C library: at least the C++ runtime is linked in.
  check_linker_flag(CXX -static-libstdc++ ZARVIK_LD_STATIC_LIBSTDCXX)
  if(ZARVIK_LD_STATIC_LIBSTDCXX)
    target_link_options(zarvik PRIVATE -static-libstdc++ -static-libgcc)
    message(STATUS "zarvik is linked dynamically, its C++ runtime statically: the linker takes no ${zarvik_static_flag}")
  else()
    message(STATUS "zarvik is linked dynamically: the linker takes no ${zarvik_static_flag}")
  endif()
  return(PROPAGATE ZARVIK_LINKAGE)
endfunction()
zarvik_choose_linkage()
