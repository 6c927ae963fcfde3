# The install test installs this build and runs the installed programs.
add_dependencies(test_installed_tree manager server jobadapter jobadapter-nouser jobsubmit submit_job queuecore
                 webmonitor nodemeta nodebrowse)
