/*
 * Drives the main window through its own widgets and reads the outcome back from its rows, labels
 * and status panels. A Harness builds the window over a temporary folder, with a launcher and an
 * error handler that record instead of showing. A click on the scan button returns only when the
 * walk has ended, so a test looks at the results right after Scan; to act in the middle of a scan
 * it hooks the currentPathShown signal or posts a timer that the walk's event handling runs. Other
 * tests let the window use a real database file, and some of these compare its rows with the
 * command-line program's output.
 */
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QUrlQuery>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "app/folder_tree_view.h"
#include "app/launcher.h"
#include "app/main_window.h"
#include "scanner/scanner.h"
#include "signatures/signatures.h"
#include "tests/support/child_process.h"
#include "window_tests.h"

using vestrel::Hit;
using vestrel::LoadedSignatures;
using vestrel::MainWindow;
using vestrel::SignatureList;

namespace {

// A load result with the fields a test sets, the rest left at their defaults.
LoadedSignatures Loaded(SignatureList signatures, vestrel::DatabaseSource source, std::size_t lines = 0,
                        std::size_t undecodableLines = 0) {
  // With lines and undecodableLines left at 0 the result describes a list that lost nothing; a
  // test of a damaged database sets both counts, as with 3 lines of which 2 are undecodable.
  LoadedSignatures loaded;
  loaded.signatures = std::move(signatures);
  loaded.source = source;
  loaded.lines = lines;
  loaded.undecodableLines = undecodableLines;
  return loaded;
}

// A made-up host, so that the about page and the vendor address can only have taken it from the
// settings handed to the window.
const char kVendorHost[] = "vendor.example.test";

// Remembers what the window asked to launch, launching nothing. A failing
// one then says that no program took it, as the desktop's launcher does: at
// once, or for the file manager's folder a little later.
class RecordingLauncher : public vestrel::Launcher {
 public:
  // One entry for each launch, in the order asked for: "open:path", "view:path|signature",
  // "show:path" or "url:address". Tests compare the whole list, so a launch too many fails them as
  // well as a missing one.
  QStringList calls;
  bool failing = false;
  void OpenFile(const std::string& path) override {
    calls << "open:" + QString::fromStdString(path);
    // Reported before OpenFile returns, so the window has to cope with a failure that arrives
    // inside its own call.
    if (failing) ReportFailure({vestrel::LaunchFailure::Action::OpenFile, path, {}});
  }
  void ViewAsText(const std::string& path, const QString& signature) override {
    calls << "view:" + QString::fromStdString(path) + "|" + signature;
  }
  void ShowInFolder(const std::string& path) override {
    calls << "show:" + QString::fromStdString(path);
    // Reported from the event loop, after ShowInFolder has returned. The path is captured by value
    // because the reference passed in may be gone by then; the launcher itself must still be alive
    // when the timer fires.
    if (failing)
      QTimer::singleShot(0, [this, path] { ReportFailure({vestrel::LaunchFailure::Action::ShowInFolder, path, {}}); });
  }
  void OpenUrl(const QUrl& url) override {
    calls << "url:" + QString::fromLatin1(url.toEncoded());
    if (failing) ReportFailure({vestrel::LaunchFailure::Action::OpenUrl, {}, url});
  }
};

// Makes the parent folders too, so tests can name deep paths at once. The file is closed when the
// function returns, so a scan started next sees all the bytes. A failed QVERIFY leaves only this
// function: the test is marked as failed but the caller goes on.
void WriteFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// A small site: two flagged files at different depths, a clean one, and a
// flagged text that the masks leave out.
struct Site {
  // Removed with everything in it when the Site goes. It must stay declared before root, which is
  // initialised from its path.
  QTemporaryDir dir;
  QString root;
  // With kMasks and kSignatures a scan of this folder gives exactly two rows: shell.php for
  // eval($_post and upload/deep/x.asp for wscript.shell. Both files spell the signature in another
  // case, so finding them needs case folding. Many tests rely on that count of 2, so a file added
  // here must not match.
  Site() : root(dir.path()) {
    WriteFile(root + "/index.php", "<?php echo 'hello'; ?>");
    WriteFile(root + "/shell.php", "<?php EVAL($_POST['x']); ?>");
    WriteFile(root + "/notes.txt", "eval(");
    WriteFile(root + "/upload/deep/x.asp", "<% Server.CreateObject(\"WScript.Shell\") %>");
    WriteFile(root + "/upload/readme.php", "nothing here");
  }
};

// Written in lower case, the form in which the result rows show them, although the files of Site
// hold "EVAL($_POST" and "WScript.Shell".
const SignatureList kSignatures = {u"eval($_post", u"wscript.shell"};
const QString kMasks = QStringLiteral("*.php;*.asp");

// A window over the given desktop folder, with the signatures handed in and
// errors and launches recorded instead of shown.
struct Harness {
  // Members are destroyed in reverse order, so the window goes first, while the launcher, the
  // error list and the program folder it was given still exist. Keep window declared last.
  QTemporaryDir programFolder;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  QStringList errors;
  std::unique_ptr<MainWindow> window;

  using Loader = std::function<LoadedSignatures(const std::string&, const std::string&)>;

  // Signatures come from one of three places. A loader given by the test wins; otherwise
  // realDatabase leaves loadSignatures unset, so that the window loads its database file itself;
  // otherwise a fixed list is handed in as if read from a file. With a loader or realDatabase the
  // signatures argument is not used.
  explicit Harness(const QString& desktop, const SignatureList& signatures = kSignatures, bool realDatabase = false,
                   Loader loader = {}) {
    vestrel::MainWindowEnvironment environment;
    // Handed over with its closing slash, and as native bytes rather than as a QString. The tests
    // look for the database file directly inside this folder.
    environment.programFolder = QFile::encodeName(programFolder.path() + "/").toStdString();
    // The password must be the one the tests encode and load their databases with, or nothing
    // would decrypt. Fields not listed keep their defaults, so the deep pass and the flow pass are
    // both on.
    environment.settings = vestrel::Settings{"plumbrowerz", kVendorHost, "help@example.test"};
    environment.desktopFolder = QFile::encodeName(desktop).toStdString();
    environment.launcher = launcher;
    // Captures this, so a Harness must stay where it was built. Without this function the window
    // would open a modal box and the test would wait in it.
    environment.showError = [this](const QString& text) { errors << text; };
    if (loader) {
      environment.loadSignatures = loader;
    } else if (!realDatabase) {
      environment.loadSignatures = [signatures](const std::string&, const std::string&) {
        return Loaded(signatures, vestrel::DatabaseSource::File);
      };
    }
    // The window is shown because tests send it mouse clicks and ask whether it is visible, which
    // a window never shown would answer wrongly.
    window = std::make_unique<MainWindow>(std::move(environment));
    window->show();
  }

  // Types the masks as a user would, so text outside the box's list works too. click() does
  // nothing on a disabled button, and the scan button is disabled while a scan runs, so a call
  // made from inside a scan starts no second one.
  void Scan(const QString& masks = kMasks) {
    window->MaskBox()->setEditText(masks);
    window->ScanButton()->click();
  }

  // Gives each row as "name | signature | path", the order of the columns. Sorted, so a test does
  // not depend on the order in which the walk meets the files.
  QStringList Rows() const {
    QStringList rows;
    for (int i = 0; i < window->ResultView()->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* row = window->ResultView()->topLevelItem(i);
      rows << row->text(0) + " | " + row->text(1) + " | " + row->text(2);
    }
    rows.sort();
    return rows;
  }

  // Path and signature of each row ("path|signature"), in the order found.
  QStringList EntriesInOrder() const {
    // Puts the path column (2) before the signature column (1), the form in which the command
    // prints its hits, so both lists can be compared as they are. The order is kept for the test
    // that compares it too.
    QStringList entries;
    for (int i = 0; i < window->ResultView()->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* row = window->ResultView()->topLevelItem(i);
      entries << row->text(2) + "|" + row->text(1);
    }
    return entries;
  }

  // The sorted form, for tests where only the set of hits counts.
  QStringList Entries() const {
    QStringList entries = EntriesInOrder();
    entries.sort();
    return entries;
  }

