# Import libraries beside the DLL, one for each kind of host, both made from
# the DLL's own module-definition file so they cannot drift from its exports:
#
#   HalvexDll.lib       hosts built with the platform's own compiler: Reset by
#                       its decorated name ?Reset@@YAXXZ, GetPkgFullPath by name
#   libHalvexDll.dll.a  MinGW hosts: g++'s own name for Reset (_Z5Resetv)
#                       imports the decorated export, so they call Reset()
#                       directly instead of resolving ordinal 1
#
# The linker's own import library (CMake asks for it with --out-implib) names
# Reset "_?Reset@@YAXXZ", a symbol no compiler emits; the one made here
# replaces it at the same path.
find_program(HALVEX_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES ${CMAKE_CXX_COMPILER_TARGET}-dlltool dlltool)
endif()

set(HALVEX_DEF_FILE ${PROJECT_SOURCE_DIR}/src/module/HalvexDll.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${HALVEX_DEF_FILE})
file(STRINGS ${HALVEX_DEF_FILE} lines)
set(HALVEX_DEF_MSVC "LIBRARY HalvexDll.dll\nEXPORTS\n")
set(HALVEX_DEF_GNU "LIBRARY HalvexDll.dll\nEXPORTS\n")
foreach(line IN LISTS lines)
  # "external[=internal] @ordinal"
  if(line MATCHES "^[ \t]+([^ \t=]+)(=([^ \t]+))?[ \t]+@([0-9]+)")
    string(APPEND HALVEX_DEF_MSVC "    ${CMAKE_MATCH_1} @${CMAKE_MATCH_4}\n")
    if(CMAKE_MATCH_3)
      string(APPEND HALVEX_DEF_GNU "    ${CMAKE_MATCH_3} == \"${CMAKE_MATCH_1}\"\n")
    else()
      string(APPEND HALVEX_DEF_GNU "    ${CMAKE_MATCH_1}\n")
    endif()
  endif()
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/implib/HalvexDll.lib.def CONTENT "${HALVEX_DEF_MSVC}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/implib/libHalvexDll.dll.a.def CONTENT "${HALVEX_DEF_GNU}")

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(HALVEX_DLLTOOL_MACHINE i386:x86-64)
else()
  set(HALVEX_DLLTOOL_MACHINE i386)
endif()

set(HALVEX_IMPORT_LIB_MSVC)
set(commands)
if(HALVEX_LLVM_DLLTOOL)
  set(HALVEX_IMPORT_LIB_MSVC ${PROJECT_BINARY_DIR}/HalvexDll.lib)
  list(APPEND commands COMMAND ${HALVEX_LLVM_DLLTOOL} -m ${HALVEX_DLLTOOL_MACHINE} -D HalvexDll.dll
       -d ${PROJECT_BINARY_DIR}/implib/HalvexDll.lib.def -l ${HALVEX_IMPORT_LIB_MSVC})
else()
  message(STATUS "import libraries: no llvm-dlltool, no HalvexDll.lib (scripts/setup.sh installs llvm)")
endif()
if(CMAKE_DLLTOOL)
  # A name without a directory: dlltool names its symbols after it.
  list(APPEND commands COMMAND ${CMAKE_DLLTOOL} -D HalvexDll.dll -d ${PROJECT_BINARY_DIR}/implib/libHalvexDll.dll.a.def
       -l $<TARGET_LINKER_FILE_NAME:HalvexDll>)
else()
  message(STATUS "import libraries: no dlltool, libHalvexDll.dll.a is the linker's own")
endif()
if(commands)
  add_custom_command(TARGET HalvexDll POST_BUILD ${commands} BYPRODUCTS ${HALVEX_IMPORT_LIB_MSVC}
                     WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:HalvexDll> VERBATIM)
endif()
