# kelt_library(<target> SOURCES ... DEPS ...): one library per source folder.
function(kelt_library name)
  cmake_parse_arguments(KL "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${KL_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${KL_DEPS})
endfunction()

# kelt_test(<target> SOURCES ... DEPS ...): one test binary per subsystem folder.
function(kelt_test name)
  cmake_parse_arguments(KT "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_link_libraries(${name} PRIVATE ${KT_DEPS} kelt_test_support)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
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
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${KL_DEPS})
  endif()
endfunction()

# kelt_folder_test(<target> DEPS ...): the test binary of this test folder (every .cc file).
function(kelt_folder_test name)
  cmake_parse_arguments(KT "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(srcs)
    kelt_test(${name} SOURCES ${srcs} DEPS ${KT_DEPS})
  endif()
endfunction()