  // Adds a row without a scan, through the same RecordHit call that takes a hit. The path is given
  // twice, as the text to show and as native bytes, so rows may name files that do not exist.
  void AddRow(const QString& path, const QString& signature) {
    Hit hit;
    hit.path = path.toStdU16String();
    hit.nativePath = QFile::encodeName(path).toStdString();
    hit.signature = signature.toStdU16String();
    window->RecordHit(hit);
  }
};

// The currentPathShown signal also carries texts that are no path, such as the "..." at the start
// of a scan. The scan roots here are absolute, so a leading slash tells a candidate from those.
bool IsCandidatePath(const QString& text) { return text.startsWith('/'); }

// The English words of a text once the given parts (paths, masks, names of
// files, settings and commands) are taken out: a box of the window has none.
QStringList EnglishWords(QString text, const QStringList& allowed) {
  // The parts are removed in the order given, so a longer one must come before a part it contains.
  // With "/srv/my site" first, "/srv/my site/a b.php" would leave "/a b.php" behind and "php"
  // would count as a word.
  for (const QString& part : allowed) text.remove(part);
  QStringList words;
  // Two letters or more make a word, so a single letter left over is no failure.
  static const QRegularExpression word("[A-Za-z]{2,}");
  for (auto it = word.globalMatch(text); it.hasNext();) words << it.next().captured();
  return words;
}

}  // namespace

// Each row gives an object name, the geometry relative to the control's parent, whether the
// control is shown within that parent, and the caption, which is compared for buttons only. The
// status bar, 19 high at y 497, ends at 516, the window height that the next test expects.
void WindowTest::startsWithTheControlsInPlace_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QRect>("geometry");
  QTest::addColumn<bool>("shown");
  QTest::addColumn<QString>("caption");
  QTest::newRow("banner") << "Image1" << QRect(0, -6, 600, 105) << true << "";
  QTest::newRow("signature store") << "PageControl1" << QRect(648, 139, 390, 321) << true << "";
  QTest::newRow("page control") << "c" << QRect(0, 99, 600, 367) << true << "";
  QTest::newRow("status bar") << "StatusBar1" << QRect(0, 497, 599, 19) << true << "";
  QTest::newRow("exit") << "Button2" << QRect(517, 468, 75, 25) << true << "退出";
  QTest::newRow("update") << "Button1" << QRect(432, 468, 75, 25) << true << "更新";
  QTest::newRow("scan") << "Button_StatScan" << QRect(261, 468, 75, 25) << true << "扫描";
  QTest::newRow("stop") << "Button_StopScan" << QRect(347, 468, 75, 25) << true << "停止";
  QTest::newRow("load database") << "Button_LoadDatabase" << QRect(173, 3, 84, 25) << false << "加载数据";
  QTest::newRow("folder tree") << "ShellTreeView1" << QRect(6, 32, 582, 75) << true << "";
  QTest::newRow("masks") << "ComboBox1" << QRect(2, 130, 588, 22) << true << "";
  QTest::newRow("folder box") << "cbb1" << QRect(98, 158, 399, 23) << false << "";
  QTest::newRow("result view") << "ListView1" << QRect(2, 158, 588, 155) << true << "";
  QTest::newRow("hit list") << "ListBox_FileList" << QRect(7, 173, 513, 144) << false << "";
  QTest::newRow("rich text") << "RichEdit1" << QRect(36, 219, 484, 89) << false << "";
  QTest::newRow("plain text") << "Memo1" << QRect(67, 208, 484, 89) << false << "";
  QTest::newRow("scan label") << "ScanLable" << QRect(5, 315, 584, 17) << true << "";
  QTest::newRow("version box") << "Edit_SoftVer" << QRect(273, 29, 107, 22) << true << "";
  QTest::newRow("update notes") << "Memo2" << QRect(2, 16, 588, 273) << true << "";
}

void WindowTest::startsWithTheControlsInPlace() {
  QFETCH(QString, name);
  QFETCH(QRect, geometry);
  QFETCH(bool, shown);
  QFETCH(QString, caption);
  Harness harness(QDir::tempPath());
  // Controls are found by object name, so renaming one in the window breaks this test and the
  // others that look it up.
  auto* control = harness.window->findChild<QWidget*>(name);
  QVERIFY2(control != nullptr, qPrintable(name));
  QCOMPARE(control->geometry(), geometry);
  // Asks about the control within its parent, not on the screen. The version box and the update
  // notes lie on pages that are not in front at start, where isVisible() would be false.
  QCOMPARE(control->isVisibleTo(control->parentWidget()), shown);
  if (auto* button = qobject_cast<QPushButton*>(control)) QCOMPARE(button->text(), caption);
}

void WindowTest::startsWithTitleVersionAndDesktopSelected() {
  QTemporaryDir desktop;
  // Made before the window, so that the folder tree finds it as a child of the desktop node.
  QDir(desktop.path()).mkdir("site");
  Harness harness(desktop.path());
  MainWindow& window = *harness.window;
  QCOMPARE(window.windowTitle(), QString("Vestrel"));
  QCOMPARE(window.size(), QSize(599, 516));
  // Equal minimum and maximum sizes mean that the user cannot resize the window, which the fixed
  // geometries of the table above depend on.
  QCOMPARE(window.minimumSize(), window.maximumSize());
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Centred up to the window frame, whose size only the window system knows.
  const QPoint centre = window.frameGeometry().center();
  // The horizontal and vertical distances are added up: 2 and 2 pixels off still pass, 3 and 2 do
  // not.
  QVERIFY2((centre - screen.center()).manhattanLength() <= 4,
           qPrintable(QString("window centre %1,%2").arg(centre.x()).arg(centre.y())));
  QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
  QCOMPARE(window.VersionBox()->text(), QString("1.08 20141201"));
  QVERIFY(window.VersionBox()->isReadOnly() && !window.VersionBox()->isEnabled());
  QCOMPARE(window.VersionLabel()->text(), QString("Ver:1.08 20141201"));
  QCOMPARE(window.ProductNameLabel()->text(), QString("软件名称：Vestrel"));
  QCOMPARE(window.VersionCaptionLabel()->text(), QString("VER:"));
  QCOMPARE(window.WebSiteLabel()->text(), QString("官方网站：") + kVendorHost);
  QCOMPARE(window.EmailLabel()->text(), QString("联系邮箱：help@example.test"));
  QCOMPARE(window.UpdateNotesText()->toPlainText(), QString("更新说明"));
  QCOMPARE(window.Pages()->currentWidget(), window.ScanPage());
  QStringList tabs;
  for (int i = 0; i < window.Pages()->count(); ++i) tabs << window.Pages()->tabText(i);
  QCOMPARE(tabs, QStringList({"木马扫描", "关于我们", "更新说明"}));
  QCOMPARE(window.DatabasePages()->tabText(0), QString("黄毒特征库"));
  QCOMPARE(window.MaskBox()->currentText(),
           QString("*.jpg;*.gif;*.bmp;*.asp;*.aspx;*.php;*.jsp;*.cer;*.inc;*.asa;*.ascx;*.pl;*.cgi"));
  QCOMPARE(window.MaskBox()->count(), 8);
  QCOMPARE(window.MaskBox()->itemText(3), QString("*.php;*.inc"));
  QStringList columns;
  for (int i = 0; i < 3; ++i)
    columns << window.ResultView()->headerItem()->text(i) + ":" + QString::number(window.ResultView()->columnWidth(i));
  QCOMPARE(columns, QStringList({"文件名:150", "特征:100", "路径:300"}));
  // Columns keep to their limits when dragged.
  window.ResultView()->header()->resizeSection(0, 400);
  // Tries both directions: column 0 is asked to grow to 400 and stays at 150, column 2 is asked to
  // shrink to 100 and stays at 300.
  window.ResultView()->header()->resizeSection(2, 100);
  QCOMPARE(window.ResultView()->columnWidth(0), 150);
  QCOMPARE(window.ResultView()->columnWidth(2), 300);
  QCOMPARE(window.ResultMenu()->actions(),
           QList<QAction*>({window.OpenFileAction(), window.ViewAsTextAction(), window.ShowInFolderAction()}));
  QCOMPARE(window.ViewAsTextAction()->text(), QString("记事本查看文件"));
  // The status panels stay blank until a first scan has something to count; a 0 here would look
  // like the result of a scan.
  for (QLabel* panel : {window.FoundCountPanel(), window.BlankPanel(), window.SignatureCountPanel()})
    QVERIFY(panel->text().isEmpty());

  // The desktop node is selected, so the scan root is the desktop folder.
  QCOMPARE(window.FolderTree()->currentItem(), window.FolderTree()->desktopItem());
  QCOMPARE(QString::fromStdString(window.ScanRoot()), desktop.path());
  QStringList children;
  for (int i = 0; i < window.FolderTree()->desktopItem()->childCount(); ++i)
    children << window.FolderTree()->desktopItem()->child(i)->text(0);
  // The home folder and the computer node come first, then the folders that really lie in the
  // desktop folder, here only "site".
  QCOMPARE(children, QStringList({QDir::home().dirName(), "计算机", "site"}));
}

