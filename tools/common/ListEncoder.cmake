# Test and tool support: the list encoder (the library itself has none).
add_library(halvex_encoder STATIC ${CMAKE_CURRENT_LIST_DIR}/ListEncoder.cpp)
target_include_directories(halvex_encoder PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(halvex_encoder PUBLIC halvex_core)
