# Helpers shared by every subsystem folder.

# Warnings and sanitizers apply to our own code only, not to third-party headers.
set(TALVERN_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Common::Error's layout is fixed with one virtual function and a
  # non-virtual destructor; containers of it are what clang warns about.
  list(APPEND TALVERN_WARNINGS -Wno-delete-non-abstract-non-virtual-dtor)
endif()

if(TALVERN_SANITIZE)
  set(TALVERN_SANITIZE_FLAGS -fsanitize=${TALVERN_SANITIZE} -fno-omit-frame-pointer)
  if(TALVERN_SANITIZE MATCHES "undefined")
    list(APPEND TALVERN_SANITIZE_FLAGS -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${TALVERN_SANITIZE_FLAGS})
  add_link_options(${TALVERN_SANITIZE_FLAGS})
  add_compile_definitions(TALVERN_SANITIZED=1)
endif()

# Source paths are recorded relative to the repository, so error locations and
# their hashed ids do not depend on where the tree was checked out.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

function(talvern_warnings target)
  target_compile_options(${target} PRIVATE ${TALVERN_WARNINGS})
endfunction()

# talvern_subsystem(<name> SOURCES ... [LIBS ...])
# The position-independent objects of one subsystem folder, compiled once as
# <name>_objects, which carries the subsystem's compile settings. The static
# library <name> holds the same objects for test executables and benchmarks,
# which take only what they use; libtalvern.so links <name>_objects, so every
# object, with its static initialisers and load-time set-up, is in it.
function(talvern_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  talvern_warnings(${name}_objects)
  target_include_directories(${name}_objects PUBLIC ${CMAKE_SOURCE_DIR}/core/include)
  target_link_libraries(${name}_objects PUBLIC ${ARG_LIBS})
  add_library(${name} STATIC)
  target_link_libraries(${name} PUBLIC ${name}_objects)
endfunction()

# talvern_version_script(<target> <map file>)
# Exports from a shared library only what the version script names; editing
# the script relinks the library.
function(talvern_version_script target map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# talvern_tests(<label> SOURCES ... LIBS ... [ENVIRONMENT ...])
# One GoogleTest executable per subsystem folder, labelled with the folder's name.
function(talvern_tests label)
  if(NOT TALVERN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  set(target ${label}_tests)
  add_executable(${target} ${ARG_SOURCES})
  talvern_warnings(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} talvern_testing GTest::gtest)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT 120 ENVIRONMENT "${ARG_ENVIRONMENT}")
  # The whole executable twice in one process: a test that relies on a fresh
  # process fails here, where each test on its own above would pass.
  add_test(NAME ${target}.RunTwiceInOneProcess COMMAND ${target} --gtest_repeat=2)
  set_tests_properties(${target}.RunTwiceInOneProcess PROPERTIES
    LABELS ${label} TIMEOUT 300 ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()
