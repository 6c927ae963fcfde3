# Fuzz targets: every tests/fuzz/NAME_fuzz.cpp, with its seed corpus in
# corpus/NAME/ and the inputs of mended crashes in regress/NAME/.
#
# Built two ways:
# - QV_FUZZ=ON (a clang build folder of its own, see `./run test` and the
#   docs/developing.md): fuzz_NAME is a libFuzzer program over a static copy of the
#   library parts it needs; the ctest test fuzz_NAME (label "fuzz") runs it
#   for QV_FUZZ_SECONDS seconds over the seeds and the regression inputs,
#   keeping what it finds in the build folder.
# - otherwise: fuzz_NAME_replay runs every seed and regression input once
#   against the shared library (ctest test fuzz_replay_NAME, label
#   "fuzz-replay"), so the ordinary sanitizer build keeps every mended crash
#   mended.
set(QV_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB QV_FUZZ_TARGETS CONFIGURE_DEPENDS ${QV_FUZZ_DIR}/*_fuzz.cpp)
set(QV_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzz test runs")
set(QV_FUZZ_WORK ${CMAKE_BINARY_DIR}/fuzz-work)

if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # The library parts the targets reach: the foundation, the data model and
  # the manager's protocol; the server core, the adapters, the client and
  # monitor API and the rest of the manager core stay out. The linker takes
  # only the objects a target needs.
  file(GLOB QV_FUZZ_CORE CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/api/g_comm/*/*.cpp
    ${CMAKE_SOURCE_DIR}/src/api/API/*/*.cpp)
  list(FILTER QV_FUZZ_CORE EXCLUDE REGEX
    "/(nr_srv|nr_srv_[a-z_]+|nr_api_adp_[a-z_]+|nr_api_monitor[a-z_]*|nr_api_client|nr_api_bridge|nr_install|nr_plugmgr|nr_plugmodules|g_launcher|g_dynalib|g_wakepipe)\\.cpp$")
  list(APPEND QV_FUZZ_CORE ${CMAKE_SOURCE_DIR}/src/api/Manager/session/nr_mgr_protocol.cpp
    ${CMAKE_SOURCE_DIR}/common/src/sysio/g_sockops.cpp)
  add_library(qvfuzzcore STATIC EXCLUDE_FROM_ALL ${QV_FUZZ_CORE})
  file(GLOB QV_FUZZ_FOLDERS LIST_DIRECTORIES true
    ${CMAKE_SOURCE_DIR}/src/api/g_comm/*
    ${CMAKE_SOURCE_DIR}/src/api/API/*
    ${CMAKE_SOURCE_DIR}/src/api/Manager/*)
  list(FILTER QV_FUZZ_FOLDERS EXCLUDE REGEX "\\.[a-z]+$")
  target_include_directories(qvfuzzcore PUBLIC
    ${CMAKE_SOURCE_DIR}/src/sdk_client/include
    ${CMAKE_SOURCE_DIR}/common/src/sysio
    ${QV_FUZZ_FOLDERS}
    ${TINYXML_INCLUDE_DIR})
  target_compile_definitions(qvfuzzcore PUBLIC TIXML_USE_STL
    PRIVATE QV_DEFAULT_RES_DIR="${QV_RES_DIR}")
  target_compile_options(qvfuzzcore PUBLIC -fsanitize=fuzzer-no-link)
  target_link_libraries(qvfuzzcore PUBLIC Threads::Threads qvsysio ${TINYXML_LIBRARY}
    ZLIB::ZLIB PkgConfig::MINIZIP ${UUID_LIBRARY} ${CMAKE_DL_LIBS})
  add_custom_target(fuzz_all)
  # The base library's readers are fuzzed too: give them coverage.
  target_compile_options(vennicbase PRIVATE -fsanitize=fuzzer-no-link)
  target_compile_options(vennicclient PRIVATE -fsanitize=fuzzer-no-link)
  target_compile_options(webmonitor_core PRIVATE -fsanitize=fuzzer-no-link)
  target_compile_options(cgicommon PRIVATE -fsanitize=fuzzer-no-link)
  target_compile_options(jobadapter_core PRIVATE -fsanitize=fuzzer-no-link)
endif()

foreach(src ${QV_FUZZ_TARGETS})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  set(inputs ${QV_FUZZ_DIR}/corpus/${name})
  if(EXISTS ${QV_FUZZ_DIR}/regress/${name})
    list(APPEND inputs ${QV_FUZZ_DIR}/regress/${name})
  endif()
  set(root ${QV_FUZZ_WORK}/${name})
  file(MAKE_DIRECTORY ${root}/root ${root}/config ${root}/scratch ${root}/found ${root}/crashes)
  set(env NW_ROOT_PATH=${root}/root/ NW_ROOT_CONFIG=${root}/config/ QV_TEST_SCRATCH=${root}/scratch)
  if(QV_FUZZ)
    add_executable(fuzz_${name} EXCLUDE_FROM_ALL ${src})
    target_link_libraries(fuzz_${name} PRIVATE qvfuzzcore vennicbase)
    # The media-access formats and reply readers live in the client library.
    if(name MATCHES "^(discovery|nodereply)$")
      target_link_libraries(fuzz_${name} PRIVATE vennicclient)
    endif()
    # The web monitor's request reader and page text helpers.
    if(name STREQUAL "cgi_input")
      target_link_libraries(fuzz_${name} PRIVATE webmonitor_core)
    endif()
    # The media-tree CGI programs' parameter set.
    if(name STREQUAL "cgi_params")
      target_link_libraries(fuzz_${name} PRIVATE cgicommon)
    endif()
    # The server's job reception (left out of the core above) and the
    # command adapter's details reader.
    if(name STREQUAL "job_walk")
      target_sources(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src/api/API/server/nr_srv_jobfiles.cpp)
      target_link_libraries(fuzz_${name} PRIVATE jobadapter_core)
    endif()
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_all fuzz_${name})
    # New inputs go to found/ in the build folder, never into the sources.
    add_test(NAME fuzz_${name}
      COMMAND /usr/bin/env ${env} $<TARGET_FILE:fuzz_${name}>
        -max_total_time=${QV_FUZZ_SECONDS} -timeout=20 -rss_limit_mb=2048
        -print_final_stats=1
        -artifact_prefix=${root}/crashes/
        ${root}/found ${inputs})
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz
      TIMEOUT 300)
  else()
    add_executable(fuzz_${name}_replay ${src} ${QV_FUZZ_DIR}/replay_main.cpp)
    target_link_libraries(fuzz_${name}_replay PRIVATE queuecore_internal vennicbase)
    if(name MATCHES "^(discovery|nodereply)$")
      target_link_libraries(fuzz_${name}_replay PRIVATE vennicclient)
    endif()
    if(name STREQUAL "cgi_input")
      target_link_libraries(fuzz_${name}_replay PRIVATE webmonitor_core)
    endif()
    if(name STREQUAL "cgi_params")
      target_link_libraries(fuzz_${name}_replay PRIVATE cgicommon)
    endif()
    if(name STREQUAL "job_walk")
      target_link_libraries(fuzz_${name}_replay PRIVATE jobadapter_core)
    endif()
    add_test(NAME fuzz_replay_${name}
      COMMAND /usr/bin/env ${env} $<TARGET_FILE:fuzz_${name}_replay> ${inputs})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz-replay
      TIMEOUT 300)
  endif()
endforeach()

# The seed writer (run by hand when a format changes; see make_corpus.cpp).
if(NOT QV_FUZZ)
  add_executable(fuzz_make_corpus EXCLUDE_FROM_ALL ${QV_FUZZ_DIR}/make_corpus.cpp)
  target_link_libraries(fuzz_make_corpus PRIVATE queuecore_internal)
endif()
