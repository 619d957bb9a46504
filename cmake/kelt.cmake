# Every folder's target sees only its own headers and those of the targets it links: its include
# path is a folder of its own, <build>/include/<target>/, holding a link to its source folder
# only, so an include of a folder it does not link is not found. A folder with an `internal/`
# subfolder shows those who link it its top-level headers only (a link each); `internal/` is on
# the path of its own target and of <target>_internal, which its tests link.
function(kelt_include_root name scope)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  set_property(GLOBAL APPEND PROPERTY KELT_INCLUDE_ROOTS ${name})
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/internal)
    # A link of the whole folder left by an earlier configuration goes first: the header links
    # below would otherwise land in the source folder.
    if(IS_SYMLINK ${root}/${rel})
      file(REMOVE ${root}/${rel})
    endif()
    file(MAKE_DIRECTORY ${root}/${rel})
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    foreach(h ${headers})
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${h} ${root}/${rel}/${h} SYMBOLIC)
    endforeach()
    set(own ${PROJECT_BINARY_DIR}/include/${name}_internal)
    file(MAKE_DIRECTORY ${own}/${rel})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/internal ${own}/${rel}/internal SYMBOLIC)
    if(NOT scope STREQUAL "INTERFACE")
      target_include_directories(${name} PRIVATE ${own})
    endif()
    add_library(${name}_internal INTERFACE)
    target_include_directories(${name}_internal INTERFACE ${own})
    target_link_libraries(${name}_internal INTERFACE ${name})
  else()
    get_filename_component(parent ${root}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${rel} SYMBOLIC)
  endif()
  target_include_directories(${name} ${scope} ${root})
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
