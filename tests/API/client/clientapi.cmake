# The manager API's channel, job transfer and update listener tests run
# against the real manager core (its test fixture) and a scripted manager.
foreach(name mgrapi jobxfer listener)
  if(TARGET test_${name})
    target_link_libraries(test_${name} PRIVATE qvmanagerfixture)
  endif()
endforeach()
