// The main window: its controls, the Scan, Stop and Exit commands, the result
// view's actions and the About and vendor pages. The window also holds a
// scan's working state: the signature list, the scan root, the stop request
// and the hits behind the result rows.
#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/scan_checks.h"
#include "scanner/scanner.h"
#include "signatures/signatures.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTabWidget;
class QTreeWidget;

namespace vestrel {

class Launcher;
class FolderTreeView;

// What the window takes from its surroundings. Empty members mean the real
// program's choice, so the entry point passes a default-constructed value.
struct MainWindowEnvironment {
  // The folder holding the database file, with a trailing "/" (default: the
  // executable's folder).
  std::string programFolder;
  // Password, vendor host and e-mail (default: the settings files).
  std::optional<Settings> settings;
  // The folder the desktop node stands for (default: the user's desktop).
  std::optional<std::string> desktopFolder;
  // Starts other programs (default: the desktop's).
  std::shared_ptr<Launcher> launcher;
  // Shows a message in a box: why a scan ended at once or failed, a warning
  // about the database, a launch that no program took (default: a message
  // box).
  std::function<void(const QString&)> showError;
  // The state folder, searched for a database before the program folder,
  // and the local lists folder, both with a trailing "/" (default:
  // $VESTREL_STATE_DIR or /var/lib/vestrel/, $VESTREL_SIGNATURES_DIR or
  // /etc/vestrel/signatures.d/).
  std::string stateFolder;
  std::string localListsFolder;
  // Produces the signatures at every scan (default: the installed search of
  // signatures/provisioning.h, which this replaces whole).
  std::function<LoadedSignatures(const std::string& databaseFile, const std::string& password)> loadSignatures;
};

// The window's version text: the program's version (project() in the top
// CMakeLists.txt) and its release date. The About page, the label over the
// banner and the vendor page's address all show this one text.
QString WindowVersionText();

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  explicit MainWindow(MainWindowEnvironment environment = {}, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The controls the window's tests drive or look at. Each also carries its
  // long-standing name as its Qt object name (see main_window_layout.cpp), by
  // which the style sheet and the layout test find it.
  QLabel* VersionLabel() const { return versionLabel_; }
  QTabWidget* DatabasePages() const { return databasePages_; }
  QLabel* FoundCountPanel() const { return foundCountPanel_; }
  QLabel* BlankPanel() const { return blankPanel_; }
  QLabel* SignatureCountPanel() const { return signatureCountPanel_; }
  QPushButton* ExitButton() const { return exitButton_; }
  QTabWidget* Pages() const { return pages_; }
  QWidget* ScanPage() const { return scanPage_; }
  QGroupBox* ScanGroup() const { return scanGroup_; }
  FolderTreeView* FolderTree() const { return folderTree_; }
  QComboBox* MaskBox() const { return maskBox_; }
  QTreeWidget* ResultView() const { return resultView_; }
  QLabel* ProgressLabel() const { return progressLabel_; }
  QWidget* AboutPage() const { return aboutPage_; }
  QLabel* ProductNameLabel() const { return productNameLabel_; }
  QLabel* VersionCaptionLabel() const { return versionCaptionLabel_; }
  QLineEdit* VersionBox() const { return versionBox_; }
  QLabel* WebSiteLabel() const { return webSiteLabel_; }
  QLabel* EmailLabel() const { return emailLabel_; }
  QPlainTextEdit* UpdateNotesText() const { return updateNotesText_; }
  QPushButton* UpdateButton() const { return updateButton_; }
  QPushButton* ScanButton() const { return scanButton_; }
  QPushButton* StopButton() const { return stopButton_; }
  QMenu* ResultMenu() const { return resultMenu_; }
  QAction* OpenFileAction() const { return openFileAction_; }
  QAction* ViewAsTextAction() const { return viewAsTextAction_; }
  QAction* ShowInFolderAction() const { return showInFolderAction_; }

  // The scan root: the folder selected in the tree, as native bytes; empty
  // for a virtual node, which has no folder.
  const std::string& ScanRoot() const { return scanRoot_; }
  // The vendor page address.
  QUrl VendorPageUrl() const;
  // The hit behind a row of the result view.
  const Hit* HitOfRow(int row) const;

  // What a scan shows (through a WindowScanHost).
  void ShowCurrentPath(std::u16string_view text);
  bool StopRequested();
  void RecordHit(const Hit& hit);
  void ShowFoundCount(std::size_t count);

 public slots:
  // Scan: empties the results and the found count, reloads the signatures
  // and walks the scan root; returns when the walk has. A scan that cannot
  // start (no usable signatures, no folder, a malformed mask) ends at once
  // and says why.
  void onScanClicked();
  // Stop: the walk ends each folder level at its next candidate.
  void onStopClicked();
  // Exit: Stop, then closes the window.
  void onExitClicked();
  // Reads the signature list from the database file and shows its count (at
  // every scan, and the hidden load button); a box says when it cannot be
  // used.
  void reloadSignatures();
  // The result view's menu, on the selected row: open the file, view it as
  // text, show it in its folder.
  void onOpenFileTriggered();
  void onViewAsTextTriggered();
  void onShowInFolderTriggered();
  // The Update button and the web-site line of the About page.
  void openVendorPage();

 signals:
  // The current-path label changed (a candidate's path, "扫描完成..." or "").
  void currentPathShown(const QString& text);
  // The window was closed (Exit or the title bar); the program ends once
  // control is back in its event loop.
  void windowClosed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Sets the title and the version label and writes the database file when
  // it is missing.
  void StartUp();
  void CreateControls();
  void CreateScanPage();
  void CreateAboutPages();
  void CreateResultView();
  void FollowTreeSelection();
  // Loads the signatures as reloadSignatures does; returns why a scan cannot
  // use them (a warning about left-out lines is shown here).
  std::optional<ScanRefusal> LoadSignaturesForScan();
  LoadedSignatures LoadInstalled(std::string& databaseFile, const std::string& password) const;
  void EndScanAtOnce(const ScanRefusal& refusal);
  // In the window's language and font; the text can be selected and copied
  // (a path, an address). icon: a QMessageBox::Icon.
  void ShowMessageBox(const QString& text, int icon);
  // Calls act with the trimmed native path of every selected row, last first.
  void ForEachSelectedPath(const std::function<void(const std::string&, const Hit&)>& act);

  // The window's controls (made by CreateControls).
  QLabel* bannerImage_ = nullptr;
  QLabel* versionLabel_ = nullptr;
  QTabWidget* databasePages_ = nullptr;
  QWidget* databasePage_ = nullptr;
  QPushButton* loadDatabaseButton_ = nullptr;
  QStatusBar* statusBar_ = nullptr;
  QLabel* foundCountPanel_ = nullptr;
  QLabel* blankPanel_ = nullptr;
  QLabel* signatureCountPanel_ = nullptr;
  QPushButton* exitButton_ = nullptr;
  QTabWidget* pages_ = nullptr;
  QWidget* scanPage_ = nullptr;
  QGroupBox* scanGroup_ = nullptr;
  QLabel* scanPathLabel_ = nullptr;
  FolderTreeView* folderTree_ = nullptr;
  QLabel* fileTypesLabel_ = nullptr;
  QComboBox* maskBox_ = nullptr;
  QTreeWidget* resultView_ = nullptr;
  QLabel* progressLabel_ = nullptr;
  QWidget* aboutPage_ = nullptr;
  QGroupBox* aboutGroup_ = nullptr;
  QLabel* productNameLabel_ = nullptr;
  QLabel* versionCaptionLabel_ = nullptr;
  QLineEdit* versionBox_ = nullptr;
  QLabel* webSiteLabel_ = nullptr;
  QLabel* emailLabel_ = nullptr;
  QWidget* updateNotesPage_ = nullptr;
  QGroupBox* updateNotesGroup_ = nullptr;
  QPlainTextEdit* updateNotesText_ = nullptr;
  QPushButton* updateButton_ = nullptr;
  QPushButton* scanButton_ = nullptr;
  QPushButton* stopButton_ = nullptr;
  QMenu* resultMenu_ = nullptr;
  QAction* openFileAction_ = nullptr;
  QAction* viewAsTextAction_ = nullptr;
  QAction* showInFolderAction_ = nullptr;

  MainWindowEnvironment environment_;
  Settings settings_;
  std::shared_ptr<Launcher> launcher_;
  // Replaced from the database file at the start of every scan.
  SignatureList signatures_;
  std::string scanRoot_;
  // Set by Stop (and Exit), cleared when a scan starts; the walk looks at it
  // at each candidate.
  bool stopRequested_ = false;
  std::vector<Hit> hits_;  // each row of resultView holds the index of its hit
};

}  // namespace vestrel
