# One version for everything, the project's own (project(... VERSION ...)):
# the tools print it for --version, and on Windows the DLL and every program
# carry it in a version resource, where Explorer and installers read it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/HalvexVersion.h.in ${PROJECT_BINARY_DIR}/generated/HalvexVersion.h @ONLY)
add_library(halvex_version INTERFACE)
target_include_directories(halvex_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# The commit the sources come from: given (-DHALVEX_COMMIT=..., as the release
# script does for its exported tree), else asked of git at configure time.
# It reaches the version resources' comments and BUILDINFO only, so a new
# commit rebuilds nothing until the next configure.
if(NOT HALVEX_COMMIT)
  set(HALVEX_COMMIT unknown)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND commit)
      set(HALVEX_COMMIT ${commit})
    endif()
  endif()
endif()

# BUILDINFO, carried by every package: what was built, from which commit, with
# which compiler. Nothing in it depends on when or where it was built; the
# commit's own time comes from SOURCE_DATE_EPOCH where the release sets it.
set(HALVEX_BUILD_SYSTEM ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
set(HALVEX_COMMIT_TIME unknown)
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch AND GIT_FOUND AND NOT HALVEX_COMMIT STREQUAL "unknown")
  execute_process(COMMAND ${GIT_EXECUTABLE} show -s --format=%ct ${HALVEX_COMMIT} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(epoch MATCHES "^[0-9]+$")
  # string(TIMESTAMP) tells the time of SOURCE_DATE_EPOCH where it is set.
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  string(TIMESTAMP HALVEX_COMMIT_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/BUILDINFO CONTENT "name: ${PROJECT_NAME}
version: ${PROJECT_VERSION}
commit: ${HALVEX_COMMIT}
commit time: ${HALVEX_COMMIT_TIME}
system: ${HALVEX_BUILD_SYSTEM}
compiler: ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}
build type: ${CMAKE_BUILD_TYPE}
")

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
