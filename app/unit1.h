// The main window: its controls, the Scan, Stop and Exit commands, the result
// view's actions and the About and vendor pages. The window is also where a
// scan's working state lives (signature list, hit list, current path).
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scanner/scanner.h"
#include "signatures/signatures.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTabWidget;
class QTextEdit;
class QTreeWidget;

namespace vestrel {

class Launcher;
class ShellTreeView;

// What the window takes from its surroundings. Empty members mean the real
// program's choice, so the entry point passes a default-constructed value.
struct FormEnvironment {
  // The folder holding the database file, with a trailing "/" (default: the
  // executable's folder).
  std::string programFolder;
  // Password, vendor host and e-mail (default: the settings files).
  std::optional<Settings> settings;
  // The folder the desktop node stands for (default: the user's desktop).
  std::optional<std::string> desktopFolder;
  // Starts other programs (default: the desktop's).
  std::shared_ptr<Launcher> launcher;
  // Shows an error of the walk or a warning about the database in a box
  // (default: a message box).
  std::function<void(const QString&)> showError;
  // Produces the signatures at every scan (default: the database file).
  std::function<LoadedSignatures(const std::string& databaseFile, const std::string& password)> loadSignatures;
};

// The window's version text.
inline constexpr char kSoftwareVersion[] = "1.08 20141201";

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(FormEnvironment environment = {}, QWidget* parent = nullptr);
  ~TForm1() override;

  // The window's controls, named as the window names them.
  QLabel* Image1;
  QLabel* Label_Ver;
  QTabWidget* PageControl1;
  QWidget* TabSheet1;
  QListWidget* ListBox_WindowsTitleList_Official;
  QPushButton* Button_LoadDatabase;
  QStatusBar* StatusBar1;
  QLabel* StatusPanels[3];
  QPushButton* Button2;
  QTabWidget* c;
  QWidget* TabSheet4;
  QGroupBox* GroupBox1;
  QLabel* lbl1;
  ShellTreeView* ShellTreeView1;
  QLabel* Label4;
  QComboBox* ComboBox1;
  QComboBox* cbb1;
  QTreeWidget* ListView1;
  QListWidget* ListBox_FileList;
  QTextEdit* RichEdit1;
  QPlainTextEdit* Memo1;
  QLabel* ScanLable;
  QWidget* TabSheet5;
  QGroupBox* GroupBox2;
  QLabel* Label1;
  QLineEdit* Edit_SoftVer;
  QLabel* Label2;
  QLabel* Label3;
  QWidget* TabSheet2;
  QGroupBox* GroupBox4;
  QPlainTextEdit* Memo2;
  QPushButton* Button1;
  QPushButton* Button_StatScan;
  QPushButton* Button_StopScan;
  QMenu* PopupMenu2;
  QAction* N4;
  QAction* N5;
  QAction* N6;

  // The texts the window's unit holds.
  QString StopRequest;
  QString LastSignature;
  QString DatabasePassword;
  QString AppTitle;

  // The scan root: the path named by cbb1, as native bytes.
  std::string ScanRoot() const;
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
  void FormCreate();
  void FormClose();
  void Button_StatScanClick();
  void Button_StopScanClick();
  void Button2Click();
  void Button_LoadDatabaseClick();
  void N4Click();
  void N5Click();
  void N6Click();
  void Button1Click();
  void Label2Click();

 signals:
  // The current-path label changed (a candidate's path, "扫描完成..." or "").
  void currentPathShown(const QString& text);
  // The window was closed (Exit or the title bar); the program ends once
  // control is back in its event loop.
  void formClosed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  void CreateScanPage();
  void CreateAboutPages();
  void CreateResultView();
  void FollowTreeSelection();
  // icon: a QMessageBox::Icon.
  void ShowMessageBox(const QString& text, int icon);
  // Calls act with the trimmed native path of every selected row, last first.
  void ForEachSelectedPath(const std::function<void(const std::string&, const Hit&)>& act);

  FormEnvironment environment_;
  Settings settings_;
  std::shared_ptr<Launcher> launcher_;
  std::vector<Hit> hits_;  // row i of ListView1 shows hits_[i]
};

}  // namespace vestrel