void WindowTest::chineseTextHasAFont() {
  Harness harness(QDir::tempPath());
  // Every Chinese caption must have glyphs in the font the window resolves to,
  // or it would be drawn as boxes.
  const QFontMetrics metrics(harness.window->ScanButton()->font());
  // These strings gather characters from the buttons, status panels and menu entries; each is
  // looked up on its own, so a failure names the missing one.
  for (const QString& text :
       {QString("扫描停止退出更新"), QString("发现个疑似文件木马特征码条"), QString("直接打开文件记事本查看所在路径")})
    for (const QChar ch : text) QVERIFY2(metrics.inFont(ch), qPrintable(QString(ch)));
  // A Song face at 14 pixels (the dependency script installs Noto Serif CJK).
  // The first family named must be installed: for an unknown first name,
  // fontconfig on X11 hands over its default sans font.
  const QFont font = harness.window->font();
  // Only the first family counts: a fallback further down the list would hide that the preferred
  // font is missing.
  const QString first = font.families().value(0);
  QVERIFY2(QStringList({"宋体", "SimSun", "Noto Serif CJK SC"}).contains(first), qPrintable(first));
  QVERIFY(QFontDatabase::hasFamily(first));
  QCOMPARE(font.pixelSize(), 14);
  // Every control shows it, the style sheet notwithstanding, the scan label
  // aside, which has its own.
  harness.window->ensurePolished();
  for (QWidget* control : harness.window->findChildren<QWidget*>()) {
    // A style sheet's font takes effect when a widget is polished, which may not have happened yet
    // for pages never shown. QFontInfo then tells the font really used, where QFont would only
    // repeat the one asked for.
    control->ensurePolished();
    const QFontInfo shown(control->font());
    if (control == harness.window->ProgressLabel()) {
      QCOMPARE(shown.pixelSize(), 12);
      continue;
    }
    // A caption is never cut off (the status panels have fixed widths).
    if (auto* label = qobject_cast<QLabel*>(control); label != nullptr && !label->text().isEmpty())
      QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(label->text()),
               qPrintable(label->objectName()));
    QVERIFY2(shown.family() == first && shown.pixelSize() == 14,
             qPrintable(control->objectName() + " " + control->metaObject()->className() + " in " +
                        control->parentWidget()->metaObject()->className() + ": " + shown.family()));
  }
}

// The scan label shows a path (Latin and Chinese), "扫描完成..." and why a
// scan ended at once: each line whole, below the result list and inside the
// scan page's border.
void WindowTest::progressLabelShowsWholeLines() {
  // Uses the longest kind of text the label gets and characters of both scripts, since Chinese
  // glyphs can stand taller than Latin ones and would be cut first.
  Harness harness(QDir::tempPath());
  MainWindow& window = *harness.window;
  QLabel* label = window.ProgressLabel();
  for (const QString& text : {QString("扫描完成..."), QString("/srv/站点/上传/gjpqy_木马.php"),
                              QString("未扫描：选中的文件夹不存在，请在扫描路径中重新选择")}) {
    label->setText(text);
    // The height the font needs for this very text, compared with the room inside the label's
    // margins.
    const int needed = label->fontMetrics().boundingRect(text).height();
    QVERIFY2(label->contentsRect().height() >= needed,
             qPrintable(QString("%1 < %2: %3").arg(label->contentsRect().height()).arg(needed).arg(text)));
  }
  QVERIFY(label->geometry().top() > window.ResultView()->geometry().bottom());
  // Takes one pixel off each side for the border, so a label that touches the border line fails.
  const QRect insideBorder = window.ScanGroup()->rect().adjusted(1, 1, -1, -1);
  QVERIFY2(insideBorder.contains(label->geometry()), qPrintable(QString("label bottom %1, group height %2")
                                                                    .arg(label->geometry().bottom())
                                                                    .arg(window.ScanGroup()->height())));
}

// The product's name, then "VER:" right before the version, on one line.
void WindowTest::aboutPageKeepsNameAndVersionApart() {
  Harness harness(QDir::tempPath());
  MainWindow& window = *harness.window;
  // The page must be in front before its geometry is read: isVisible() holds only on the current
  // page.
  window.Pages()->setCurrentWidget(window.AboutPage());
  const QRect name = window.ProductNameLabel()->geometry();
  const QRect caption = window.VersionCaptionLabel()->geometry();
  const QRect version = window.VersionBox()->geometry();
  QVERIFY(window.VersionCaptionLabel()->isVisible());
  // More than 20 pixels must lie between the name and the caption, so that they do not read as one
  // text.
  QVERIFY2(name.right() + 20 < caption.left(), qPrintable(QString("%1 %2").arg(name.right()).arg(caption.left())));
  QVERIFY(caption.right() < version.left());
  // QRect::right() is the last pixel inside, so two rectangles that touch differ by 1. A
  // difference of up to 4 therefore leaves at most three free pixels between "VER:" and the
  // version.
  QVERIFY2(version.left() - caption.right() <= 4, qPrintable(QString::number(caption.right())));
  for (const QRect& label : {name, caption})
    QVERIFY2(qAbs(label.center().y() - version.center().y()) <= 1,
             qPrintable(QString("%1 against %2").arg(label.center().y()).arg(version.center().y())));
  // The lines below keep their distance.
  QVERIFY(name.bottom() < window.WebSiteLabel()->geometry().top());
}

// A file name comes from the scanned folder and may hold tags. A label that guessed its format
// would draw them as markup, so every label must be set to plain text.
void WindowTest::labelsNeverInterpretMarkup() {
  QTemporaryDir desktop;
  const QString name = "<b>x<i><img src=y>.php";
  WriteFile(desktop.path() + "/" + name, "<?php eval($_POST['x']); ?>");
  Harness harness(desktop.path());
  for (QLabel* label : harness.window->findChildren<QLabel*>())
    QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->objectName()));
  QString shownPath;
  // The label has to be read while the scan runs, because its end replaces the path with a closing
  // text. The handler runs inside the signal, so the label still shows this candidate.
  QObject::connect(harness.window.get(), &MainWindow::currentPathShown, harness.window.get(), [&](const QString& text) {
    if (IsCandidatePath(text)) shownPath = harness.window->ProgressLabel()->text();
  });
  harness.Scan();
  QCOMPARE(shownPath, desktop.path() + "/" + name);
  QCOMPARE(harness.Rows(), QStringList({name + " | eval($_post | " + desktop.path() + "/" + name}));
}

// The plain run that the other scan tests build on: two hits, both counts in the status bar, the
// closing text in the label and the button ready again.
void WindowTest::scanFillsResultViewAndStatusBar() {
  Site site;
  Harness harness(site.root);
  harness.Scan();
  MainWindow& window = *harness.window;
  QCOMPARE(harness.Rows(), QStringList({"shell.php | eval($_post | " + site.root + "/shell.php",
                                        "x.asp | wscript.shell | " + site.root + "/upload/deep/x.asp"}));
  QCOMPARE(harness.Entries(),
           QStringList({site.root + "/shell.php|eval($_post", site.root + "/upload/deep/x.asp|wscript.shell"}));
  QCOMPARE(window.FoundCountPanel()->text(), QString("发现2个疑似文件"));
  QVERIFY(window.BlankPanel()->text().isEmpty());
  QCOMPARE(window.SignatureCountPanel()->text(), QString("木马特征码:2条"));
  QCOMPARE(window.ProgressLabel()->text(), QString("扫描完成..."));
  QVERIFY(window.ScanButton()->isEnabled());
  QVERIFY(harness.errors.isEmpty());
}

