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
#include <exception>
#include <optional>

#include "app/launcher.h"
#include "app/shell_tree_view.h"
#include "app/window_scan_host.h"
#include "scanner/scanner.h"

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

constexpr int kHitRole = Qt::UserRole;

// The product title: the window's caption and the title of its message boxes.
constexpr char kAppTitle[] = "Vestrel";

}  // namespace

MainWindow::MainWindow(MainWindowEnvironment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)) {
  if (environment_.programFolder.empty()) environment_.programFolder = ProgramFolder();
  if (!environment_.desktopFolder) environment_.desktopFolder = UserDesktopFolder();
  settings_ = environment_.settings ? *environment_.settings : LoadSettings(false);
  launcher_ = environment_.launcher ? environment_.launcher : std::shared_ptr<Launcher>(MakeDesktopLauncher(this));

  CreateControls();

  connect(scanButton, &QPushButton::clicked, this, &MainWindow::onScanClicked);
  connect(stopButton, &QPushButton::clicked, this, &MainWindow::onStopClicked);
  connect(exitButton, &QPushButton::clicked, this, &MainWindow::onExitClicked);
  connect(loadDatabaseButton, &QPushButton::clicked, this, &MainWindow::reloadSignatures);
  connect(updateButton, &QPushButton::clicked, this, &MainWindow::openVendorPage);
  connect(openFileAction, &QAction::triggered, this, &MainWindow::onOpenFileTriggered);
  connect(viewAsTextAction, &QAction::triggered, this, &MainWindow::onViewAsTextTriggered);
  connect(showInFolderAction, &QAction::triggered, this, &MainWindow::onShowInFolderTriggered);
  connect(folderTree, &QTreeWidget::currentItemChanged, this, &MainWindow::FollowTreeSelection);
  FollowTreeSelection();

  StartUp();
}

MainWindow::~MainWindow() = default;

void MainWindow::StartUp() {
  versionLabel->setText(QStringLiteral("Ver:") + versionBox->text());
  versionLabel->adjustSize();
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
  if (watched == webSiteLabel && event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && webSiteLabel->rect().contains(mouse->position().toPoint()))
      openVendorPage();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void MainWindow::FollowTreeSelection() {
  // The scan root follows every selection in the tree. A virtual node has no
  // folder: its root is empty rather than its caption, which a folder of that
  // name in the working folder would match.
  const QTreeWidgetItem* item = folderTree->currentItem();
  scanRoot_ = item == nullptr || ShellTreeView::IsVirtual(item) ? std::string() : ShellTreeView::NativePath(item);
}

void MainWindow::onScanClicked() {
  scanButton->setEnabled(false);
  reloadSignatures();
  resultView->clear();
  hits_.clear();
  stopRequested_ = false;
  ShowCurrentPath(u"...");
  QCoreApplication::processEvents();

  // The walk keeps the masks and the folder it was given while the user edits
  // the masks or browses the tree.
  const std::u16string masks = maskBox->currentText().toStdU16String();
  const std::string root = scanRoot_;
  QString failure;
  try {
    // The deep pass, unless the settings turn it off (deep_scan = false).
    std::optional<DeepSignatures> deep;
    if (settings_.deepScan) deep.emplace(signatures_);
    const SignatureIndex index(signatures_);
    // One job: each candidate is checked before the walk goes on, so the
    // label, the rows and a stop request keep step with the walk.
    ScanOptions options;
    options.deep = deep ? &*deep : nullptr;
    WindowScanHost host({[this](std::u16string_view text) { ShowCurrentPath(text); },
                         [this](std::size_t count) { ShowFoundCount(count); },
                         [this](const Hit& hit) { RecordHit(hit); }, [this] { return StopRequested(); }});
    Scanner scanner(host, index, options);
    scanner.ScanFolder(root, masks, true);
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  scanButton->setEnabled(true);
  if (!failure.isEmpty()) ShowMessageBox(failure, QMessageBox::Critical);
}

void MainWindow::ShowMessageBox(const QString& text, int icon) {
  if (environment_.showError) {
    environment_.showError(text);
    return;
  }
  QMessageBox box(static_cast<QMessageBox::Icon>(icon), QString::fromLatin1(kAppTitle), text, QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void MainWindow::onStopClicked() { stopRequested_ = true; }

void MainWindow::onExitClicked() {
  stopButton->click();
  close();
}

void MainWindow::reloadSignatures() {
  signatures_.clear();
  const std::string databaseFile = environment_.programFolder + kDatabaseFileName;
  const std::string& password = settings_.databasePassword;
  try {
    const LoadedSignatures loaded = environment_.loadSignatures ? environment_.loadSignatures(databaseFile, password)
                                                                : LoadSignatures(databaseFile, password);
    // A file that cannot be read leaves the list empty and the count as it was.
    if (loaded.source == DatabaseSource::Unreadable) return;
    signatures_ = loaded.signatures;
    signatureCountPanel->setText(QStringLiteral("木马特征码:%1条").arg(signatures_.size()));
    // Lines that did not decrypt are left out; they used to become empty
    // signatures that flagged every file. Say so once per scan, then scan
    // with what decrypted.
    if (const std::string warning = UndecodableLinesWarning(loaded); !warning.empty())
      ShowMessageBox(QString::fromStdString(warning), QMessageBox::Warning);
  } catch (const std::exception&) {
    // Loading never shows an error; the scan then flags what the list holds.
  }
}

// --- What a scan shows (the window's scan host calls these) -----------

void MainWindow::ShowCurrentPath(std::u16string_view text) {
  const QString caption = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
  progressLabel->setText(caption);
  emit currentPathShown(caption);
}

bool MainWindow::StopRequested() { return stopRequested_; }

void MainWindow::RecordHit(const Hit& hit) {
  auto* row = new QTreeWidgetItem(QStringList{QString::fromStdU16String(ExtractFileName(hit.path)),
                                              QString::fromStdU16String(hit.signature),
                                              QString::fromStdU16String(hit.path)});
  row->setData(0, kHitRole, static_cast<qulonglong>(hits_.size()));
  hits_.push_back(hit);
  resultView->addTopLevelItem(row);
}

void MainWindow::ShowFoundCount(std::size_t count) {
  foundCountPanel->setText(QStringLiteral("发现%1个疑似文件").arg(count));
}

// --- The result view's actions -------------------------------------------

const Hit* MainWindow::HitOfRow(int row) const {
  const QTreeWidgetItem* item = resultView->topLevelItem(row);
  if (item == nullptr) return nullptr;
  const qulonglong index = item->data(0, kHitRole).toULongLong();
  return index < hits_.size() ? &hits_[index] : nullptr;
}

void MainWindow::ForEachSelectedPath(const std::function<void(const std::string&, const Hit&)>& act) {
  for (int row = resultView->topLevelItemCount() - 1; row >= 0; --row) {
    if (!resultView->topLevelItem(row)->isSelected()) continue;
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
  return QUrl(QStringLiteral("http://") + QString::fromStdString(settings_.vendorHost) +
              QStringLiteral("/?qq=Quillmoth") + versionBox->text());
}

void MainWindow::openVendorPage() { launcher_->OpenUrl(VendorPageUrl()); }

}  // namespace vestrel
