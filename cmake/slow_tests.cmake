# The tests that take over 5 s on a loaded machine, in each build (the Linux
# tests' and the Windows ones' under wine). They carry the label "slow" beside
# their component's, so `ctest -LE slow` is the quick run. An entry is a
# test's name, or a pattern in which * stands for any text (the cases of one
# parametrised test). The test SlowTests.EveryNameIsATest fails on an entry
# that names no test of its build. A test that grows past 5 s is labelled
# from what ctest measured of it (cmake/slow_label.cmake), and belongs here
# too, so that a new build's first quick run leaves it out. (A test added by
# add_test names "slow" in its own LABELS.)
set(QM_SLOW_TESTS_LINUX
  AgentHookCommand.TheHookOfAnAgentInTmuxMovesItsStateOnThePhone
  AgentHookTest.DeepHugeAndMalformedEventsAreAskedAboutAndNeverCrash
  Builds/ProgramDirect.APhoneThatGivesUpKeepsTheLinkOnTheRelay/linux
  Builds/ProgramDirect.APunchThatFindsNoPathLeavesTheLinkOnTheRelay/linux
  Builds/ProgramDirect.APunchThatFindsNoPathLeavesTheLinkOnTheRelay/windows
  Builds/ProgramDirect.TheLinkMovesWithEveryRecordOnce/linux
  ContinueEndToEnd.StoppedSessionIsContinuedWhenTheLimitLetsGo
  ContinueServiceTest.TimerTicksWithoutHelp
  DirectMove.APictureStreamMovesWithEveryFrameOnce
  DirectMove.BehindASymmetricNatTheLinkStaysOnTheRelay
  FollowSession.FocusingASessionOnTheSecondMonitorShowsThePhoneThatMonitor
  GnomeShell.TheExtensionListsActsOnAndReportsTheSessionsWindowsAndApps
  Hostile.APairingStoreWithPlantedMembersIsLeftAsItIsAndStopsNothingWithACrash
  Hostile.FifosFoldersAndDevicesInPlaceOfTheUsersFilesHoldNothing
  Hostile.StoredFilesWithPlantedMembersNeitherStopTheHostNorItsCommands
  Hostile.TheGuardHookAsksAboutWhatItCannotReadAndPrintsTheFallback
  Hostile.TheLocalSocketsTakeDeepHugeAndBrokenLines
  Kinds/HostileRecords.EveryKindTakesDeepHugeAndBrokenJsonAndTheHostServesOn/*
  Licences.NameEveryLibraryTheProgramLoads
  LinuxClipboard.AStalledPasteEndsAloneAndTheNextCopyIsHeard
  LinuxScreen.APhoneSeesTheWindowTypesIntoItAndClicksIt
  LinuxScreen.EveryNewStreamOfAStillScreenGetsAPictureAtOnce
  LinuxScreen.KeysFollowTheSessionsLayoutSwitches
  LivePicture.HevcOnlyForAPhoneThatDecodesIt
  McpClients.TheConformanceSuitePassesEveryScenarioAToolsOnlyServerServes
  McpClients.TheInspectorListsAndCallsEveryToolOverTheBridge
  McpClients.TheProtocolsClientLibraryCallsEveryToolOverTheBridgeAndHttp
  Moments/ProgramStopAt.AnInterruptEndsTheHostAndItsSessionWellWithinTheGrace/*
  Program.ACommandsStandardErrorHoldsItsOwnLinesAndTheSharedLogLinesGoToTheLog
  Program.FlagRulesComeBeforeTheLinkPort
  Program.RunsPairsAPhoneAndStopsOnInterrupt
  Program.UnknownCommandsAndBadStores
  ProgramAgents.APhoneSeesTheAgentFeaturesAndChangesTheGuardFromItsLink
  ProgramAgents.TheWorkKindAndAgentContextCommandsReadTheSessionTheyRunIn
  ProgramApps.APhoneSeesTheShellsWindowsAppsIconWorkKindAndAgentAndGoesToAWindow
  ProgramAway.ANoticeNoLinkShowedReachesThePhonesMailboxThroughTheRelay
  ProgramAway.ARiskyStepIsAskedOnlyWhenAPhoneOrItsAwayAlertsCanHearIt
  ProgramCounts.TheCommandAndTheCountsAtStart
  ProgramDesktop.AShellThatStopsAnsweringHoldsUpNoLinkNoPingAndNoStop
  ProgramDesktop.APhoneSeesAWindowOfTheSessionTypesIntoItClicksItAndMovesTheClipboard
  ProgramDisk.AWatchingPhoneGetsTheDiskReport
  ProgramFiles.SendFromATerminalReachesThePhone
  ProgramFirstPicture.APhoneThatLinksTheMomentThePortOpensFindsItsPictureReady
  ProgramFollowUps.PhoneSeesTheContinuesAndChangesTheKeepAwakeSetting
  ProgramLog.WhatIsNotARegularFileWhereTheLogBelongsIsLeftAlone
  ProgramMcp.AnAssistantReachesThePhoneThroughTheBridgeAndHttp
  ProgramMcpRemote.AnAllowedAppsCallsThroughTheRelayAreAnsweredUntilItIsTurnedOff
  ProgramMdns.TheHostIsAnnouncedByNameWithItsPortAndTxtItems
  ProgramSetup.ACodeFromThePhonePairsItThroughTheRelay
  ProgramSetup.ARelayOnlyHostRefusesSetupCodes
  ProgramSetup.ASecondStartHandsItsSetupFlagToTheHostRunning
  ProgramSetup.RefusalsBeforeTheHandOff
  ProgramStop.AHangUpStopsTheHostAndAKilledHostsFolderGoesAtTheNextStart
  ProgramStop.ASecondRunOnAHeldFolderLeavesTheFirstHostAloneWhateverIsRemoved
  RelaySocket.AsynchronousReadsAndWrites
  RunTest.AStaleAddressIsReplacedAndATakenPortFails
  ServerTest.ABatchsAnswersAreBoundedInCountAndBytes
  SetupClient.AnswersByStatus
  StoredFiles.APhonesDeckTakesMembersOfEveryType
  StoredFiles.EveryReaderTakesMembersOfEveryType
  ViewerDirect.MovesOntoARealDirectPathAndBackWhenItGoesQuiet
  WorkPipeTest.TheLengthFieldIsCheckedBeforeAnythingIsRead
)
set(QM_SLOW_TESTS_WINDOWS
  Notifier.DeliversWritesBelowARootAndFollowsMissingRootsOnceTheyExist
  ReaderTest.TheWatcherReadsALogWhenItGrows
  TailTest.HeadScan
  TrayProgram.TheAnywhereSwitchStartsItAgainAndTheNewCopyRuns
  WindowsShellTest.AWindowThatTakesNoMessageHoldsUpOneCallAndNeitherTheOthersNorTheEnd
  WindowsShellTest.FocusAndFrontNameTheWindowInFront
  WindowsStream.GdiBranchWithTheSubstituteEncoder
  WorkKindTest.TheWatchPrintsTheFirstKindAtOnceAndEachChange
)

# The names and the patterns (as regular expressions) of the build's list.
function(qm_slow_tests names_var patterns_var)
  set(names)
  set(patterns)
  if(WIN32)
    set(listed ${QM_SLOW_TESTS_WINDOWS})
  else()
    set(listed ${QM_SLOW_TESTS_LINUX})
  endif()
  foreach(entry IN LISTS listed)
    if(entry MATCHES "[*]")
      string(REPLACE "." "\\." pattern "${entry}")
      string(REPLACE "*" ".*" pattern "${pattern}")
      list(APPEND patterns "^${pattern}$")
    else()
      list(APPEND names "${entry}")
    endif()
  endforeach()
  set(${names_var} "${names}" PARENT_SCOPE)
  set(${patterns_var} "${patterns}" PARENT_SCOPE)
endfunction()
