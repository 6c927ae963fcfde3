# Run by `cmake --install` (included from its script): what the operator
# owns in an installation is laid out only where there is none yet, so an
# install over an earlier one keeps it.
#
# qv_install_config(SOURCE PATH): the configuration file PATH (relative to
# the installation root) from SOURCE. Where PATH exists and differs from
# SOURCE, it is kept and SOURCE goes beside it as PATH.new, as a package
# keeps an edited configuration file; the install says so.
#
# qv_install_folder(PATH): the folder PATH, made 0755 where it is missing;
# an existing one keeps its owner and mode (the README has the operator
# hand some to the web server's account and close them).

function(qv_install_config source path)
  get_filename_component(folder "${path}" DIRECTORY)
  get_filename_component(name "${path}" NAME)
  set(destination "${CMAKE_INSTALL_PREFIX}")
  if(folder)
    string(APPEND destination "/${folder}")
  endif()
  set(target "$ENV{DESTDIR}${destination}/${name}")
  if(EXISTS "${target}" AND NOT IS_DIRECTORY "${target}")
    file(SHA256 "${target}" installed)
    file(SHA256 "${source}" shipped)
    if(installed STREQUAL shipped)
      message(STATUS "Up-to-date: ${target}")
      return()
    endif()
    file(INSTALL DESTINATION "${destination}" TYPE FILE RENAME "${name}.new" FILES "${source}")
    message(STATUS "Kept: ${target} (it differs from this install's, which is ${name}.new beside it)")
    return()
  endif()
  file(INSTALL DESTINATION "${destination}" TYPE FILE RENAME "${name}" FILES "${source}")
endfunction()

function(qv_install_folder path)
  set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${path}")
  if(IS_DIRECTORY "${target}")
    message(STATUS "Kept: ${target} (its owner and mode stay)")
    return()
  endif()
  message(STATUS "Installing: ${target}")
  file(MAKE_DIRECTORY "${target}")
  file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endfunction()
