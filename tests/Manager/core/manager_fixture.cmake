# The manager test fixture is compiled into every test program of this
# folder.
file(GLOB QV_MANAGER_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../*/*_test.cpp)
foreach(src ${QV_MANAGER_TESTS})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_test$" "" name ${stem})
  if(TARGET test_${name})
    target_sources(test_${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/manager_fixture.cpp)
  endif()
endforeach()
