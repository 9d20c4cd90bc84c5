# The run time the Windows DLL links. A host sees changed lists only by
# unloading the library and loading it again, so whatever the run time inside
# the DLL takes at a load must come back at the unload.
#
# The toolchain's default libraries (POSIX thread model) reach the system
# through their threads library, which gives the loading thread a record of
# its own (two handles and a slot) and allocates for its locks, and keeps it
# all when the module goes. The 32-bit DLL links the same compiler's
# Win32-thread-model libraries instead: their locks and once-flags are the
# system's own. The programs and tests keep the default, as std::thread needs
# it; the library's objects use no std::thread, std::mutex or condition
# variable (they would call the threads library, which is not on this link,
# and the link fails).
#
# Only the 32-bit DLL: the 64-bit one unwinds through the system's tables and
# registers no frames.
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  return()
endif()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name OUTPUT_VARIABLE libgcc
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
get_filename_component(runtime_dir "${libgcc}" DIRECTORY)
string(REGEX REPLACE "-posix$" "-win32" win32_runtime_dir "${runtime_dir}")
if(NOT rc EQUAL 0 OR NOT EXISTS "${win32_runtime_dir}/libstdc++.a")
  message(FATAL_ERROR "the 32-bit DLL links the Win32-thread-model run time, not found beside ${runtime_dir} "
                      "(scripts/setup.sh installs g++-mingw-w64-i686-win32)")
endif()
# -no-pthread: the driver adds no threads library.
target_link_options(HalvexDll PRIVATE -no-pthread -L${win32_runtime_dir})

# The unwinder's lock, left by the registration of the module's exception
# frames, closed at unload (src/platform/win32/OsModuleFramesWin32.cpp).
target_sources(HalvexDll PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/win32/OsModuleFramesWin32.cpp)
target_include_directories(HalvexDll PRIVATE ${PROJECT_SOURCE_DIR}/src)
# Reached from the loader, which aligns the stack to 4 bytes only.
target_compile_options(HalvexDll PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-mincoming-stack-boundary=2>)
target_link_options(HalvexDll PRIVATE -Wl,--wrap=__register_frame_info -Wl,--wrap=__deregister_frame_info
                    -Wl,--wrap=_imp__CreateSemaphoreW@16)
