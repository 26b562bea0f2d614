#include <sys/stat.h>

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "app/launcher.h"
#include "app/light_style.h"
#include "app/text_viewer.h"
#include "window_tests.h"

void WindowPartsTest::lightStyleIsFoundWithoutRegardToCase() {
  QVERIFY(vestrel::FindStyleSheet("Light").has_value());
  QVERIFY(vestrel::FindStyleSheet("LIGHT").has_value());
  QVERIFY(vestrel::FindStyleSheet("light")->contains("QPushButton"));
  QVERIFY(!vestrel::FindStyleSheet("Dark").has_value());
  QVERIFY(!vestrel::TrySetStyle(*qApp, "Dark", /*showErrorDialog=*/false));

  // With the dialog: the platform's text with a Close button, and the look
  // stays as it was.
  const QString sheet = qApp->styleSheet();
  QString shownText;
  QList<QMessageBox::StandardButton> buttons;
  QTimer::singleShot(0, qApp, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    shownText = box->text();
    for (QAbstractButton* button : box->buttons()) buttons << box->standardButton(button);
    box->button(QMessageBox::Close)->click();
  });
  QVERIFY(!vestrel::TrySetStyle(*qApp, "Dark", /*showErrorDialog=*/true));
  QCOMPARE(shownText, QString("Style 'Dark' not found"));
  QCOMPARE(buttons, QList<QMessageBox::StandardButton>({QMessageBox::Close}));
  QCOMPARE(qApp->styleSheet(), sheet);
}

void WindowPartsTest::fileUrlKeepsBytesThatAreNotUtf8() {
  const std::string path = "/srv/www/caf\xe9 #1?.php";  // Latin-1 byte, '#' and '?'
  const QUrl url = vestrel::FileUrlFromNative(path);
  QVERIFY(url.isValid());
  QCOMPARE(url.scheme(), QString("file"));
  const QByteArray encoded = url.toEncoded();
  QVERIFY(encoded.startsWith("file:///"));
  QCOMPARE(QByteArray::fromPercentEncoding(encoded.mid(7)).toStdString(), path);
  QVERIFY(url.query().isEmpty() && url.fragment().isEmpty());
}

// Files and the folder go to the desktop's opener as one file URL each, the
// folder when no file manager answers on the session bus; nothing passes
// through a shell.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

void WindowPartsTest::desktopLauncherHandsOverOneUrl() {
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("file", &catcher, "open");
  QDesktopServices::setUrlHandler("http", &catcher, "open");
  QWidget owner;
  const std::unique_ptr<vestrel::Launcher> launcher = vestrel::MakeDesktopLauncher(&owner);
  int failures = 0;
  launcher->SetFailureHandler([&failures](const vestrel::LaunchFailure&) { ++failures; });
  const std::string path = "/srv/my site/$(touch x);'a' #1.php";
  launcher->OpenFile(path);
  launcher->ShowInFolder(path);
  launcher->OpenUrl(QUrl("http://vendor.example.test/?qq=Quillmoth1.08 20141201"));
  // Where D-Bus starts a bus of its own, the missing file manager answers
  // with an error a little later.
  QTRY_COMPARE_WITH_TIMEOUT(catcher.urls.size(), 3, 10000);
  QDesktopServices::unsetUrlHandler("file");
  QDesktopServices::unsetUrlHandler("http");
  QStringList handed;
  for (const QUrl& url : catcher.urls)
    handed << (url.isLocalFile() ? "file:" + url.toLocalFile() : QString::fromLatin1(url.toEncoded()));
  QStringList expected = {"file:" + QString::fromStdString(path), "file:/srv/my site",
                          "http://vendor.example.test/?qq=Quillmoth1.08%2020141201"};
  handed.sort();
  expected.sort();
  QCOMPARE(handed, expected);
  QCOMPARE(failures, 0);
}

// With no program for a file, its folder or an address (no URL handler; the
// offscreen platform launches nothing), the launcher says so once for each,
// naming what it could not open; the folder's failure comes once no file
// manager has answered.
void WindowPartsTest::desktopLauncherReportsWhatNoProgramTook() {
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  QWidget owner;
  const std::unique_ptr<vestrel::Launcher> launcher = vestrel::MakeDesktopLauncher(&owner);
  QStringList failures;
  launcher->SetFailureHandler([&failures](const vestrel::LaunchFailure& failure) {
    using Action = vestrel::LaunchFailure::Action;
    const QString what = failure.action == Action::OpenFile       ? "open:"
                         : failure.action == Action::ShowInFolder ? "show:"
                                                                  : "url:";
    failures << what + QString::fromStdString(failure.nativePath) + QString::fromLatin1(failure.url.toEncoded());
  });
  const std::string path = "/srv/my site/a.php";
  launcher->OpenFile(path);
  launcher->ShowInFolder(path);
  launcher->OpenUrl(QUrl("http://vendor.example.test/?qq=Quillmoth1.08%2020141201"));
  QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 3, 10000);
  QTest::qWait(50);
  failures.sort();
  QCOMPARE(failures, QStringList({"open:/srv/my site/a.php", "show:/srv/my site/a.php",
                                  "url:http://vendor.example.test/?qq=Quillmoth1.08%2020141201"}));
}

