// The real launcher. Every target is passed as one URL or D-Bus argument,
// never through a shell or a command line, so no file name can inject
// anything.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QWidget>

#include "app/launcher.h"
#include "app/text_viewer.h"

namespace vestrel {

QUrl FileUrlFromNative(const std::string& nativePath) {
  const QByteArray bytes(nativePath.data(), static_cast<qsizetype>(nativePath.size()));
  // Percent-encoding keeps bytes that are no valid UTF-8 intact in the URL.
  return QUrl::fromEncoded("file://" + bytes.toPercentEncoding("/"), QUrl::StrictMode);
}

std::string ParentFolder(const std::string& nativePath) {
  const auto slash = nativePath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : nativePath.substr(0, slash);
}

namespace {

// QDesktopServices says false when no program could be started for the URL
// (no opener, no handler); an opener that starts and then finds nothing to
// open the file with is beyond what the window can learn.
class DesktopLauncher : public Launcher {
 public:
  explicit DesktopLauncher(QWidget* owner) : owner_(owner) {}

  void OpenFile(const std::string& nativePath) override {
    if (!QDesktopServices::openUrl(FileUrlFromNative(nativePath)))
      ReportFailure({LaunchFailure::Action::OpenFile, nativePath, {}});
  }

  void ViewAsText(const std::string& nativePath, const QString& signature) override {
    auto* viewer = new TextViewer(nativePath, signature, owner_);
    viewer->show();
  }

  void ShowInFolder(const std::string& nativePath) override {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QString::fromLatin1(FileUrlFromNative(nativePath).toEncoded())} << QString();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      OpenFolderOf(nativePath, failureHandler());
      return;
    }
    // Asynchronous, so a slow or missing file manager never blocks the window.
    // The answer may come after this launcher is gone: the watcher keeps its
    // own copy of what to do then.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), owner_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [nativePath, onFailure = failureHandler()](QDBusPendingCallWatcher* self) {
                       if (QDBusPendingReply<>(*self).isError()) OpenFolderOf(nativePath, onFailure);
                       self->deleteLater();
                     });
  }

  void OpenUrl(const QUrl& url) override {
    if (!QDesktopServices::openUrl(url)) ReportFailure({LaunchFailure::Action::OpenUrl, {}, url});
  }

 private:
  // The file manager's fallback: the folder alone, through the desktop's
  // opener.
  static void OpenFolderOf(const std::string& nativePath, const FailureHandler& onFailure) {
    if (!QDesktopServices::openUrl(FileUrlFromNative(ParentFolder(nativePath))) && onFailure)
      onFailure({LaunchFailure::Action::ShowInFolder, nativePath, {}});
  }

  QWidget* owner_;
};

}  // namespace

std::unique_ptr<Launcher> MakeDesktopLauncher(QWidget* owner) { return std::make_unique<DesktopLauncher>(owner); }

}  // namespace vestrel
