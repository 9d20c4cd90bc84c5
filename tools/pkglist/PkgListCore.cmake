# pkglist's list logic without its command line: one record and one list as
# JSON, the build and the verify. The tool links it, and so do the fuzz
# targets, whose build has the tools off (hence the encoder from here too).
if(NOT TARGET halvex_encoder)
  include(${CMAKE_CURRENT_LIST_DIR}/../common/ListEncoder.cmake)
endif()
# nlohmann-json is header-only; a Windows build takes its headers alone, as
# the build machine's include directory would bring its C library's along.
if(NOT TARGET halvex_json)
  add_library(halvex_json INTERFACE)
  if(WIN32)
    find_path(HALVEX_JSON_DIR nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    file(COPY ${HALVEX_JSON_DIR}/nlohmann DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/json)
    target_include_directories(halvex_json SYSTEM INTERFACE ${CMAKE_CURRENT_BINARY_DIR}/json)
  else()
    find_package(nlohmann_json REQUIRED)
    target_link_libraries(halvex_json INTERFACE nlohmann_json::nlohmann_json)
  endif()
endif()
add_library(pkglist_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ListCheck.cpp ${CMAKE_CURRENT_LIST_DIR}/ListDocument.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ListJson.cpp)
target_include_directories(pkglist_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pkglist_core PUBLIC halvex_core halvex_encoder halvex_json)
