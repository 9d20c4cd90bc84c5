# The run time inside the Windows DLL. A host sees changed lists only by
# unloading the library and loading it again, so whatever the run time inside
# the DLL takes at a load must come back at the unload. Its replacements lie
# in src/platform/win32/dllruntime/, linked into the DLL alone; DllRuntime.h
# there lists what each one assumes of the toolchain, and the checks below
# stop the configure when one of those assumptions no longer holds.
set(dll_runtime_src ${PROJECT_SOURCE_DIR}/src/platform/win32/dllruntime)
set(dll_runtime_probe ${CMAKE_BINARY_DIR}/dllruntime-probe)
file(MAKE_DIRECTORY ${dll_runtime_probe})

# The toolchain's default libraries (POSIX thread model) reach the system
# through their threads library, which gives the loading thread a record of
# its own (two handles and a slot) and allocates for its locks, and keeps it
# all when the module goes. The 32-bit DLL links the same compiler's
# Win32-thread-model libraries instead: their locks and once-flags are the
# system's own (assumption 6). The programs and tests keep the default, as
# std::thread needs it; the library's objects use no std::thread, std::mutex
# or condition variable (they would call the threads library, which is not on
# this link, and the link fails). The 64-bit DLL keeps the default.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name OUTPUT_VARIABLE libgcc
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
get_filename_component(dll_runtime_dir "${libgcc}" DIRECTORY)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  string(REGEX REPLACE "-posix$" "-win32" win32_runtime_dir "${dll_runtime_dir}")
  if(NOT rc EQUAL 0 OR NOT EXISTS "${win32_runtime_dir}/libstdc++.a")
    message(FATAL_ERROR "the 32-bit DLL links the Win32-thread-model run time, not found beside ${dll_runtime_dir} "
                        "(scripts/setup.sh installs g++-mingw-w64-i686-win32)")
  endif()
  set(dll_runtime_dir ${win32_runtime_dir})
  # -no-pthread: the driver adds no threads library.
  target_link_options(HalvexDll PRIVATE -no-pthread -L${win32_runtime_dir})
endif()
set(dll_libstdcxx ${dll_runtime_dir}/libstdc++.a)
if(NOT EXISTS ${dll_libstdcxx})
  message(FATAL_ERROR "no libstdc++.a beside ${libgcc}: the DLL's run time cannot be checked")
endif()

# Assumption 1: the run time's per-thread exception record, an emulated-TLS
# object of eh_globals.o, is as large as the two words ExceptionRecords.cpp
# keeps in front of its own links. Its size is the first word of the object's
# emulated-TLS control block (__emutls_v.*).
execute_process(COMMAND ${CMAKE_AR} x ${dll_libstdcxx} eh_globals.o WORKING_DIRECTORY ${dll_runtime_probe}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${dll_libstdcxx} holds no eh_globals.o (${err}): the run time's exception record has moved; "
                      "see src/platform/win32/dllruntime/DllRuntime.h")
endif()
execute_process(COMMAND ${CMAKE_OBJDUMP} -h eh_globals.o WORKING_DIRECTORY ${dll_runtime_probe}
                OUTPUT_VARIABLE sections)
string(REGEX MATCHALL "[^ \t\n]*__emutls_v\\.[^ \t\n]*" control_sections "${sections}")
list(LENGTH control_sections n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "eh_globals.o of ${dll_libstdcxx} keeps its record in ${n} emulated-TLS objects, not one: "
                      "the run time's exception record has changed; see src/platform/win32/dllruntime/DllRuntime.h")
endif()
execute_process(COMMAND ${CMAKE_OBJDUMP} -s -j ${control_sections} eh_globals.o WORKING_DIRECTORY ${dll_runtime_probe}
                OUTPUT_VARIABLE dump)
if(NOT dump MATCHES "\n 0000 ([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])")
  message(FATAL_ERROR "cannot read the size of the run time's exception record out of ${dll_libstdcxx}")
endif()
# The first word, little-endian.
math(EXPR HALVEX_RUNTIME_EH_GLOBALS_SIZE
     "0x${CMAKE_MATCH_4}${CMAKE_MATCH_3}${CMAKE_MATCH_2}${CMAKE_MATCH_1}" OUTPUT_FORMAT DECIMAL)
message(STATUS "the DLL's run time: exception record of ${HALVEX_RUNTIME_EH_GLOBALS_SIZE} bytes (${dll_libstdcxx})")

add_library(halvex_dll_runtime OBJECT ${dll_runtime_src}/ExceptionRecords.cpp ${dll_runtime_src}/StaticGuards.cpp)
target_include_directories(halvex_dll_runtime PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(halvex_dll_runtime PRIVATE HALVEX_RUNTIME_EH_GLOBALS_SIZE=${HALVEX_RUNTIME_EH_GLOBALS_SIZE})
target_link_libraries(halvex_dll_runtime PRIVATE halvex_dll_code)
target_sources(HalvexDll PRIVATE $<TARGET_OBJECTS:halvex_dll_runtime>)

# The unwinder's lock, left by the registration of the module's exception
# frames, closed at unload. Only the 32-bit DLL: the 64-bit one unwinds
# through the system's tables and registers no frames.
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  return()
endif()
# Assumption 7: --wrap of a symbol nobody references links without a word,
# and the unload would quietly leak a semaphore again. The objects that must
# reference what is wrapped: crtbegin.o registers the frames, the unwinder
# (unwind-dw2-fde.o in libgcc_eh.a) creates the semaphore.
execute_process(COMMAND ${CMAKE_NM} ${dll_runtime_dir}/crtbegin.o OUTPUT_VARIABLE crtbegin_symbols)
execute_process(COMMAND ${CMAKE_NM} -A ${dll_runtime_dir}/libgcc_eh.a OUTPUT_VARIABLE unwinder_symbols)
foreach(check IN ITEMS "crtbegin_symbols|U|___register_frame_info" "crtbegin_symbols|U|___deregister_frame_info"
                       "unwinder_symbols|U|__imp__CreateSemaphoreW@16"
                       "unwinder_symbols|T|___register_frame_info" "unwinder_symbols|T|___deregister_frame_info")
  string(REPLACE "|" ";" check "${check}")
  list(GET check 0 var)
  list(GET check 1 kind)
  list(GET check 2 symbol)
  # A weak reference shows as w.
  if(kind STREQUAL "U")
    set(kinds "[Uw]")
  else()
    set(kinds "T")
  endif()
  string(REGEX REPLACE "([.$])" "\\\\\\1" symbol_re "${symbol}")
  if(NOT ${var} MATCHES "unwind-dw2-fde.o:[^\n]* ${kinds} ${symbol_re}\n" AND
     NOT (var STREQUAL "crtbegin_symbols" AND ${var} MATCHES " ${kinds} ${symbol_re}\n"))
    message(FATAL_ERROR "the 32-bit run time no longer matches the DLL's wrapping: ${symbol} is not "
                        "${kind} in ${var}; see src/platform/win32/dllruntime/DllRuntime.h (7)")
  endif()
endforeach()
target_sources(HalvexDll PRIVATE ${dll_runtime_src}/ModuleFrames.cpp)
target_include_directories(HalvexDll PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(HalvexDll PRIVATE halvex_dll_code)
target_link_options(HalvexDll PRIVATE -Wl,--wrap=__register_frame_info -Wl,--wrap=__deregister_frame_info
                    -Wl,--wrap=_imp__CreateSemaphoreW@16)
