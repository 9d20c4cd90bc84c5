# pkglist's list logic without its command line: one record and one list as
# JSON, the build and the verify. The tool links it, and so do the fuzz
# targets, whose build has the tools off (hence the encoder from here too).
if(NOT TARGET halvex_encoder)
  include(${CMAKE_CURRENT_LIST_DIR}/../common/ListEncoder.cmake)
endif()
find_package(nlohmann_json REQUIRED)
add_library(pkglist_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ListCheck.cpp ${CMAKE_CURRENT_LIST_DIR}/ListDocument.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ListJson.cpp ${CMAKE_CURRENT_LIST_DIR}/ListWalk.cpp)
target_include_directories(pkglist_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pkglist_core PUBLIC halvex_core halvex_encoder nlohmann_json::nlohmann_json)
