// The window's test programs, run one after the other by test_main.cpp.
#pragma once

#include <QObject>

// The main window driven as a user would: scans, Stop, Exit, the result
// view's menu and the vendor page.
class WindowTest : public QObject {
  Q_OBJECT
 private slots:
  // Qt Test finds these slots through the meta-object and runs them in the order they stand here.
  // One ending in _data is not a test itself: it fills the table for the slot of the same name
  // without the ending, which then runs once per row. So both halves of a pair must be renamed
  // together, and a plain member function added outside the private slots would not be run.
  void startsWithTheControlsInPlace_data();
  void startsWithTheControlsInPlace();
  void startsWithTitleVersionAndDesktopSelected();
  void chineseTextHasAFont();
  void progressLabelShowsWholeLines();
  void aboutPageKeepsNameAndVersionApart();
  void labelsNeverInterpretMarkup();
  void scanFillsResultViewAndStatusBar();
  void scanUsesTheFolderSelectedInTheTree();
  void virtualFolderEndsTheScanAtOnce();
  void scanEndingAtOnceSaysWhy_data();
  void scanEndingAtOnceSaysWhy();
  void stopDuringScanEmptiesLabelAndReenablesScan();
  void exitDuringScanClosesWindowAndWalkReturns();
  void longScanAnswersCommandsAtOnce_data();
  void longScanAnswersCommandsAtOnce();
  void foldersWithoutCandidatesStillHandleEvents();
  void invalidMaskShowsErrorAndReenablesScan_data();
  void invalidMaskShowsErrorAndReenablesScan();
  void nextScanEmptiesTheResults();
  void menuActionsHandOverTheTrimmedPath_data();
  void menuActionsHandOverTheTrimmedPath();
  void menuActionsWithoutSelectionDoNothing();
  void launchThatNoProgramTakesSaysSo_data();
  void launchThatNoProgramTakesSaysSo();
  void messageBoxesAreInTheWindowsLanguage();
  void vendorPageAddress();
  void signaturesComeFromTheDatabaseFile();
  void stateFolderDatabaseAndLocalListsAreUsed();
  void unreadableDatabaseKeepsTheShownCount();
  void emptySignatureNeverMatches();
  void brokenDatabaseIsNamedOncePerScan();
  void resultsEqualTheCommandsOutput();
  void resultsOnTheFixturesEqualTheCommands_data();
  void resultsOnTheFixturesEqualTheCommands();
};

// The window's smaller parts: style lookup, file URLs, the text viewer.
class WindowPartsTest : public QObject {
  Q_OBJECT
 private slots:
  // Neither class declares init or cleanup slots, or any field, so Qt Test resets nothing between
  // tests and nothing passes from one to the next through the object; each test has to bring its
  // own setup.
  void lightStyleIsFoundWithoutRegardToCase();
  void fileUrlKeepsBytesThatAreNotUtf8();
  void desktopLauncherHandsOverOneUrl();
  void desktopLauncherReportsWhatNoProgramTook();
  void viewerLocatesTheSignature_data();
  void viewerLocatesTheSignature();
  void viewerShowsTheFileAsTheScannerDecodesIt();
  void viewerNeitherHangsNorReadsWithoutLimit();
  void viewerPlacesADeepMatch();
  void deepPassFindsCodeAppendedToPictures();
};
