// The window's handlers: start-up, Scan, Stop, Exit, the result view's
// actions and the vendor page.
#include "app/main_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QtGlobal>
#include <exception>
#include <optional>

#include "app/folder_tree_view.h"
#include "app/launcher.h"
#include "app/window_messages.h"
#include "app/window_scan_host.h"
#include "scanner/scanner.h"
#include "vestrel_version.h"

namespace vestrel {

namespace {

// Removes leading and trailing bytes up to and including the space, as the
// path column's text is trimmed; these are ASCII, so trimming the bytes and
// trimming the shown text agree.
std::string TrimPath(const std::string& path) {
  std::size_t first = 0;
  std::size_t last = path.size();
  while (first < last && static_cast<unsigned char>(path[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(path[last - 1]) <= 0x20) --last;
  return path.substr(first, last - first);
}

std::string UserDesktopFolder() {
  return QFile::encodeName(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation)).toStdString();
}

// The state and local lists folders may be pointed elsewhere, as the
// command's are (tests never touch the real ones); with a trailing "/".
std::string FolderFromEnvironment(const char* variable, const char* fallback) {
  const QByteArray value = qgetenv(variable);
  if (value.isEmpty()) return fallback;
  return value.endsWith('/') ? value.toStdString() : value.toStdString() + "/";
}

constexpr int kHitRole = Qt::UserRole;

// The product title: the window's caption and the title of its message boxes.
constexpr char kAppTitle[] = "Vestrel";

}  // namespace

QString WindowVersionText() { return QStringLiteral(VESTREL_VERSION " 20141201"); }

MainWindow::MainWindow(MainWindowEnvironment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)) {
  if (environment_.programFolder.empty()) environment_.programFolder = ProgramFolder();
  if (environment_.stateFolder.empty())
    environment_.stateFolder = FolderFromEnvironment("VESTREL_STATE_DIR", kStateFolder);
  if (environment_.localListsFolder.empty())
    environment_.localListsFolder = FolderFromEnvironment("VESTREL_SIGNATURES_DIR", kLocalListsFolder);
  if (!environment_.desktopFolder) environment_.desktopFolder = UserDesktopFolder();
  settings_ = environment_.settings ? *environment_.settings : LoadSettings(false);
  // A settings file someone else could have written was passed over; the
  // defaults stand in for it, and the terminal says which file and why.
  for (const std::string& warning : settings_.warnings) qWarning("vestrel: %s", warning.c_str());
  launcher_ = environment_.launcher ? environment_.launcher : std::shared_ptr<Launcher>(MakeDesktopLauncher(this));
  launcher_->SetFailureHandler(
      [this](const LaunchFailure& failure) { ShowMessageBox(LaunchFailureMessage(failure), QMessageBox::Warning); });

  CreateControls();

  connect(scanButton_, &QPushButton::clicked, this, &MainWindow::onScanClicked);
  connect(stopButton_, &QPushButton::clicked, this, &MainWindow::onStopClicked);
  connect(exitButton_, &QPushButton::clicked, this, &MainWindow::onExitClicked);
  connect(loadDatabaseButton_, &QPushButton::clicked, this, &MainWindow::reloadSignatures);
  connect(updateButton_, &QPushButton::clicked, this, &MainWindow::openVendorPage);
  connect(openFileAction_, &QAction::triggered, this, &MainWindow::onOpenFileTriggered);
  connect(viewAsTextAction_, &QAction::triggered, this, &MainWindow::onViewAsTextTriggered);
  connect(showInFolderAction_, &QAction::triggered, this, &MainWindow::onShowInFolderTriggered);
  connect(folderTree_, &QTreeWidget::currentItemChanged, this, &MainWindow::FollowTreeSelection);
  FollowTreeSelection();

  StartUp();
}

// A launcher handed in may outlive the window.
MainWindow::~MainWindow() { launcher_->SetFailureHandler({}); }

void MainWindow::StartUp() {
  versionLabel_->setText(QStringLiteral("Ver:") + WindowVersionText());
  versionLabel_->adjustSize();
  setWindowTitle(QString::fromLatin1(kAppTitle));
  ProvisionDatabase(environment_.programFolder);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The second pass keeps its text in memory, so no scratch file is left to
  // remove; a running walk goes on until it returns.
  event->accept();
  emit windowClosed();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // A click is a left-button release over the label, as for a button.
  if (watched == webSiteLabel_ && event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && webSiteLabel_->rect().contains(mouse->position().toPoint()))
      openVendorPage();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void MainWindow::FollowTreeSelection() {
  // The scan root follows every selection in the tree. A virtual node has no
  // folder: its root is empty rather than its caption, which a folder of that
  // name in the working folder would match.
  const QTreeWidgetItem* item = folderTree_->currentItem();
  scanRoot_ = item == nullptr || FolderTreeView::IsVirtual(item) ? std::string() : FolderTreeView::NativePath(item);
}

void MainWindow::onScanClicked() {
  scanButton_->setEnabled(false);
  resultView_->clear();
  hits_.clear();
  stopRequested_ = false;
  // Every scan starts from nothing, one that ends at once included.
  ShowFoundCount(0);
  ShowCurrentPath(u"...");
  QCoreApplication::processEvents();

  // The walk keeps the masks and the folder it was given while the user edits
  // the masks or browses the tree.
  const std::u16string masks = maskBox_->currentText().toStdU16String();
  const std::string root = scanRoot_;
  const QTreeWidgetItem* selected = folderTree_->currentItem();
  std::optional<ScanRefusal> refusal = LoadSignaturesForScan();
  if (!refusal) refusal = CheckScanFolder(root, selected != nullptr ? selected->text(0) : QString());
  if (!refusal) refusal = CheckMasks(masks);
  if (refusal) {
    EndScanAtOnce(*refusal);
    return;
  }

  bool failed = false;
  try {
    // The deep pass, unless the settings turn it off (deep_scan = false);
    // compiled byte matchers are kept in the user's cache folder.
    EngineOptions engine;
    engine.deepPass = settings_.deepScan;
    engine.flow = settings_.flowScan ? FlowPass::On : FlowPass::Off;
    engine.matchers = MatcherOptionsFromEnvironment(true);
    const CompiledSignatures compiled(signatures_, engine);
    // One job: each candidate is checked before the walk goes on, so the
    // label, the rows and a stop request keep step with the walk.
    ScanOptions options;
    options.deep = compiled.deep();
    WindowScanHost host({[this](std::u16string_view text) { ShowCurrentPath(text); },
                         [this](std::size_t count) { ShowFoundCount(count); },
                         [this](const Hit& hit) { RecordHit(hit); }, [this] { return StopRequested(); }});
    Scanner scanner(host, compiled.index(), options);
    scanner.ScanFolder(root, FileTypeFilter::Parse(masks), true);
  } catch (const std::exception& error) {
    // The box is in the window's language; the details go to the terminal.
    qWarning("vestrel: the scan failed: %s", error.what());
    failed = true;
  }
  scanButton_->setEnabled(true);
  if (failed) {
    ShowCurrentPath(kWalkFailedText);
    ShowMessageBox(WalkFailedMessage(), QMessageBox::Critical);
  }
}

void MainWindow::EndScanAtOnce(const ScanRefusal& refusal) {
  ShowCurrentPath(refusal.reason.toStdU16String());
  scanButton_->setEnabled(true);
  if (!refusal.message.isEmpty()) ShowMessageBox(refusal.message, QMessageBox::Critical);
}

void MainWindow::ShowMessageBox(const QString& text, int icon) {
  if (environment_.showError) {
    environment_.showError(text);
    return;
  }
  QMessageBox box(static_cast<QMessageBox::Icon>(icon), QString::fromLatin1(kAppTitle), text, QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
  // A box is a window of its own and does not take the window's font, nor do
  // its parts under the style sheet.
  box.setFont(font());
  for (QWidget* part : box.findChildren<QWidget*>()) part->setFont(font());
  box.exec();
}

void MainWindow::onStopClicked() { stopRequested_ = true; }

void MainWindow::onExitClicked() {
  stopButton_->click();
  close();
}

void MainWindow::reloadSignatures() {
  if (const std::optional<ScanRefusal> refusal = LoadSignaturesForScan())
    ShowMessageBox(refusal->message, QMessageBox::Critical);
}

// The state folder's database, the program folder's or the built-in set,
// with the local lists on top; databaseFile becomes the file in use (or the
// one that failed), and the passed-over files are named on the terminal.
LoadedSignatures MainWindow::LoadInstalled(std::string& databaseFile, const std::string& password) const {
  SignatureLocations locations;
  locations.programFolder = environment_.programFolder;
  locations.stateFolder = environment_.stateFolder;
  locations.localListsFolder = environment_.localListsFolder;
  InstalledSignatures installed = LoadInstalledSignatures(locations, password);
  for (const std::string& warning : installed.warnings) qWarning("vestrel: %s", warning.c_str());
  if (!installed.loaded.file.empty()) databaseFile = installed.loaded.file;
  return std::move(installed.loaded);
}

std::optional<ScanRefusal> MainWindow::LoadSignaturesForScan() {
  signatures_.clear();
  std::string databaseFile = environment_.programFolder + kDatabaseFileName;
  const std::string& password = settings_.databasePassword;
  LoadedSignatures loaded;
  try {
    if (environment_.loadSignatures) {
      loaded = environment_.loadSignatures(databaseFile, password);
    } else {
      loaded = LoadInstalled(databaseFile, password);
    }
  } catch (const std::exception& error) {
    qWarning("vestrel: the signature database could not be loaded: %s", error.what());
    loaded = LoadedSignatures{};
    loaded.source = DatabaseSource::Unreadable;
  }
  if (!loaded.problem.empty())
    qWarning("vestrel: the signature database %s: %s", databaseFile.c_str(), loaded.problem.c_str());
  // A file that cannot be read leaves the count as it was.
  if (loaded.source != DatabaseSource::Unreadable)
    signatureCountPanel_->setText(QStringLiteral("木马特征码:%1条").arg(loaded.signatures.size()));
  if (std::optional<ScanRefusal> refusal = CheckSignatures(loaded, databaseFile)) return refusal;
  // Lines that did not decrypt are left out (as empty signatures they would
  // flag every file). Say so once per scan, then scan with what decrypted.
  const QString warning = LeftOutLinesWarning(loaded, databaseFile);
  signatures_ = std::move(loaded.signatures);
  if (!warning.isEmpty()) ShowMessageBox(warning, QMessageBox::Warning);
  return std::nullopt;
}

// --- What a scan shows (the window's scan host calls these) -----------

void MainWindow::ShowCurrentPath(std::u16string_view text) {
  const QString caption = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
  progressLabel_->setText(caption);
  emit currentPathShown(caption);
}

bool MainWindow::StopRequested() { return stopRequested_; }

void MainWindow::RecordHit(const Hit& hit) {
  auto* row =
      new QTreeWidgetItem(QStringList{QString::fromStdU16String(ExtractFileName(hit.path)),
                                      QString::fromStdU16String(hit.signature), QString::fromStdU16String(hit.path)});
  row->setData(0, kHitRole, static_cast<qulonglong>(hits_.size()));
  hits_.push_back(hit);
  resultView_->addTopLevelItem(row);
}

void MainWindow::ShowFoundCount(std::size_t count) {
  foundCountPanel_->setText(QStringLiteral("发现%1个疑似文件").arg(count));
}

// --- The result view's actions -------------------------------------------

const Hit* MainWindow::HitOfRow(int row) const {
  const QTreeWidgetItem* item = resultView_->topLevelItem(row);
  if (item == nullptr) return nullptr;
  const qulonglong index = item->data(0, kHitRole).toULongLong();
  return index < hits_.size() ? &hits_[index] : nullptr;
}

void MainWindow::ForEachSelectedPath(const std::function<void(const std::string&, const Hit&)>& act) {
  for (int row = resultView_->topLevelItemCount() - 1; row >= 0; --row) {
    if (!resultView_->topLevelItem(row)->isSelected()) continue;
    if (const Hit* hit = HitOfRow(row)) act(TrimPath(hit->nativePath), *hit);
  }
}

void MainWindow::onOpenFileTriggered() {
  ForEachSelectedPath([this](const std::string& path, const Hit&) { launcher_->OpenFile(path); });
}

void MainWindow::onViewAsTextTriggered() {
  ForEachSelectedPath([this](const std::string& path, const Hit& hit) {
    launcher_->ViewAsText(path, QString::fromStdU16String(hit.signature));
  });
}

void MainWindow::onShowInFolderTriggered() {
  ForEachSelectedPath([this](const std::string& path, const Hit&) { launcher_->ShowInFolder(path); });
}

// --- The vendor page -----------------------------------------------------

QUrl MainWindow::VendorPageUrl() const {
  // The version holds a space: it goes into the query percent-encoded, never
  // as a raw space for the browser to guess at.
  QUrl url(QStringLiteral("http://") + QString::fromStdString(settings_.vendorHost) + QStringLiteral("/"));
  url.setQuery(QStringLiteral("qq=Quillmoth") + QString::fromLatin1(QUrl::toPercentEncoding(WindowVersionText())),
               QUrl::StrictMode);
  return url;
}

void MainWindow::openVendorPage() { launcher_->OpenUrl(VendorPageUrl()); }

}  // namespace vestrel
