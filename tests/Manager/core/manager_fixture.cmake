# The manager test fixture is compiled once and linked into every test
# program of this folder and into the other tests that run the real manager
# core.
add_library(qvmanagerfixture STATIC ${CMAKE_CURRENT_LIST_DIR}/manager_fixture.cpp)
target_include_directories(qvmanagerfixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qvmanagerfixture PUBLIC qvtestsupport)
file(GLOB QV_MANAGER_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../*/*_test.cpp)
foreach(src ${QV_MANAGER_TESTS})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_test$" "" name ${stem})
  if(TARGET test_${name})
    target_link_libraries(test_${name} PRIVATE qvmanagerfixture)
  endif()
endforeach()
