# The installed tree and the release packages made from it.
#
# Windows (HalvexDll-<version>-win32.zip, -win64.zip):
#   bin/      HalvexDll.dll and the tools, which find the DLL beside them
#   lib/      HalvexDll.lib (hosts of the platform's compiler), libHalvexDll.dll.a (MinGW),
#             cmake/HalvexDll/ (find_package for MinGW projects)
#   include/  HalvexDll.h
#   README.md, LICENSE, CHANGELOG.md, BUILDINFO, docs/, examples/
# Linux (HalvexDll-<version>-linux-<cpu>.tar.gz):
#   lib/      libHalvexDll.so.1 (and its links), cmake/HalvexDll/ (find_package), pkgconfig/HalvexDll.pc
#   bin/      the tools, which find the library in ../lib
#   include/  HalvexDll.h
#   share/doc/HalvexDll/  README.md, LICENSE, CHANGELOG.md, BUILDINFO, docs/, examples/
include(GNUInstallDirs)

target_include_directories(HalvexDll INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS HalvexDll EXPORT HalvexDllTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/HalvexDll.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

foreach(tool pkgpath HalvexView logmon pkglist)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(NOT WIN32)
      file(RELATIVE_PATH to_lib ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
           ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
    endif()
  endif()
endforeach()

# The CMake package: on Windows it serves MinGW projects (the import library
# it names is libHalvexDll.dll.a). It accepts a request for any 1.x, never 2.
set(HALVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/HalvexDll)
install(EXPORT HalvexDllTargets NAMESPACE HalvexDll:: DESTINATION ${HALVEX_CMAKE_DIR})
include(CMakePackageConfigHelpers)
configure_file(${CMAKE_CURRENT_LIST_DIR}/HalvexDllConfig.cmake.in ${PROJECT_BINARY_DIR}/HalvexDllConfig.cmake COPYONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/HalvexDllConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/HalvexDllConfig.cmake ${PROJECT_BINARY_DIR}/HalvexDllConfigVersion.cmake
        DESTINATION ${HALVEX_CMAKE_DIR})

if(WIN32)
  if(HALVEX_IMPORT_LIB_MSVC)
    install(FILES ${HALVEX_IMPORT_LIB_MSVC} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  set(HALVEX_DOC_DIR .)
else()
  set(HALVEX_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
  file(RELATIVE_PATH HALVEX_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
       ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" HALVEX_PC_TO_PREFIX "${HALVEX_PC_TO_PREFIX}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/HalvexDll.pc.in ${PROJECT_BINARY_DIR}/HalvexDll.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/HalvexDll.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
              ${PROJECT_BINARY_DIR}/BUILDINFO DESTINATION ${HALVEX_DOC_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${HALVEX_DOC_DIR}/docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${HALVEX_DOC_DIR}/examples)

# cpack in a build directory makes that platform's package.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Answers where an application package lies")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(HALVEX_PACKAGE_SYSTEM win64)
  else()
    set(HALVEX_PACKAGE_SYSTEM win32)
  endif()
else()
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER "linux-${CMAKE_SYSTEM_PROCESSOR}" HALVEX_PACKAGE_SYSTEM)
endif()
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${HALVEX_PACKAGE_SYSTEM})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
