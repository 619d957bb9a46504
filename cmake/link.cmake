# How the shipped program is linked: the libraries it loads at start-up and the file it ships.
#
# At start-up the program loads only the C library: the libraries Debian ships as static
# archives (zlib, RE2, the C++ runtime) are linked in, toml++ is compiled in, and OpenSSL,
# libcurl, libzip and libsecret are opened on first use (src/kelt_cli/main/lazy_*.cc). The
# folders link those dependencies through the kelt::<name> targets below: a target that sets
# KELT_STATIC_DEPS (the program, through kelt_program) gets the static archive, every other one
# (the tests, the benchmarks) the shared library, as the libraries' own users link them.
# Sanitized builds link everything shared: the sanitizers' runtime wants the shared C++ runtime.

include(CheckLinkerFlag)

# scripts/tsan passes its sanitizer in the compiler flags.
if(KELT_SANITIZE OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(KELT_SANITIZED ON)
else()
  set(KELT_SANITIZED OFF)
endif()

find_package(ZLIB REQUIRED)
find_package(tomlplusplus REQUIRED)

if(NOT KELT_SANITIZED)
  # Each function and object in a section of its own, so the program's link drops the unused.
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# kelt_dependency(<name> <shared target> <archive file name> [DEPS ...]): kelt::<name>.
function(kelt_dependency name shared archive)
  cmake_parse_arguments(KD "" "" "DEPS" ${ARGN})
  add_library(kelt_dep_${name} INTERFACE)
  add_library(kelt::${name} ALIAS kelt_dep_${name})
  find_library(KELT_ARCHIVE_${name} NAMES ${archive})
  if(NOT KELT_ARCHIVE_${name})
    message(WARNING "${archive} not found: the program links the shared ${name}")
    target_link_libraries(kelt_dep_${name} INTERFACE ${shared})
    return()
  endif()
  # Each item its own expression: a list inside one would be split at its semicolons.
  set(static "$<BOOL:$<TARGET_PROPERTY:KELT_STATIC_DEPS>>")
  target_link_libraries(kelt_dep_${name} INTERFACE "$<$<NOT:${static}>:${shared}>"
                        "$<${static}:${KELT_ARCHIVE_${name}}>")
  foreach(dep ${KD_DEPS})
    target_link_libraries(kelt_dep_${name} INTERFACE "$<${static}:${dep}>")
  endforeach()
endfunction()

kelt_dependency(zlib ZLIB::ZLIB libz.a)
kelt_dependency(re2 PkgConfig::RE2 libre2.a DEPS Threads::Threads)

# toml++: Debian ships it as a shared library only, so it is compiled here once, into one
# object, for every build (its header-only form would compile it into each file that
# includes it).
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/deps/toml.cc
     CONTENT "#define TOML_IMPLEMENTATION\n#include <toml++/toml.h>\n")
add_library(kelt_dep_toml STATIC ${PROJECT_BINARY_DIR}/deps/toml.cc)
add_library(kelt::toml ALIAS kelt_dep_toml)
target_include_directories(kelt_dep_toml SYSTEM PUBLIC
  $<TARGET_PROPERTY:tomlplusplus::tomlplusplus,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(kelt_dep_toml PUBLIC TOML_HEADER_ONLY=0)

check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" KELT_HAVE_PACKED_RELOCS)

# kelt_program(<target>): a program that ships. Its relative relocations are packed, so the
# loader applies them from a few words instead of one entry each. Unless sanitized it links
# the static archives and drops unused sections, and it is written without its symbols and
# debug information: they go to <program>.debug beside it, which gdb finds through the
# program's debug link.
function(kelt_program target)
  if(KELT_HAVE_PACKED_RELOCS)
    target_link_options(${target} PRIVATE "LINKER:-z,pack-relative-relocs")
  endif()
  if(KELT_SANITIZED)
    return()
  endif()
  set_target_properties(${target} PROPERTIES KELT_STATIC_DEPS ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:--gc-sections)
  if(CMAKE_OBJCOPY)
    set(file $<TARGET_FILE:${target}>)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug --compress-debug-sections=zlib ${file}
              ${file}.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${file}.debug ${file}
      VERBATIM)
    set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${file}.debug)
  endif()
endfunction()
