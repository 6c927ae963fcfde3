# Run by `cmake --install` (included from its script): what the operator
# owns in an installation is laid out only where there is none yet, or where
# the operator never changed what an earlier install laid out, so an install
# over an earlier one keeps the operator's work and takes the new defaults
# everywhere else.
#
# qv_install_config(SOURCE PATH): the configuration file PATH (relative to
# the installation root) from SOURCE. What each install shipped is recorded
# in the root's "shipped-defaults.sha256" (one "DIGEST  PATH" line a file,
# as sha256sum writes and checks them). Where PATH exists:
# - it is this install's file already: left alone;
# - it is the file the last install shipped (the operator never changed
#   it): replaced by SOURCE;
# - otherwise (the operator changed it, or no install recorded what it
#   shipped): kept, and SOURCE goes beside it as PATH.new, as a package
#   keeps an edited configuration file; the install says so.
# A PATH.new left by an earlier install that equals the file now in place
# goes.
#
# qv_install_folder(PATH): the folder PATH, made 0755 where it is missing;
# an existing one keeps its owner and mode (the README has the operator
# hand some to the web server's account and close them).
#
# qv_install_shipped_record(): writes the record of what this install
# shipped; the last install step.

set(QV_SHIPPED_RECORD "shipped-defaults.sha256")

# The digest the record of the installation at `root` holds for `path`, in
# *out; "" when none.
function(qv_shipped_digest root path out)
  set(digest "")
  if(EXISTS "${root}/${QV_SHIPPED_RECORD}")
    file(STRINGS "${root}/${QV_SHIPPED_RECORD}" lines)
    foreach(line IN LISTS lines)
      if(line MATCHES "^([0-9a-f]+)  (.*)$" AND CMAKE_MATCH_2 STREQUAL path)
        set(digest "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  set(${out} "${digest}" PARENT_SCOPE)
endfunction()

function(qv_install_config source path)
  get_filename_component(folder "${path}" DIRECTORY)
  get_filename_component(name "${path}" NAME)
  set(destination "${CMAKE_INSTALL_PREFIX}")
  if(folder)
    string(APPEND destination "/${folder}")
  endif()
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(target "$ENV{DESTDIR}${destination}/${name}")
  file(SHA256 "${source}" shipped)
  # What this install ships is recorded whatever happens to the file.
  set_property(GLOBAL APPEND PROPERTY QV_SHIPPED_LINES "${shipped}  ${path}")
  if(EXISTS "${target}" AND NOT IS_DIRECTORY "${target}")
    file(SHA256 "${target}" installed)
    qv_shipped_digest("${root}" "${path}" before)
    if(installed STREQUAL shipped)
      message(STATUS "Up-to-date: ${target}")
    elseif(before AND installed STREQUAL before)
      # file(INSTALL) skips a file whose time matches the source's: it goes
      # first, so that the content is what counts.
      file(REMOVE "${target}")
      file(INSTALL DESTINATION "${destination}" TYPE FILE RENAME "${name}" FILES "${source}")
      message(STATUS "Replaced: ${target} (unchanged since the last install, which shipped it)")
    else()
      file(REMOVE "${target}.new")
      file(INSTALL DESTINATION "${destination}" TYPE FILE RENAME "${name}.new" FILES "${source}")
      message(STATUS "Kept: ${target} (it differs from this install's, which is ${name}.new beside it)")
      return()
    endif()
    if(EXISTS "${target}.new")
      file(SHA256 "${target}.new" beside)
      if(beside STREQUAL shipped)
        file(REMOVE "${target}.new")
        message(STATUS "Removed: ${target}.new (the same as the file now in place)")
      endif()
    endif()
    return()
  endif()
  file(INSTALL DESTINATION "${destination}" TYPE FILE RENAME "${name}" FILES "${source}")
endfunction()

function(qv_install_shipped_record stage)
  get_property(lines GLOBAL PROPERTY QV_SHIPPED_LINES)
  set(text "")
  foreach(line IN LISTS lines)
    string(APPEND text "${line}\n")
  endforeach()
  file(WRITE "${stage}/${QV_SHIPPED_RECORD}" "${text}")
  file(REMOVE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QV_SHIPPED_RECORD}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}" TYPE FILE FILES "${stage}/${QV_SHIPPED_RECORD}")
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
