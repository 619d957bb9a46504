# The lower folders: each one's target sees only its own headers and those of the targets it
# links (through a folder of links in the build tree), so an include of a folder above it
# fails to build. The other folders see all of src/.
set(KELT_LAYERED_FOLDERS
  base
  vask/v_api vask/v_http vask/v_go vask/v_pkg
  kelt_core/metadata
  kelt_libs/logger kelt_libs/util kelt_libs/settings kelt_libs/assets kelt_libs/apack
  kelt_engines/engines_api kelt_engines/kelt_engine kelt_engines/engines_manager
  kelt_core/auth)

# kelt_include_root(<target> <PUBLIC|INTERFACE>): the include path of this folder's target.
function(kelt_include_root name scope)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel IN_LIST KELT_LAYERED_FOLDERS)
    set(root ${PROJECT_BINARY_DIR}/include/${name})
    get_filename_component(parent ${root}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${rel} SYMBOLIC)
    target_include_directories(${name} ${scope} ${root})
  else()
    target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/src)
  endif()
endfunction()

# kelt_library(<target> SOURCES ... DEPS ...): one library per source folder.
function(kelt_library name)
  cmake_parse_arguments(KL "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${KL_SOURCES})
  kelt_include_root(${name} PUBLIC)
  target_link_libraries(${name} PUBLIC ${KL_DEPS})
endfunction()

# kelt_test(<target> SOURCES ... DEPS ...): one test binary per subsystem folder.
# E2E marks a binary whose tests run the built program from outside: its ctest names start
# with "e2e." and carry the label e2e, apart from unit tests (`ctest -L e2e`, `ctest -LE e2e`).
function(kelt_test name)
  cmake_parse_arguments(KT "E2E" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_link_libraries(${name} PRIVATE ${KT_DEPS} kelt_test_support)
  include(GoogleTest)
  if(KT_E2E)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "e2e."
                         PROPERTIES TIMEOUT 300 LABELS e2e)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Adds every listed folder that has a CMakeLists.txt, in order (calls run downward).
function(kelt_add_folders)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# kelt_folder_library(<target> DEPS ...): the library of this source folder, made of every
# .cc file in it (so several people can add files to one folder without editing this).
function(kelt_folder_library name)
  cmake_parse_arguments(KL "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(srcs)
    kelt_library(${name} SOURCES ${srcs} DEPS ${KL_DEPS})
  else()
    # A folder that has only headers so far.
    add_library(${name} INTERFACE)
    kelt_include_root(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${KL_DEPS})
  endif()
endfunction()

# kelt_folder_test(<target> DEPS ...): the test binary of this test folder (every .cc file).
function(kelt_folder_test name)
  cmake_parse_arguments(KT "E2E" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(e2e)
  if(KT_E2E)
    set(e2e E2E)
  endif()
  if(srcs)
    kelt_test(${name} ${e2e} SOURCES ${srcs} DEPS ${KT_DEPS})
  endif()
endfunction()
