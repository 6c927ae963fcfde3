# The manager API's channel, job transfer and update listener tests run
# against the real manager core (its test fixture) and a scripted manager.
foreach(name mgrapi jobxfer listener)
  if(TARGET test_${name})
    target_sources(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/Manager/core/manager_fixture.cpp)
    target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/Manager/core)
  endif()
endforeach()
