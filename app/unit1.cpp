// The window's handlers: start-up, Scan, Stop, Exit, the result view's
// actions and the vendor page.
#include "app/unit1.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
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

}  // namespace

TForm1::TForm1(FormEnvironment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)) {
  if (environment_.programFolder.empty()) environment_.programFolder = ProgramFolder();
  if (!environment_.desktopFolder) environment_.desktopFolder = UserDesktopFolder();
  settings_ = environment_.settings ? *environment_.settings : LoadSettings(false);
  launcher_ = environment_.launcher ? environment_.launcher : std::shared_ptr<Launcher>(MakeDesktopLauncher(this));

  CreateControls();

  connect(Button_StatScan, &QPushButton::clicked, this, &TForm1::Button_StatScanClick);
  connect(Button_StopScan, &QPushButton::clicked, this, &TForm1::Button_StopScanClick);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(Button_LoadDatabase, &QPushButton::clicked, this, &TForm1::Button_LoadDatabaseClick);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(N4, &QAction::triggered, this, &TForm1::N4Click);
  connect(N5, &QAction::triggered, this, &TForm1::N5Click);
  connect(N6, &QAction::triggered, this, &TForm1::N6Click);
  connect(ShellTreeView1, &QTreeWidget::currentItemChanged, this, &TForm1::FollowTreeSelection);
  FollowTreeSelection();

  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() {
  AppTitle = QStringLiteral("Vestrel");
  Label_Ver->setText(QStringLiteral("Ver:") + Edit_SoftVer->text());
  Label_Ver->adjustSize();
  setWindowTitle(AppTitle);
  DatabasePassword = QString::fromStdString(settings_.databasePassword);
  ProvisionDatabase(environment_.programFolder);
}

void TForm1::FormClose() {
  // The second pass keeps its text in memory, so no scratch file is left to
  // remove; a running walk goes on until it returns.
}

void TForm1::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
  emit formClosed();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // A click is a left-button release over the label, as for a button.
  if (watched == Label2 && event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && Label2->rect().contains(mouse->position().toPoint())) Label2Click();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TForm1::FollowTreeSelection() {
  // cbb1 always names the folder selected in the tree. A virtual node has no
  // folder: its caption is shown, and its root is empty rather than the
  // caption, which a folder of that name in the working folder would match.
  cbb1->clear();
  const QTreeWidgetItem* item = ShellTreeView1->currentItem();
  if (item == nullptr) return;
  if (ShellTreeView::IsVirtual(item)) {
    cbb1->addItem(item->text(0), QByteArray());
  } else {
    const QByteArray path = QByteArray::fromStdString(ShellTreeView::NativePath(item));
    cbb1->addItem(QFile::decodeName(path), path);
  }
}

std::string TForm1::ScanRoot() const {
  if (cbb1->currentIndex() < 0) return {};
  return cbb1->currentData().toByteArray().toStdString();
}

void TForm1::Button_StatScanClick() {
  Button_StatScan->setEnabled(false);
  Button_LoadDatabase->click();
  ListBox_FileList->clear();
  ListView1->clear();
  hits_.clear();
  StopRequest.clear();
  ShowCurrentPath(u"...");
  QCoreApplication::processEvents();

  const std::u16string masks = ComboBox1->currentText().toStdU16String();
  const std::string root = ScanRoot();
  QString failure;
  try {
    SignatureList signatures;
    for (int i = 0; i < ListBox_WindowsTitleList_Official->count(); ++i)
      signatures.push_back(ListBox_WindowsTitleList_Official->item(i)->text().toStdU16String());
    // The deep pass, unless the settings turn it off (deep_scan = false).
    std::optional<DeepSignatures> deep;
    if (settings_.deepScan) deep.emplace(signatures);
    const SignatureIndex index(std::move(signatures));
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
  Button_StatScan->setEnabled(true);
  if (!failure.isEmpty()) ShowMessageBox(failure, QMessageBox::Critical);
}

void TForm1::ShowMessageBox(const QString& text, int icon) {
  if (environment_.showError) {
    environment_.showError(text);
    return;
  }
  QMessageBox box(static_cast<QMessageBox::Icon>(icon), AppTitle, text, QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void TForm1::Button_StopScanClick() { StopRequest = QStringLiteral("stop"); }

void TForm1::Button2Click() {
  Button_StopScan->click();
  close();
}

void TForm1::Button_LoadDatabaseClick() {
  ListBox_WindowsTitleList_Official->clear();
  const std::string databaseFile = environment_.programFolder + kDatabaseFileName;
  const std::string password = DatabasePassword.toStdString();
  try {
    const LoadedSignatures loaded = environment_.loadSignatures ? environment_.loadSignatures(databaseFile, password)
                                                                : LoadSignatures(databaseFile, password);
    // A file that cannot be read leaves the list empty and the count as it was.
    if (loaded.source == DatabaseSource::Unreadable) return;
    for (const std::u16string& signature : loaded.signatures)
      ListBox_WindowsTitleList_Official->addItem(QString::fromStdU16String(signature));
    StatusPanels[2]->setText(QStringLiteral("木马特征码:%1条").arg(ListBox_WindowsTitleList_Official->count()));
    // Lines that did not decrypt are left out; they used to become empty
    // signatures that flagged every file. Say so once per scan, then scan
    // with what decrypted.
    if (const std::string warning = UndecodableLinesWarning(loaded); !warning.empty())
      ShowMessageBox(QString::fromStdString(warning), QMessageBox::Warning);
  } catch (const std::exception&) {
    // Loading never shows an error; the scan then flags what the list holds.
  }
}

// --- How the walk reports to the window ---------------------------------

void TForm1::ShowCurrentPath(std::u16string_view text) {
  const QString caption = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
  ScanLable->setText(caption);
  emit currentPathShown(caption);
}

bool TForm1::StopRequested() { return StopRequest == QStringLiteral("stop"); }

void TForm1::RecordHit(const Hit& hit) {
  LastSignature = QString::fromStdU16String(hit.signature);
  ListBox_FileList->addItem(QString::fromStdU16String(hit.Entry()));
  const QString path = QString::fromStdU16String(hit.path);
  auto* row = new QTreeWidgetItem(
      QStringList{QString::fromStdU16String(ExtractFileName(hit.path)), LastSignature, path});
  row->setData(0, kHitRole, static_cast<qulonglong>(hits_.size()));
  hits_.push_back(hit);
  ListView1->addTopLevelItem(row);
}

void TForm1::ShowFoundCount(std::size_t count) {
  StatusPanels[0]->setText(QStringLiteral("发现%1个疑似文件").arg(count));
}

// --- The result view's actions -------------------------------------------

const Hit* TForm1::HitOfRow(int row) const {
  const QTreeWidgetItem* item = ListView1->topLevelItem(row);
  if (item == nullptr) return nullptr;
  const qulonglong index = item->data(0, kHitRole).toULongLong();
  return index < hits_.size() ? &hits_[index] : nullptr;
}

void TForm1::ForEachSelectedPath(const std::function<void(const std::string&, const Hit&)>& act) {
  for (int row = ListView1->topLevelItemCount() - 1; row >= 0; --row) {
    if (!ListView1->topLevelItem(row)->isSelected()) continue;
    if (const Hit* hit = HitOfRow(row)) act(TrimPath(hit->nativePath), *hit);
  }
}

void TForm1::N4Click() {
  ForEachSelectedPath([this](const std::string& path, const Hit&) { launcher_->OpenFile(path); });
}

void TForm1::N5Click() {
  ForEachSelectedPath([this](const std::string& path, const Hit& hit) {
    launcher_->ViewAsText(path, QString::fromStdU16String(hit.signature));
  });
}

void TForm1::N6Click() {
  ForEachSelectedPath([this](const std::string& path, const Hit&) { launcher_->ShowInFolder(path); });
}

// --- The vendor page -----------------------------------------------------

QUrl TForm1::VendorPageUrl() const {
  return QUrl(QStringLiteral("http://") + QString::fromStdString(settings_.vendorHost) +
              QStringLiteral("/?qq=Quillmoth") + Edit_SoftVer->text());
}

void TForm1::Button1Click() { launcher_->OpenUrl(VendorPageUrl()); }

void TForm1::Label2Click() { launcher_->OpenUrl(VendorPageUrl()); }

}  // namespace vestrel
