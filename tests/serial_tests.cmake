# Read by CTest after the discovered tests. A test that holds a per-user
# resource for a moment runs alone: while it owns every inotify instance of
# the user, any other test starting a watcher would fail.
set_tests_properties("StartWatcher.NoInotifyInstanceLeftIsAnIoError" PROPERTIES RUN_SERIAL TRUE)