void WindowTest::scanUsesTheFolderSelectedInTheTree() {
  Site site;
  Harness harness(site.root);
  // Looks the folder up by its native path. The item must exist for the click below, which is
  // aimed at its rectangle.
  QTreeWidgetItem* upload =
      harness.window->FolderTree()->FindFolder(QFile::encodeName(site.root).toStdString() + "/upload");
  QVERIFY(upload != nullptr);
  // A right click selects, as a left one does.
  vestrel::FolderTreeView& tree = *harness.window->FolderTree();
  // An item scrolled out of view has no place in the viewport to click on.
  tree.scrollToItem(upload);
  QTest::mouseClick(tree.viewport(), Qt::RightButton, {}, tree.visualItemRect(upload).center());
  QCOMPARE(tree.currentItem(), upload);
  QCOMPARE(QString::fromStdString(harness.window->ScanRoot()), site.root + "/upload");
  harness.Scan();
  QCOMPARE(harness.Entries(), QStringList({site.root + "/upload/deep/x.asp|wscript.shell"}));

  // Browsing the tree during a scan leaves the running walk its folder; the
  // next scan takes the one now selected.
  bool reselected = false;
  QObject::connect(harness.window.get(), &MainWindow::currentPathShown, harness.window.get(), [&](const QString& text) {
    if (!IsCandidatePath(text) || reselected) return;
    // Set before the selection changes, so only the first candidate shown triggers it.
    reselected = true;
    tree.setCurrentItem(tree.desktopItem());
  });
  harness.Scan();
  QVERIFY(reselected);
  // Still the upload folder alone: had the walk followed the new selection, shell.php of the
  // site's root would be listed as well.
  QCOMPARE(harness.Entries(), QStringList({site.root + "/upload/deep/x.asp|wscript.shell"}));
  harness.Scan();
  QCOMPARE(harness.Entries(),
           QStringList({site.root + "/shell.php|eval($_post", site.root + "/upload/deep/x.asp|wscript.shell"}));
}

void WindowTest::virtualFolderEndsTheScanAtOnce() {
  Site site;
  Harness harness(site.root);
  harness.window->FolderTree()->setCurrentItem(harness.window->FolderTree()->computerItem());
  QVERIFY(harness.window->ScanRoot().empty());
  // Even a folder named like the node in the working folder is not scanned.
  WriteFile(site.root + "/计算机/shell.php", "<?php EVAL($_POST['x']); ?>");
  const QString workingFolder = QDir::currentPath();
  QDir::setCurrent(site.root);
  harness.Scan();
  // Put back before the checks, since a failing check returns from the test at once and would
  // leave the changed working folder to the tests that follow.
  QDir::setCurrent(workingFolder);
  QCOMPARE(harness.window->ProgressLabel()->text(),
           QString("未扫描：“计算机”不是文件夹，请在扫描路径中选择一个文件夹"));
  QCOMPARE(harness.window->ResultView()->topLevelItemCount(), 0);
  QVERIFY(harness.window->ScanButton()->isEnabled());
}

void WindowTest::scanEndingAtOnceSaysWhy_data() {
  QTest::addColumn<QString>("database");  // what the second load gives
  QTest::addColumn<QString>("folder");    // what is selected for the second scan
  QTest::addColumn<QString>("masks");
  QTest::addColumn<QString>("reason");       // the scan label afterwards
  QTest::addColumn<QStringList>("message");  // parts of the one box; none for no box
  const QString defaultMasks = kMasks;
  // The position counts characters from 1 within the one mask. "*.[ph" has 5 characters, so an
  // unclosed bracket is reported at 6, just past its end; "*.[Asp" in the next row has 6 and gives
  // 7, not a place in the whole list.
  QTest::newRow("a malformed mask") << "good"
                                    << "site"
                                    << "*.[ph"
                                    << "未扫描：文件类型写法有误"
                                    << QStringList({"文件类型“*.[ph”写法有误（第 6 个字符处）", "方括号 [ ] 要成对",
                                                    "*.php;*.asp"});
  QTest::newRow("a malformed mask after a good one, named as typed")
      << "good"
      << "site"
      << "*.PHP;*.[Asp"
      << "未扫描：文件类型写法有误" << QStringList({"“*.[Asp”", "第 7 个字符"});
  QTest::newRow("masks that match no file") << "good"
                                            << "site"
                                            << "*.none"
                                            << "扫描完成：没有符合文件类型的文件" << QStringList();
  QTest::newRow("计算机 selected") << "good"
                                   << "computer" << defaultMasks
                                   << "未扫描：“计算机”不是文件夹，请在扫描路径中选择一个文件夹" << QStringList();
  QTest::newRow("nothing selected") << "good"
                                    << "none" << defaultMasks << "未扫描：请先在扫描路径中选择一个文件夹"
                                    << QStringList();
  QTest::newRow("a folder removed after it was selected")
      << "good"
      << "gone" << defaultMasks << "未扫描：选中的文件夹不存在，请在扫描路径中重新选择" << QStringList();
  QTest::newRow("an unreadable database")
      << "unreadable"
      << "site" << defaultMasks << "未扫描：特征库无法使用"
      << QStringList({"无法读取特征库文件", "Database_Official_Dic.dll", "删除它后，扫描会改用程序内置的特征库"});
  // Two of three lines lost is more than half, so the scan is refused; the box gives both numbers
  // and names the setting that may be wrong.
  QTest::newRow("a database that mostly does not decrypt")
      << "mostly undecodable"
      << "site" << defaultMasks << "未扫描：特征库无法使用"
      << QStringList({"3 行中有 2 行为空或无法解密", "database_password", "Database_Official_Dic.dll"});
  QTest::newRow("a database without signatures")
      << "empty"
      << "site" << defaultMasks << "未扫描：特征库无法使用" << QStringList({"没有任何特征码"});
  // The list is counted from 1, so the box calls the second entry number 2. It would match each
  // file and make every result worthless.
  QTest::newRow("a signature of wildcards only")
      << "wildcards only"
      << "site" << defaultMasks << "未扫描：特征库无法使用"
      << QStringList({"第 2 条特征码“*?”", "会匹配每一个文件", "Database_Official_Dic.dll"});
  QTest::newRow("a loader that throws") << "throws"
                                        << "site" << defaultMasks << "未扫描：特征库无法使用"
                                        << QStringList({"无法读取特征库文件"});
}

// A scan that cannot start, or finds nothing to check, leaves no trace of
// the scan before it: no rows, a found count of 0, and a label (and for what
// the user must fix, one box) saying why.
void WindowTest::scanEndingAtOnceSaysWhy() {
  QFETCH(QString, database);
  QFETCH(QString, folder);
  QFETCH(QString, masks);
  QFETCH(QString, reason);
  QFETCH(QStringList, message);
  Site site;
  // Made before the window so that the tree has an item for it; the "gone" row selects that item
  // and then removes the folder.
  QDir(site.root).mkdir("gone");
  int loads = 0;
  Harness harness(site.root, {}, false, [&](const std::string&, const std::string&) {
    using vestrel::DatabaseSource;
    // The first load is good in every row, so the first scan leaves two rows and a count of 2 for
    // the second one to clear. Only from the second load on does the row's database apply.
    if (loads++ == 0 || database == "good") return Loaded(kSignatures, DatabaseSource::File, 2, 0);
    if (database == "unreadable") return Loaded({}, DatabaseSource::Unreadable);
    if (database == "mostly undecodable") return Loaded({u"eval($_post"}, DatabaseSource::File, 3, 2);
    // An exception out of the loader must end the scan like an unreadable file, not leave the
    // window with its scan button disabled.
    if (database == "throws") throw std::runtime_error("out of memory");
    if (database == "wildcards only") return Loaded({u"eval($_post", u"*?"}, DatabaseSource::File, 2, 0);
    // The "empty" row ends here: a file that was read but has no lines, which is different from
    // one that could not be read.
    return Loaded({}, DatabaseSource::File, 0, 0);
  });
  MainWindow& window = *harness.window;
  harness.Scan();
  QCOMPARE(window.ResultView()->topLevelItemCount(), 2);
  QCOMPARE(window.FoundCountPanel()->text(), QString("发现2个疑似文件"));

  vestrel::FolderTreeView& tree = *window.FolderTree();
  if (folder == "computer") tree.setCurrentItem(tree.computerItem());
  if (folder == "none") tree.setCurrentItem(nullptr);
  if (folder == "gone") {
    // Selected first and removed afterwards, so the tree still offers a folder that the disk no
    // longer has.
    tree.setCurrentItem(tree.FindFolder(QFile::encodeName(site.root + "/gone").toStdString()));
    QVERIFY(QDir(site.root).rmdir("gone"));
  }
  // Keeps messages of the first scan out of the count below.
  harness.errors.clear();
  harness.Scan(masks);

  // The second scan must have cleared the two rows and the count of the first, even though it
  // checked no file.
  QCOMPARE(window.ResultView()->topLevelItemCount(), 0);
  QCOMPARE(window.FoundCountPanel()->text(), QString("发现0个疑似文件"));
  QCOMPARE(window.ProgressLabel()->text(), reason);
  QVERIFY(window.ScanButton()->isEnabled());
  // Rows without message parts are those where the label says enough; a box there would be a
  // failure.
  if (message.isEmpty()) {
    QVERIFY2(harness.errors.isEmpty(), qPrintable(harness.errors.join('\n')));
    return;
  }
  // One box for one cause: the same problem must not be reported again further along.
  QCOMPARE(harness.errors.size(), 1);
  const QString& shown = harness.errors[0];
  for (const QString& part : message) QVERIFY2(shown.contains(part), qPrintable(shown));
  const QString databaseFile = harness.programFolder.path() + "/" + vestrel::kDatabaseFileName;
  // The message is in Chinese throughout, so after the typed masks, the file's path, the setting's
  // name and the example masks are taken out no English word may remain.
  QCOMPARE(EnglishWords(shown, masks.split(';') + QStringList({databaseFile, "database_password", "*.php;*.asp"})),
           QStringList());
}