void WindowPartsTest::viewerLocatesTheSignature_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("signature");
  QTest::addColumn<int>("start");
  QTest::addColumn<int>("length");
  QTest::newRow("plain, other case") << "<?php EVAL($x);"
                                     << "eval($x)" << 6 << 8;
  QTest::newRow("wildcards") << "a = exec('ls');"
                             << "exec(*)" << 4 << 10;
  QTest::newRow("one-character wildcard") << "xx abc"
                                          << "a?c" << 3 << 3;
  QTest::newRow("quotes the search removed") << "eval(\"$x\")"
                                             << "eval($x)" << 0 << 10;
  QTest::newRow("regular-expression characters are literal") << "a.b a+b"
                                                             << "a+b" << 4 << 3;
  QTest::newRow("not in the text") << "hello"
                                   << "eval(" << -1 << 0;
  QTest::newRow("empty signature") << "hello"
                                   << "" << -1 << 0;
}

void WindowPartsTest::viewerLocatesTheSignature() {
  QFETCH(QString, text);
  QFETCH(QString, signature);
  QFETCH(int, start);
  QFETCH(int, length);
  const vestrel::TextSpan span = vestrel::LocateSignature(text, signature);
  QCOMPARE(span.start, start);
  QCOMPARE(span.length, length);
}

void WindowPartsTest::viewerShowsTheFileAsTheScannerDecodesIt() {
  QTemporaryDir dir;
  const QString path = dir.path() + "/<b>gbk.txt";
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write("line1\r\n\xc4\xbe\xc2\xed eval(\r\n");  // "木马" in code page 936
  file.close();
  vestrel::TextViewer viewer(QFile::encodeName(path).toStdString(), "eval(");
  QCOMPARE(viewer.editor()->toPlainText(), QString("line1\n木马 eval(\n"));
  QVERIFY(viewer.editor()->isReadOnly());
  QCOMPARE(viewer.editor()->extraSelections().size(), 1);
  QCOMPARE(viewer.editor()->extraSelections().first().cursor.selectedText(), QString("eval("));
  QVERIFY(viewer.windowTitle().startsWith("<b>gbk.txt"));
}

// A flagged file may change before the user views it: a pipe in its place
// must not block the window, and a grown file is shown up to the size a
// candidate may have.
void WindowPartsTest::viewerNeitherHangsNorReadsWithoutLimit() {
  QTemporaryDir dir;
  const std::string pipe = QFile::encodeName(dir.path() + "/shell.php").toStdString();
  QCOMPARE(mkfifo(pipe.c_str(), 0600), 0);
  vestrel::TextViewer pipeViewer(pipe, "eval(");
  QVERIFY(pipeViewer.editor()->toPlainText().isEmpty());
  QVERIFY(pipeViewer.signatureLine()->text().startsWith("特征: eval("));
  QVERIFY(pipeViewer.signatureLine()->text().contains("不是普通文件"));

  const QString grown = dir.path() + "/grown.php";
  QFile file(grown);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write("eval(" + QByteArray(3 * 1024 * 1024, 'a'));
  file.close();
  vestrel::TextViewer grownViewer(QFile::encodeName(grown).toStdString(), "eval(");
  QCOMPARE(grownViewer.editor()->toPlainText().size(), 1024 * 1024);
  QVERIFY(grownViewer.signatureLine()->text().contains("1 MiB"));

  vestrel::TextViewer missingViewer(QFile::encodeName(dir.path() + "/gone.php").toStdString(), "eval(");
  QVERIFY(missingViewer.editor()->toPlainText().isEmpty());
  QVERIFY(missingViewer.signatureLine()->text().contains("无法读取"));
}

// A match of the deep pass: shown in the file's text when only blanks,
// quotes and joining operators lie inside it, else in the decoded view.
void WindowPartsTest::viewerPlacesADeepMatch() {
  QTemporaryDir dir;
  const auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile file(dir.path() + "/" + name);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    file.close();
    return QFile::encodeName(file.fileName()).toStdString();
  };
  vestrel::TextViewer spread(write("spread.php", "<?php\neval ( $_POST['x']);\n"), "eval($_post[");
  QCOMPARE(spread.editor()->toPlainText(), QString("<?php\neval ( $_POST['x']);\n"));
  QCOMPARE(spread.editor()->extraSelections().first().cursor.selectedText(), QString("eval ( $_POST["));

  vestrel::TextViewer decoded(write("decoded.php", "<?php eval(base64_decode('ZXZhbCgkX1BPU1RbMV0pOw=='));"),
                              "eval($_post[");
  QCOMPARE(decoded.editor()->toPlainText(), QString("<?php eval(eval($_post[1]););"));
  QCOMPARE(decoded.editor()->extraSelections().first().cursor.selectedText(), QString("eval($_post["));
  QVERIFY(decoded.signatureLine()->text().contains("解码后的内容"));

  vestrel::TextViewer neither(write("clean.php", "<?php echo 1;"), "eval($_post[");
  QCOMPARE(neither.editor()->toPlainText(), QString("<?php echo 1;"));
  QVERIFY(neither.editor()->extraSelections().isEmpty());
}

#include "window_parts_test.moc"
