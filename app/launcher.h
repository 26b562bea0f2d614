// How the window hands a file or an address to other programs. Behind an
// interface so that the window's logic can be checked without starting any.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace vestrel {

// A launch that no program took: the desktop had nothing to open the file,
// the folder or the address with.
struct LaunchFailure {
  enum class Action { OpenFile, ShowInFolder, OpenUrl };
  Action action = Action::OpenFile;
  std::string nativePath;  // OpenFile and ShowInFolder: the file
  QUrl url;                // OpenUrl: the address
};

class Launcher {
 public:
  using FailureHandler = std::function<void(const LaunchFailure&)>;

  virtual ~Launcher() = default;

  // Opens the file with the program the desktop associates with it.
  virtual void OpenFile(const std::string& nativePath) = 0;
  // Shows the file as plain text; signature tells what to highlight.
  virtual void ViewAsText(const std::string& nativePath, const QString& signature) = 0;
  // Opens the file's folder in the file manager with the file selected.
  virtual void ShowInFolder(const std::string& nativePath) = 0;
  // Opens a web address in the default browser.
  virtual void OpenUrl(const QUrl& url) = 0;

  // Told of every launch that failed, at once or later (a file manager
  // answers on the session bus after a while), so the user learns of it
  // rather than only the terminal.
  void SetFailureHandler(FailureHandler handler) { onFailure_ = std::move(handler); }

 protected:
  const FailureHandler& failureHandler() const { return onFailure_; }
  void ReportFailure(const LaunchFailure& failure) const {
    if (onFailure_) onFailure_(failure);
  }

 private:
  FailureHandler onFailure_;
};

// The real launcher: desktop services, our text viewer and the freedesktop
// file manager interface. Viewer windows are parented to owner.
std::unique_ptr<Launcher> MakeDesktopLauncher(QWidget* owner);

// A file:// URL naming exactly these path bytes, even when they are not UTF-8.
QUrl FileUrlFromNative(const std::string& nativePath);

// The folder holding the file ("/" for a file in the root, "." for a bare
// name).
std::string ParentFolder(const std::string& nativePath);

}  // namespace vestrel