void WindowTest::stopDuringScanEmptiesLabelAndReenablesScan() {
  Site site;
  Harness harness(site.root);
  MainWindow& window = *harness.window;
  bool stopped = false;
  bool scanDisabledWhenStopped = false;
  // Presses Stop from inside the walk, at the first candidate. The flag is set before the click,
  // so a second candidate would not press it again.
  QObject::connect(&window, &MainWindow::currentPathShown, &window, [&](const QString& text) {
    if (!IsCandidatePath(text) || stopped) return;
    stopped = true;
    // Read at the moment of the stop, because after Scan returns the button is enabled again.
    scanDisabledWhenStopped = !window.ScanButton()->isEnabled();
    window.StopButton()->click();
  });
  harness.Scan();
  QVERIFY(scanDisabledWhenStopped);
  // Every level ends at its first candidate, before loading it.
  QCOMPARE(window.ProgressLabel()->text(), QString());
  QCOMPARE(window.ResultView()->topLevelItemCount(), 0);
  QVERIFY(window.ScanButton()->isEnabled());
}

void WindowTest::exitDuringScanClosesWindowAndWalkReturns() {
  Site site;
  Harness harness(site.root);
  MainWindow& window = *harness.window;
  bool closedWhileScanning = false;
  // The scan button is disabled exactly while a scan runs, so its state at the signal tells
  // whether the window closed during the walk or only after it.
  QObject::connect(&window, &MainWindow::windowClosed, &window,
                   [&] { closedWhileScanning = !window.ScanButton()->isEnabled(); });
  QObject::connect(&window, &MainWindow::currentPathShown, &window, [&](const QString& text) {
    // The isVisible() check keeps later candidates from pressing Exit again once the window has
    // closed. The window object stays alive in the harness, so the walk can still return into it.
    if (IsCandidatePath(text) && window.isVisible()) window.ExitButton()->click();
  });
  harness.Scan();
  QVERIFY(closedWhileScanning);
  QVERIFY(!window.isVisible());
  // Exit asked for a stop: the walk ended at its next candidates, where the
  // close button alone would have let it run to its end.
  QCOMPARE(window.ProgressLabel()->text(), QString());
  QCOMPARE(window.ResultView()->topLevelItemCount(), 0);
}

void WindowTest::longScanAnswersCommandsAtOnce_data() {
  QTest::addColumn<QString>("command");
  QTest::newRow("Stop") << "Button_StopScan";
  QTest::newRow("Exit") << "Button2";
  QTest::newRow("close button") << "close";
}

// Commands reach the window only as events, which the walk handles at its
// candidates and in its pauses: the menu, Stop and Exit must all work while a
// long scan runs, and rows must appear as they are found.
void WindowTest::longScanAnswersCommandsAtOnce() {
  QFETCH(QString, command);
  QTemporaryDir desktop;
  const QString root = desktop.path() + "/site";
  // Four folders, one inside the other, with 40 files each make 160 candidates. The nesting
  // matters: each level of the walk has to notice the stop by itself.
  const QStringList folders = {root, root + "/a", root + "/a/b", root + "/a/b/c"};
  constexpr int kFilesPerFolder = 40;
  for (const QString& folder : folders)
    for (int i = 0; i < kFilesPerFolder; ++i)
      WriteFile(folder + QString("/page%1.php").arg(i), "<?php eval($_POST['x']); ?>");
  const int candidates = static_cast<int>(folders.size()) * kFilesPerFolder;
  Harness harness(root);
  MainWindow& window = *harness.window;

  // Counts the candidates shown in all and those shown after the command, which tells how quickly
  // a stop takes effect.
  int shown = 0;
  int shownAfterCommand = 0;
  bool commandSent = false;
  bool closedWhileScanning = false;
  struct Seen {
    bool scanning = false;
    int rows = 0;
    bool menuOpened = false;
    QString selectedPath;
  } seen;
  QObject::connect(&window, &MainWindow::windowClosed, &window,
                   [&] { closedWhileScanning = !window.ScanButton()->isEnabled(); });
  QObject::connect(&window, &MainWindow::currentPathShown, &window, [&](const QString& text) {
    if (!IsCandidatePath(text)) return;
    ++shown;
    if (commandSent) ++shownAfterCommand;
    // Acts at the fifth candidate, when rows exist already and most of the walk is still ahead.
    if (shown != 5) return;
    // Runs when the walk next handles events, as a user's input would.
    QTimer::singleShot(0, &window, [&] {
      seen.scanning = !window.ScanButton()->isEnabled();
      seen.rows = window.ResultView()->topLevelItemCount();
      QTreeWidgetItem* first = window.ResultView()->topLevelItem(0);
      // Without a row there is nothing to click; the check for at least one row below then fails,
      // rather than the test reading through a null pointer.
      if (first == nullptr) return;
      seen.selectedPath = first->text(2);
      QWidget* rows = window.ResultView()->viewport();
      const QPoint at = window.ResultView()->visualItemRect(first).center();
      QTest::mouseClick(rows, Qt::LeftButton, {}, at);
      // sendEvent returns only when the window has handled the request, and the menu is checked
      // right after it. The menu must therefore be opened without waiting for a choice, or the
      // walk and this call would both hang in it.
      QContextMenuEvent menuRequest(QContextMenuEvent::Mouse, at, rows->mapToGlobal(at));
      QApplication::sendEvent(rows, &menuRequest);
      seen.menuOpened = window.ResultMenu()->isVisible();
      // Chooses the first entry with the keyboard, which closes the menu and hands the row's path
      // to the launcher while the scan goes on.
      window.ResultMenu()->setActiveAction(window.OpenFileAction());
      QTest::keyClick(window.ResultMenu(), Qt::Key_Return);
      // Set before the command is sent, so that every candidate shown from then on counts as late.
      commandSent = true;
      if (command == "close") {
        window.close();
      } else {
        QTest::mouseClick(window.findChild<QPushButton*>(command), Qt::LeftButton);
      }
    });
  });
  harness.Scan();

  QVERIFY(seen.scanning);
  QVERIFY(seen.rows >= 1);
  QVERIFY(seen.menuOpened);
  QCOMPARE(harness.launcher->calls, QStringList({"open:" + seen.selectedPath}));
  QVERIFY(commandSent);
  QVERIFY(window.ScanButton()->isEnabled());
  if (command == "Button_StopScan") {
    QVERIFY(window.isVisible());
  } else {
    // The window closes at once; the walk returns afterwards.
    QVERIFY(closedWhileScanning);
    QVERIFY(!window.isVisible());
  }
  if (command == "close") {
    // The close button asks for no stop: the walk runs to its end.
    QCOMPARE(shown, candidates);
    QCOMPARE(window.ProgressLabel()->text(), QString("扫描完成..."));
  } else {
    // Each of the four levels ends at its next candidate.
    QVERIFY2(shownAfterCommand <= static_cast<int>(folders.size()), qPrintable(QString::number(shownAfterCommand)));
    QVERIFY(shown < candidates);
    QCOMPARE(window.ProgressLabel()->text(), QString());
  }
}

