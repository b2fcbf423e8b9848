# The production libraries are unity builds: their .cpp files are compiled
# VANTORIX_PRODUCTION_BATCH at a time in one translation unit, so the shared
# project and standard headers are parsed once a batch rather than once a
# file. A name at file scope of one file (in an anonymous namespace, static,
# a const variable, a type or alias, a using-declaration, a macro) is seen by
# the files after it in its batch. Two helpers of one name and signature stop
# the build; two of one name and different signatures compile, and a call may
# pick the other file's overload: a silent wrong result. Which files share a
# batch changes as files come and go, so scripts/check-unity-names holds the
# rule for a whole library: no file-local name defined in two of its files,
# no `using namespace` at namespace scope, no #define left without its
# #undef. Rename one of two clashing helpers; where they do the same job,
# share one in a header; where a file must stand alone, set
# SKIP_UNITY_BUILD_INCLUSION on it in its area's CMakeLists.txt (the check
# reads it there).
set(VANTORIX_PRODUCTION_BATCH 8 CACHE STRING "Production files a unity batch")

# vantorix_production_code(<target>)
# GCC warns of a class whose member's type is file-local when the class is
# defined in an included file, for a header would give it a different type in
# every file that includes it; a unity batch includes every file, so the
# warning would stand for every class of a file that holds file-local types.
function(vantorix_production_code target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTORIX_PRODUCTION_BATCH})
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# vantorix_area(<target> [EXCLUDE <sub-folders>...] [DEPS <targets>...])
# One static library per area, built from every .cpp below the calling folder
# (sub-folders that are areas of their own are excluded by EXCLUDE), as a
# unity build (vantorix_production_code).
function(vantorix_area target)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ex}/")
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_DEPS} Threads::Threads)
  vantorix_production_code(${target})
endfunction()

# vantorix_test_code(<target>)
# Test code is compiled for a quick build rather than a quick program: at -O1
# (the production libraries it links are built as the service is, save in
# the sanitizer trees, which take -O1 for everything), in batches of files
# (a unity build parses the shared project headers once a batch), with the
# GoogleTest and standard headers precompiled once a tree (tests/support).
# The precompiled header is valid only for the flags it was built with, so
# every test target compiles with -pthread and without a -fPIE of its own,
# as that header does. A name at file scope of one test
# file is seen by the others of its batch: give such helpers distinct names,
# or share one in a header, lest a call pick another file's overload (the
# same rule as the production libraries' above, which scripts/check-unity-names
# holds there; in test code a mixed-up call fails its test). The
# folders of the trees come from tests/support/build_paths.h at run time, not
# from the command line, so an object does not depend on where the checkout
# lies.
function(vantorix_test_code target)
  target_compile_options(${target} PRIVATE -O1 -pthread)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_precompile_headers(${target} REUSE_FROM vantorix_test_main)
  # A test program is linked at a fixed address: a position-independent one
  # carries a dynamic relocation for every pointer in its data, a third of an
  # AddressSanitizer test program (80 of 239 MB for che_tests), which GNU ld
  # packs but LLVM's linker of Debian 12 cannot for glibc. The production
  # programs stay position-independent.
  if(VANTORIX_LLD)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# Whether a test can have a network namespace of its own, as
# tests/support/own_network makes it (asked once, of the account that
# configures, which is the one that runs the tests).
if(NOT DEFINED VANTORIX_OWN_NETWORK)
  execute_process(COMMAND unshare -n -m true RESULT_VARIABLE own_network_root OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND unshare -r -n -m true RESULT_VARIABLE own_network_user OUTPUT_QUIET ERROR_QUIET)
  if(own_network_root EQUAL 0 OR own_network_user EQUAL 0)
    set(VANTORIX_OWN_NETWORK ON CACHE INTERNAL "tests can have a network namespace of their own")
  else()
    set(VANTORIX_OWN_NETWORK OFF CACHE INTERNAL "tests can have a network namespace of their own")
  endif()
endif()

# vantorix_test(<name> [SERIAL] [LABELS <label>] [DEPS <targets>...] [LIVE <gtest filter>])
# One GoogleTest executable from every *_test.cpp in the calling folder, each
# test a ctest test. LABELS defaults to unit. LIVE names the tests that read
# the live machine (a busy child, the live network, the live process table):
# they carry the label "live" instead. SERIAL, for suites that listen on the
# fixed service ports: each test runs in a network namespace of its own
# (tests/support/own_network), so they run beside each other and beside the
# other suites. Where no namespace can be made (neither root nor user
# namespaces), they share the machine's ports: then each runs alone.
function(vantorix_test name)
  cmake_parse_arguments(T "SERIAL" "LIVE" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The shared main gives each test its own temporary platform root.
  target_link_libraries(${name} PRIVATE ${T_DEPS} vantorix_test_main GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  vantorix_test_code(${name})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # A sanitizer build adds the sanitizer to the label (unit_tsan, e2e_asan;
  # ctest -L tsan matches every test of a ThreadSanitizer build). One label
  # only: a list would not survive gtest_discover_tests' PROPERTIES.
  set(suffix "")
  if(VANTORIX_SANITIZER MATCHES "thread")
    set(suffix _tsan)
  elseif(VANTORIX_SANITIZER MATCHES "address")
    set(suffix _asan)
  elseif(VANTORIX_SANITIZER MATCHES "undefined")
    set(suffix _ubsan)
  endif()
  set(extra "")
  if(T_SERIAL)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/support/own_network)
    if(NOT VANTORIX_OWN_NETWORK)
      set(extra RESOURCE_LOCK vantorix_ports RUN_SERIAL TRUE)
    endif()
  endif()
  if(T_LIVE)
    gtest_discover_tests(${name} TEST_FILTER "-${T_LIVE}" DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${T_LABELS}${suffix}" TIMEOUT 600 ${extra})
    gtest_discover_tests(${name} TEST_FILTER "${T_LIVE}" DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "live${suffix}" TIMEOUT 600 ${extra})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}${suffix}" TIMEOUT 600 ${extra})
  endif()
endfunction()
