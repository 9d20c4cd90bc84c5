# One version for everything, the project's own (project(... VERSION ...)):
# the tools print it for --version, and on Windows the DLL and every program
# carry it in a version resource, where Explorer and installers read it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/HalvexVersion.h.in ${PROJECT_BINARY_DIR}/generated/HalvexVersion.h @ONLY)
add_library(halvex_version INTERFACE)
target_include_directories(halvex_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# A version resource has four numbers; missing ones are 0.
set(HALVEX_VERSION_COMMAS)
foreach(part MAJOR MINOR PATCH TWEAK)
  set(number ${PROJECT_VERSION_${part}})
  if(number STREQUAL "")
    set(number 0)
  endif()
  list(APPEND HALVEX_VERSION_COMMAS ${number})
endforeach()
list(JOIN HALVEX_VERSION_COMMAS "," HALVEX_VERSION_COMMAS)

# halvex_version_resource(target "description"): the target's version
# resource, compiled by windres. Nothing outside Windows.
function(halvex_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(HALVEX_TARGET ${target})
  set(HALVEX_FILE_DESCRIPTION "${description}")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(HALVEX_FILE_TYPE VFT_DLL)
  else()
    set(HALVEX_FILE_TYPE VFT_APP)
  endif()
  get_target_property(HALVEX_INTERNAL_NAME ${target} OUTPUT_NAME)
  if(NOT HALVEX_INTERNAL_NAME)
    set(HALVEX_INTERNAL_NAME ${target})
  endif()
  file(READ ${PROJECT_SOURCE_DIR}/cmake/VersionResource.rc.in template)
  string(CONFIGURE "${template}" content @ONLY)
  # The file name is known only at generation time.
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc CONTENT "${content}")
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc)
endfunction()
