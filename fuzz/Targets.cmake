# The fuzz targets, one line each: name, source (in fuzz/), the library it
# runs, and zlib where the target takes its CRCs as an oracle. Read by the
# fuzz build (fuzz/CMakeLists.txt) and by the corpora's replay under ctest
# (fuzz/Replay.cmake).
set(HALVEX_FUZZ_TARGETS
    "decode_package_list|FuzzDecodePackageList|halvex_core|"
    "decode_extension_list|FuzzDecodeExtensionList|halvex_core|"
    "apply_ext_params|FuzzApplyExtParams|halvex_core|"
    "load_pkg_list|FuzzLoadPkgList|halvex_core|zlib"
    "ring_reader|FuzzRingReader|halvex_core|"
    "crc_chk_file|FuzzCRCChkFile|halvex_core|zlib"
    "pkglist_build|FuzzPkgListBuild|pkglist_core|"
    "pkglist_verify|FuzzPkgListVerify|pkglist_core|"
    "temp_names|FuzzTempNames|halvex_core|")

# Adds one executable per target as fuzz_<name> or replay_<name>: its source,
# extra sources, and the libraries it needs. Sets HALVEX_FUZZ_NAMES.
function(halvex_add_fuzz_programs prefix)
  find_package(ZLIB REQUIRED)
  if(NOT TARGET pkglist_core)
    include(${PROJECT_SOURCE_DIR}/tools/pkglist/PkgListCore.cmake)
  endif()
  set(names)
  foreach(entry IN LISTS HALVEX_FUZZ_TARGETS)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 source)
    list(GET entry 2 library)
    list(GET entry 3 oracle)
    add_executable(${prefix}_${name} ${PROJECT_SOURCE_DIR}/fuzz/${source}.cpp ${ARGN})
    target_link_libraries(${prefix}_${name} PRIVATE ${library})
    if(oracle STREQUAL "zlib")
      target_link_libraries(${prefix}_${name} PRIVATE ZLIB::ZLIB)
    endif()
    list(APPEND names ${name})
  endforeach()
  set(HALVEX_FUZZ_NAMES ${names} PARENT_SCOPE)
endfunction()