// A long stretch of folders without a candidate: the window still handles
// its events, so Exit closes it at once; the walk, which examines the stop
// request only at candidates, then runs to its end.
void WindowTest::foldersWithoutCandidatesStillHandleEvents() {
  QTemporaryDir desktop;
  constexpr int kFolders = 1500;
  // No folder holds a file, so the walk never reaches a candidate; whatever events are handled
  // must be handled between folders.
  for (int i = 0; i < kFolders; ++i) QVERIFY(QDir(desktop.path()).mkdir(QString("f%1").arg(i)));
  Harness harness(desktop.path());
  MainWindow& window = *harness.window;
  int handledWhileScanning = 0;
  bool closedWhileScanning = false;
  QObject::connect(&window, &MainWindow::windowClosed, &window,
                   [&] { closedWhileScanning = !window.ScanButton()->isEnabled(); });
  // A chain of queued calls, each posting the next, as long as the scan runs.
  std::function<void()> handle = [&] {
    if (window.ScanButton()->isEnabled()) return;
    // The first one runs before the walk starts, so the second is in the walk.
    if (++handledWhileScanning == 2) window.ExitButton()->click();
    QTimer::singleShot(0, &window, handle);
  };
  QObject::connect(&window, &MainWindow::currentPathShown, &window, [&](const QString& text) {
    // The "..." text marks the start of the scan and is the only hook here, as no candidate path
    // will follow.
    if (text == "...") QTimer::singleShot(0, &window, handle);
  });
  harness.Scan("*.none");
  // The first call runs before the walk and the second presses Exit, so a third proves that events
  // are still handled afterwards.
  QVERIFY2(handledWhileScanning >= 3, qPrintable(QString::number(handledWhileScanning)));
  QVERIFY(closedWhileScanning);
  // The full closing text, not the empty label of a stopped scan: with no candidate the request to
  // stop was never looked at.
  QCOMPARE(window.ProgressLabel()->text(), QString("扫描完成：没有符合文件类型的文件"));
  QVERIFY(window.ScanButton()->isEnabled());
}

void WindowTest::invalidMaskShowsErrorAndReenablesScan_data() {
  QTest::addColumn<QString>("masks");
  QTest::addColumn<QString>("message");
  // Here too the position is counted in the faulty mask alone: "*.[" has 3 characters, so the
  // second row reports 4 although a good mask stands before it.
  QTest::newRow("unclosed bracket") << "*.[ph"
                                    << "文件类型“*.[ph”写法有误（第 6 个字符处）";
  QTest::newRow("reached after an earlier mask") << "*.php;*.["
                                                 << "文件类型“*.[”写法有误（第 4 个字符处）";
}

// Only the start of the message is compared; the advice that follows it is checked by the test of
// scans that end at once.
void WindowTest::invalidMaskShowsErrorAndReenablesScan() {
  QFETCH(QString, masks);
  QFETCH(QString, message);
  Site site;
  Harness harness(site.root);
  harness.Scan(masks);
  QCOMPARE(harness.errors.size(), 1);
  QVERIFY2(harness.errors[0].startsWith(message), qPrintable(harness.errors[0]));
  QVERIFY(harness.window->ScanButton()->isEnabled());
}

void WindowTest::nextScanEmptiesTheResults() {
  Site site;
  Harness harness(site.root);
  harness.Scan();
  QCOMPARE(harness.window->ResultView()->topLevelItemCount(), 2);
  // With one flagged file gone, rows kept from the first scan would show as 2 or 3 entries instead
  // of 1.
  QFile::remove(site.root + "/shell.php");
  harness.Scan();
  QCOMPARE(harness.Entries(), QStringList({site.root + "/upload/deep/x.asp|wscript.shell"}));
  QCOMPARE(harness.window->FoundCountPanel()->text(), QString("发现1个疑似文件"));
}

void WindowTest::menuActionsHandOverTheTrimmedPath_data() {
  QTest::addColumn<QString>("shownPath");
  QTest::addColumn<QString>("handedPath");
  // Blanks inside a path belong to it, blanks around it are dropped, and characters that mean
  // something to a shell pass through unchanged.
  QTest::newRow("spaces inside") << "/srv/my site/up load/a b.php"
                                 << "/srv/my site/up load/a b.php";
  QTest::newRow("spaces around") << "  /srv/www/shell.php \t "
                                 << "/srv/www/shell.php";
  QTest::newRow("shell characters") << "/srv/www/$(touch x);'a'.php"
                                    << "/srv/www/$(touch x);'a'.php";
}

void WindowTest::menuActionsHandOverTheTrimmedPath() {
  QFETCH(QString, shownPath);
  QFETCH(QString, handedPath);
  Harness harness(QDir::tempPath());
  harness.AddRow("/srv/other.php", "abc");
  harness.AddRow(shownPath, "eval(");
  // Selects the second row, so an action that simply took the first would hand over
  // /srv/other.php.
  harness.window->ResultView()->setCurrentItem(harness.window->ResultView()->topLevelItem(1));
  harness.window->OpenFileAction()->trigger();
  harness.window->ViewAsTextAction()->trigger();
  harness.window->ShowInFolderAction()->trigger();
  QCOMPARE(harness.launcher->calls,
           QStringList({"open:" + handedPath, "view:" + handedPath + "|eval(", "show:" + handedPath}));
}

void WindowTest::menuActionsWithoutSelectionDoNothing() {
  Harness harness(QDir::tempPath());
  const QList<QAction*> actions = harness.window->ResultMenu()->actions();
  // Two situations are tried: an empty list, and after that a list with a row of which none is
  // selected.
  for (QAction* action : actions) action->trigger();
  harness.AddRow("/srv/www/a.php", "abc");
  harness.window->ResultView()->clearSelection();
  for (QAction* action : actions) action->trigger();
  QVERIFY(harness.launcher->calls.isEmpty());
}

void WindowTest::launchThatNoProgramTakesSaysSo_data() {
  QTest::addColumn<QString>("control");
  QTest::addColumn<QStringList>("message");  // parts of the one box
  QTest::addColumn<QString>("notShown");
  // The address is expected with its space as "%20", both in the launch and in the box, so that it
  // can be copied into a browser as it stands.
  const QString address = QString("http://") + kVendorHost + "/?qq=Quillmoth1.08%2020141201";
  QTest::newRow("直接打开文件") << "N4"
                                << QStringList({"无法打开文件：系统中没有能打开它的程序。\n/srv/my site/a b.php\n",
                                                "可以用右键菜单中的“记事本查看文件”查看它的内容。"})
                                << "";
  // The folder is named, not the file: that is what the user opens by hand.
  QTest::newRow("打开文件所在路径") << "N6"
                                    << QStringList({"无法打开文件所在路径：没有文件管理器响应。\n/srv/my site\n",
                                                    "请在文件管理器中自行打开这个文件夹。"})
                                    << "a b.php";
  QTest::newRow("更新") << "Button1"
                        << QStringList({"无法打开官方网站：没有浏览器响应。\n" + address + "\n",
                                        "请把这个地址复制到浏览器中打开。"})
                        << "1.08 2014";
  // The same message as for the update button, reached by a click on the label of the about page.
  QTest::newRow("the web-site line") << "Label2" << QStringList({"无法打开官方网站", address}) << "1.08 2014";
}

// When no program takes a file, its folder or the vendor page, a box says
// so and what to do, once; the terminal is not where a window user looks.
void WindowTest::launchThatNoProgramTakesSaysSo() {
  QFETCH(QString, control);
  QFETCH(QStringList, message);
  QFETCH(QString, notShown);
  Harness harness(QDir::tempPath());
  MainWindow& window = *harness.window;
  harness.launcher->failing = true;
  harness.AddRow("/srv/my site/a b.php", "eval(");
  window.ResultView()->setCurrentItem(window.ResultView()->topLevelItem(0));
  // The control column may name an action of the menu, a label or a button, and each is set off in
  // its own way. The action is looked up first; "Label2" needs its page in front to take a click.
  if (auto* action = window.findChild<QAction*>(control)) {
    action->trigger();
  } else if (control == "Label2") {
    window.Pages()->setCurrentWidget(window.AboutPage());
    QTest::mouseClick(window.WebSiteLabel(), Qt::LeftButton);
  } else {
    window.findChild<QPushButton*>(control)->click();
  }
  QCOMPARE(harness.launcher->calls.size(), 1);
  // Waits for the message, because the failure for a folder arrives through the event loop while
  // the others are there at once.
  QTRY_COMPARE(harness.errors.size(), 1);
  const QString& shown = harness.errors[0];
  for (const QString& part : message) QVERIFY2(shown.contains(part), qPrintable(shown));
  if (!notShown.isEmpty()) QVERIFY2(!shown.contains(notShown), qPrintable(shown));
  // The file's full path comes before its folder, which it contains; see EnglishWords for why that
  // order matters.
  QCOMPARE(EnglishWords(shown, {"/srv/my site/a b.php", "/srv/my site",
                                "http://" + QString(kVendorHost) + "/?qq=Quillmoth1.08%2020141201"}),
           QStringList());
  // A launch that works says nothing.
  harness.launcher->failing = false;
  harness.errors.clear();
  window.OpenFileAction()->trigger();
  window.ShowInFolderAction()->trigger();
  window.UpdateButton()->click();
  // Gives a late message the time to arrive; an immediate check would miss one that comes through
  // the event loop.
  QTest::qWait(20);
  QVERIFY(harness.errors.isEmpty());
}

