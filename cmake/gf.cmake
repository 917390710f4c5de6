# Library and test helpers. Every library is a folder of sources found by glob,
# so adding a file never needs an edit here.

# gf_library(<name> SOURCES_DIR <dir> [EXCLUDE <regex>] [INCLUDE <dir>...]
#            [TREE_ROOT <dir>] [DEPS <targets>...] [PCH asio|beast])
# TREE_ROOT: the library's headers are found as "<path of SOURCES_DIR under
# TREE_ROOT>/x.hpp" through an include tree of its own in the build folder
# that holds only that folder (a symbolic link). Its dependants see it through
# DEPS, so a library reaches its own and its dependencies' headers and nothing
# above: an upward include does not compile.
function(gf_library name)
  cmake_parse_arguments(GL "" "SOURCES_DIR;EXCLUDE;TREE_ROOT" "INCLUDE;DEPS;PCH" ${ARGN})
  if(GL_TREE_ROOT)
    set(tree ${CMAKE_BINARY_DIR}/include/${name})
    file(RELATIVE_PATH rel ${GL_TREE_ROOT} ${GL_SOURCES_DIR})
    get_filename_component(parent ${tree}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${GL_SOURCES_DIR} ${tree}/${rel} SYMBOLIC)
    list(APPEND GL_INCLUDE ${tree})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${GL_SOURCES_DIR}/*.cpp)
  if(GL_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${GL_EXCLUDE}")
  endif()
  if(NOT srcs)
    # Not written yet: an interface target keeps its dependants linking.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${GL_INCLUDE})
    target_link_libraries(${name} INTERFACE ${GL_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${GL_INCLUDE})
  target_link_libraries(${name} PUBLIC ${GL_DEPS})
  if(GL_PCH)
    gf_use_pch(${name} ${GL_PCH})
  endif()
endfunction()

# Test suites are registered once the whole tree is known, so that a suite
# may link any library. gf_tests(<dir> DEPS <targets>...) records one suite:
# every *.cpp in <dir> becomes one executable test-<name of dir>.
set_property(GLOBAL PROPERTY GF_TEST_SUITES "")
function(gf_tests dir)
  cmake_parse_arguments(GT "" "NAME" "DEPS" ${ARGN})
  get_filename_component(absdir ${dir} ABSOLUTE)
  if(NOT GT_NAME)
    get_filename_component(GT_NAME ${absdir} NAME)
  endif()
  string(REPLACE ";" "," depsc "${GT_DEPS}")
  set_property(GLOBAL APPEND PROPERTY GF_TEST_SUITES "${GT_NAME}|${absdir}|${depsc}")
endfunction()

# GF_TEST_ONLY (a list of suite names, e.g. "store;http") limits the build to
# those suites; the sanitizer builds use it to skip what they do not run.
set(GF_TEST_ONLY "" CACHE STRING "Build only these test suites (empty: all)")

function(gf_add_test_dirs)
  get_property(suites GLOBAL PROPERTY GF_TEST_SUITES)
  foreach(entry IN LISTS suites)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 sname)
    list(GET parts 1 sdir)
    if(GF_TEST_ONLY AND NOT sname IN_LIST GF_TEST_ONLY)
      continue()
    endif()
    list(LENGTH parts n)
    set(sdeps "")
    if(n GREATER 2)
      list(GET parts 2 sdeps)
      string(REPLACE "," ";" sdeps "${sdeps}")
    endif()
    file(GLOB srcs CONFIGURE_DEPENDS ${sdir}/*.cpp)
    if(NOT srcs)
      continue()
    endif()
    add_executable(test-${sname} ${srcs})
    set_target_properties(test-${sname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(test-${sname} PRIVATE ${sdeps} gf-testsupport gf-serial-check-on GTest::gtest GTest::gmock GTest::gtest_main)
    gf_use_pch(test-${sname} test)
    gtest_discover_tests(test-${sname} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "GF_NO_PAUSE=1")
  endforeach()
endfunction()

# Headers worth precompiling for every target that uses the runtime.
set(GF_PCH_ASIO
  <algorithm> <chrono> <expected> <functional> <map> <memory> <optional> <string> <string_view> <vector>
  <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp> <boost/json.hpp>)
set(GF_PCH_BEAST ${GF_PCH_ASIO} <boost/beast.hpp>)
set(GF_PCH_TEST ${GF_PCH_ASIO} <gtest/gtest.h>)

# Each header set is precompiled once, by a small host target, and every
# target using the set reuses that file: a copy per target is ~230 MB, and
# thirty of them filled a build machine's disk. The host links what gives
# the header-visible definitions (gf-async's asio/beast settings, Boost.JSON,
# gtest), so the reusing targets compile with the same ones.
function(gf_use_pch target kind)
  set(host gf-pch-${kind})
  if(NOT TARGET ${host})
    string(TOUPPER ${kind} upper)
    set(src ${CMAKE_BINARY_DIR}/gf-pch/${kind}.cpp)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "// Host of the shared precompiled header.\n")
    endif()
    add_library(${host} OBJECT ${src})
    target_link_libraries(${host} PRIVATE gf-async Boost::json)
    if(kind STREQUAL "test")
      target_link_libraries(${host} PRIVATE GTest::gtest)
    endif()
    target_precompile_headers(${host} PRIVATE ${GF_PCH_${upper}})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()
