# Read by CTest after the discovered tests. A test that holds a per-user
# resource for a moment runs alone: while it owns every inotify instance of
# the user, any other test starting a watcher would fail.
set_tests_properties("StartWatcher.NoInotifyInstanceLeftIsAnIoError" PROPERTIES RUN_SERIAL TRUE)
# The hook's first request has 50 ms to be answered. On a machine busy with
# the rest of the instrumented suite the in-process fake peer misses that, the
# hook rightly falls back and the test sees the fallback instead of the case
# it checks; alone they keep to what they check.
set_tests_properties(
  "HookCommand.BadInputFailsOpenWithoutARequest"
  "HookCommand.RequestBytesAndTheTokenOnlyForTheDaemonsRoutes"
  "HookCommand.TheBodyGoesOutWholeAsOneLineOfJson"
  "HookCommand.EachEndingTellsItsStepsAndLogsItsLine"
  "HookCommand.PortFileForms"
  "HookCommand.DaemonFallbackChoices"
  "HookCommand.HintAtMostOncePerHalfHour"
  "HookCommand.ConcurrentHooksLeaveWholeLines"
  "HookCommand.ClosedStdoutAndSilentPeersStillEndWithZero"
  "HookCommand.PlantedLinksAreNeverWrittenThrough"
  "HookCommand.PreToolAdviceOnlyWhileNoSessionRuns"
  "HookCommand.TornOrGarbledAnswersFailOpen"
  "HookCommand.ASubfolderFindsTheProjectsDataFolderAndMakesNone"
  "HookCommand.APortFileNamingAnotherProgramsListenerSendsItNothing"
  PROPERTIES RUN_SERIAL TRUE)