// The real box, as the user sees it: the window's title, its font, a
// button that reads 确定 and a text that can be copied.
void WindowTest::messageBoxesAreInTheWindowsLanguage() {
  Site site;
  QTemporaryDir programFolder;
  // Built by hand rather than with Harness, because showError must stay unset for the window to
  // open its real message box.
  vestrel::MainWindowEnvironment environment;
  environment.programFolder = QFile::encodeName(programFolder.path() + "/").toStdString();
  environment.settings = vestrel::Settings{"plumbrowerz", kVendorHost, "help@example.test"};
  environment.desktopFolder = QFile::encodeName(site.root).toStdString();
  environment.launcher = std::make_shared<RecordingLauncher>();
  environment.loadSignatures = [](const std::string&, const std::string&) {
    return Loaded(kSignatures, vestrel::DatabaseSource::File);
  };
  MainWindow window(std::move(environment));
  window.show();
  struct Seen {
    QString title;
    QString text;
    QStringList buttons;
    QString fontFamily;
    bool selectable = false;
  } seen;
  QTimer poll;
  // The box runs its own event loop inside the click on the scan button, so the test can only
  // reach it from a timer. While no box is up the handler returns and tries again at the next
  // tick.
  QObject::connect(&poll, &QTimer::timeout, &window, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    // Stopped first, so that the handler does not run twice on the same box.
    poll.stop();
    seen.title = box->windowTitle();
    seen.text = box->text();
    for (QAbstractButton* button : box->buttons()) seen.buttons << button->text();
    seen.selectable = box->textInteractionFlags() & Qt::TextSelectableByMouse;
    // The name Qt itself gives to the text label inside a message box; if it is not found, the
    // family stays empty and the comparison below fails.
    if (auto* label = box->findChild<QLabel*>("qt_msgbox_label")) seen.fontFamily = QFontInfo(label->font()).family();
    // Closes the box, which lets the click on the scan button return.
    box->button(QMessageBox::Ok)->click();
  });
  poll.start(10);
  window.MaskBox()->setEditText("*.[ph");
  window.ScanButton()->click();
  QCOMPARE(seen.title, QString("Vestrel"));
  QVERIFY2(seen.text.startsWith("文件类型“*.[ph”写法有误"), qPrintable(seen.text));
  QCOMPARE(seen.buttons, QStringList({"确定"}));
  QVERIFY(seen.selectable);
  QCOMPARE(seen.fontFamily, QFontInfo(window.font()).family());
  QCOMPARE(window.ProgressLabel()->text(), QString("未扫描：文件类型写法有误"));
}

void WindowTest::vendorPageAddress() {
  Harness harness(QDir::tempPath());
  harness.window->Pages()->setCurrentWidget(harness.window->AboutPage());
  // Only the left button follows the link; a right click must launch nothing.
  QTest::mouseClick(harness.window->WebSiteLabel(), Qt::RightButton);
  QVERIFY(harness.launcher->calls.isEmpty());
  harness.window->UpdateButton()->click();
  QTest::mouseClick(harness.window->WebSiteLabel(), Qt::LeftButton);
  const QString expected = QString("url:http://") + kVendorHost + "/?qq=Quillmoth1.08%2020141201";
  // The button and the label lead to the same address, so two equal entries are expected.
  QCOMPARE(harness.launcher->calls, QStringList({expected, expected}));
  // The space of the version is percent-encoded in the address itself, and
  // reads back as the version.
  const QUrl url = harness.window->VendorPageUrl();
  QVERIFY(url.isValid());
  QCOMPARE(url.toString(QUrl::FullyEncoded), QString("http://") + kVendorHost + "/?qq=Quillmoth1.08%2020141201");
  QCOMPARE(url.query(QUrl::FullyEncoded), QString("qq=Quillmoth1.08%2020141201"));
  // Decoding the query turns "%20" back into a space, so whoever receives it reads the name and
  // version as the window shows them.
  QCOMPARE(QUrlQuery(url).queryItemValue("qq", QUrl::FullyDecoded), QString("Quillmoth1.08 20141201"));
}

void WindowTest::signaturesComeFromTheDatabaseFile() {
  Site site;
  Harness harness(site.root, {}, /*realDatabase=*/true);
  // The window writes the default database into its program folder at start.
  const QString databaseFile = harness.programFolder.path() + "/" + vestrel::kDatabaseFileName;
  QVERIFY(QFile::exists(databaseFile));
  // Counted from the very file the window wrote, so the test holds whatever number of signatures
  // the built-in list has.
  const std::size_t expected =
      vestrel::LoadSignatures(QFile::encodeName(databaseFile).toStdString(), "plumbrowerz").signatures.size();
  QVERIFY(expected > 0);
  // Writing the file at start does not count as loading it for the panel, which fills at the first
  // scan.
  QVERIFY(harness.window->SignatureCountPanel()->text().isEmpty());
  harness.Scan();
  QCOMPARE(harness.window->SignatureCountPanel()->text(), QString("木马特征码:%1条").arg(expected));
}

void WindowTest::unreadableDatabaseKeepsTheShownCount() {
  Site site;
  int loads = 0;
  Harness harness(site.root, {}, false, [&loads](const std::string&, const std::string&) {
    // The first load is good and each later one fails, as when the file becomes unreadable between
    // two scans.
    if (loads++ == 0) return Loaded(kSignatures, vestrel::DatabaseSource::File);
    return Loaded({}, vestrel::DatabaseSource::Unreadable);
  });
  harness.Scan();
  QCOMPARE(harness.window->ResultView()->topLevelItemCount(), 2);
  harness.Scan();
  // The failed load brought no new list, so the panel keeps the 2 from before, while the rows are
  // cleared.
  QCOMPARE(harness.window->SignatureCountPanel()->text(), QString("木马特征码:2条"));
  QCOMPARE(harness.window->ResultView()->topLevelItemCount(), 0);
  // Not a scan with nothing that calls the site clean: it says why it ended.
  QCOMPARE(harness.errors.size(), 1);
  QVERIFY2(harness.errors[0].startsWith("无法读取特征库文件"), qPrintable(harness.errors[0]));
}

void WindowTest::emptySignatureNeverMatches() {
  // An empty signature (an empty or undecodable line of a list) would flag
  // every file with text in it if it matched.
  Site site;
  // If the empty entry matched, index.php and upload/readme.php would be listed too.
  Harness harness(site.root, {u"", u"wscript.shell"});
  harness.Scan();
  // shell.php is the flow pass's, which needs no signature.
  QCOMPARE(harness.Entries(),
           QStringList({site.root + "/shell.php|flow:request>eval", site.root + "/upload/deep/x.asp|wscript.shell"}));
}

void WindowTest::brokenDatabaseIsNamedOncePerScan() {
  Site site;
  Harness harness(site.root, {}, /*realDatabase=*/true);
  const QString databaseFile = harness.programFolder.path() + "/" + vestrel::kDatabaseFileName;
  struct Case {
    const char* what;
    std::string bytes;
    int rows;
    QString count;
    QString message;  // "" for none
  };
  // Encodes two signatures into the bytes of a database file, with the password that Harness gives
  // the window.
  const std::string good = vestrel::EncodeSignatureList("eval($_post\nwscript.shell\n", "plumbrowerz").fileBytes;
  // The second case adds a blank line and an undecodable one to two good ones: 2 of 4 lines lost
  // is half, not most, so the scan goes on with the rest and warns. In the third, 2 of 2 are lost
  // and the scan is refused.
  const Case cases[] = {
      {"good", good, 2, "木马特征码:2条", ""},
      {"a blank line and junk", good + "\r\nnot hex\r\n", 2, "木马特征码:2条",
       "特征库文件的 4 行中有 2 行为空或无法解密，已略过；本次用其余的 2 条特征码扫描"},
      // A page handed over as the database: nothing decrypts; the scan ends
      // at once and says why rather than listing every file or none.
      {"a page", "<%@ Page %>\r\n<html>\r\n", 0, "木马特征码:0条",
       "特征库文件的 2 行中有 2 行为空或无法解密，不能用它扫描"},
  };
  // One window serves all the cases, because it reads the database file afresh at each scan.
  for (const Case& c : cases) {
    QFile::remove(databaseFile);
    WriteFile(databaseFile, QByteArray::fromStdString(c.bytes));
    harness.errors.clear();
    harness.Scan();
    QCOMPARE(harness.window->ResultView()->topLevelItemCount(), c.rows);
    QCOMPARE(harness.window->SignatureCountPanel()->text(), c.count);
    if (QString(c.message).isEmpty()) {
      QVERIFY2(harness.errors.isEmpty(), c.what);
    } else {
      // One box for the whole scan, however many lines were left out; it names the file and points
      // to the password as a possible cause.
      QCOMPARE(harness.errors.size(), 1);
      QVERIFY2(harness.errors[0].startsWith(c.message), qPrintable(harness.errors[0]));
      QVERIFY2(harness.errors[0].contains(databaseFile), qPrintable(harness.errors[0]));
      QVERIFY2(harness.errors[0].contains("密码（database_password）不对"), qPrintable(harness.errors[0]));
    }
  }
}

void WindowTest::resultsEqualTheCommandsOutput() {
  Site site;
  Harness harness(site.root, {}, /*realDatabase=*/true);
  const QString databaseFile = harness.programFolder.path() + "/" + vestrel::kDatabaseFileName;
  // Plant some of the shipped signatures (upper-cased, to need the case
  // folding) next to clean files, at several depths.
  const SignatureList shipped =
      vestrel::LoadSignatures(QFile::encodeName(databaseFile).toStdString(), "plumbrowerz").signatures;
  int planted = 0;
  for (const std::u16string& signature : shipped) {
    const QString text = QString::fromStdU16String(signature);
    // Passes over very short signatures and those with characters that would make the comparison
    // harder, such as a newline, which would split one printed hit into two lines.
    if (text.size() < 4 || text.contains('"') || text.contains('&') || text.contains('\n')) continue;
    // Both "%1" are replaced by the same number, which gives /level0/p0.php, /level1/p1.php and so
    // on, at most four files.
    WriteFile(site.root + QString("/level%1/p%1.php").arg(planted), "x " + text.toUpper().toUtf8());
    if (++planted == 4) break;
  }
  QVERIFY(planted > 0);
  harness.Scan("*.php;*.asp;*.txt");

  const vestrel::test_support::RunResult cli =
      vestrel::test_support::RunProgram({VESTREL_CLI_PATH, "scan", "--quiet", "--masks", "*.php;*.asp;*.txt",
                                         "--database", databaseFile.toStdString(), site.root.toStdString()},
                                        vestrel::test_support::WithTimeout(60));
  QVERIFY(!cli.timedOut);
  QStringList lines = QString::fromStdString(cli.out).split('\n', Qt::SkipEmptyParts);
  lines.sort();
  // Makes sure that the planted files were found at all; two empty lists would be equal as well.
  QVERIFY2(lines.size() >= planted, qPrintable(lines.join('\n')));
  QCOMPARE(harness.Entries(), lines);
}

void WindowTest::resultsOnTheFixturesEqualTheCommands_data() {
  QTest::addColumn<QString>("masks");
  QTest::newRow("the window's initial masks")
      << "*.jpg;*.gif;*.bmp;*.asp;*.aspx;*.php;*.jsp;*.cer;*.inc;*.asa;*.ascx;*.pl;*.cgi";
  QTest::newRow("pages only") << "*.asp;*.aspx;*.php;*.jsp;*.cer;*.inc;*.asa;*.ascx";
  QTest::newRow("images only (second pass)") << "*.jpg;*.gif;*.bmp";
  // A user may type a blank after the semicolon; the window and the command must treat it alike.
  QTest::newRow("a space after the semicolon") << "*.php; *.asp";
}

// The shipped webshell and clean-site fixtures with the shipped database:
// the window and the command must flag the same files with the same
// signatures, in the same order.
void WindowTest::resultsOnTheFixturesEqualTheCommands() {
  QFETCH(QString, masks);
  // Made absolute so that the paths in the window's rows and in the command's output read the
  // same.
  const QString fixtures = QDir(VESTREL_FIXTURES_DIR).absolutePath();
  Harness harness(fixtures, {}, /*realDatabase=*/true);
  const QString databaseFile = harness.programFolder.path() + "/" + vestrel::kDatabaseFileName;
  harness.Scan(masks);
  QVERIFY(harness.errors.isEmpty());
  // Kept in the order found, as this test compares the order too.
  const QStringList window = harness.EntriesInOrder();

  // The JSON lines carry path and signature unescaped, as the window shows them.
  const vestrel::test_support::RunResult cli =
      vestrel::test_support::RunProgram({VESTREL_CLI_PATH, "scan", "--quiet", "--json", "--masks", masks.toStdString(),
                                         "--database", databaseFile.toStdString(), fixtures.toStdString()},
                                        vestrel::test_support::WithTimeout(60));
  QVERIFY(!cli.timedOut);
  QStringList command;
  for (const QByteArray& line : QByteArray::fromStdString(cli.out).split('\n')) {
    if (line.isEmpty()) continue;
    // Each line of the output is a JSON object of its own, so the lines are parsed one by one.
    const QJsonObject hit = QJsonDocument::fromJson(line).object();
    command << hit["path"].toString() + "|" + hit["signature"].toString();
  }
  // The command's exit status is 0 when nothing was found and 1 when there were hits.
  QCOMPARE(cli.status, command.isEmpty() ? 0 : 1);
  QCOMPARE(window, command);
  QCOMPARE(harness.window->FoundCountPanel()->text(), QString("发现%1个疑似文件").arg(command.size()));
  // Both mask lists that begin with "*.jpg" must find something in the fixtures, so that the
  // comparison does not pass on two empty lists.
  if (masks.startsWith("*.jpg")) QVERIFY(!command.isEmpty());
}

// The installed search: a database in the state folder wins over the
// program folder's, and a local list's signatures are added on top of it.
void WindowTest::stateFolderDatabaseAndLocalListsAreUsed() {
  Site site;
  // A word that only the local list knows, so a row for this file proves that the list was read.
  WriteFile(site.root + "/local.php", "<?php // zqxlocalmarker ?>");
  QTemporaryDir programFolder, stateFolder, listsFolder;
  // Holds only one signature. Any other source of the main list would bring a different count and
  // might flag x.asp.
  WriteFile(stateFolder.path() + "/" + vestrel::kDatabaseFileName,
            QByteArray::fromStdString(vestrel::EncodeSignatureList("eval($_post\n", "plumbrowerz").fileBytes));
  WriteFile(listsFolder.path() + "/10-local.txt", "zqxlocalmarker\n");
  // A file of another type in the lists folder: if it were read, wscript.shell would flag
  // upload/deep/x.asp and the count would be 3.
  WriteFile(listsFolder.path() + "/notes.md", "wscript.shell\n");
  vestrel::MainWindowEnvironment environment;
  environment.programFolder = QFile::encodeName(programFolder.path() + "/").toStdString();
  environment.stateFolder = QFile::encodeName(stateFolder.path() + "/").toStdString();
  environment.localListsFolder = QFile::encodeName(listsFolder.path() + "/").toStdString();
  environment.settings = vestrel::Settings{"plumbrowerz", kVendorHost, "help@example.test"};
  environment.desktopFolder = QFile::encodeName(site.root).toStdString();
  environment.launcher = std::make_shared<RecordingLauncher>();
  QStringList errors;
  environment.showError = [&errors](const QString& text) { errors << text; };
  // loadSignatures is left unset, so the window makes its own search through the three folders
  // given above.
  MainWindow window(std::move(environment));
  window.show();
  window.MaskBox()->setEditText(kMasks);
  window.ScanButton()->click();
  QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
  // One signature from the state folder's database plus one from the local list.
  QCOMPARE(window.SignatureCountPanel()->text(), QString("木马特征码:2条"));
  QStringList found;
  for (int i = 0; i < window.ResultView()->topLevelItemCount(); ++i)
    found << window.ResultView()->topLevelItem(i)->text(1);
  found.sort();
  // Not wscript.shell: the program folder's database and notes.md are not used.
  QCOMPARE(found, QStringList({"eval($_post", "zqxlocalmarker"}));
}
