// How the window hands a file or an address to other programs. Behind an
// interface so that the window's logic can be checked without starting any.
#pragma once

#include <QString>
#include <QUrl>
#include <memory>
#include <string>

class QWidget;

namespace vestrel {

class Launcher {
 public:
  virtual ~Launcher() = default;

  // Opens the file with the program the desktop associates with it.
  virtual void OpenFile(const std::string& nativePath) = 0;
  // Shows the file as plain text; signature tells what to highlight.
  virtual void ViewAsText(const std::string& nativePath, const QString& signature) = 0;
  // Opens the file's folder in the file manager with the file selected.
  virtual void ShowInFolder(const std::string& nativePath) = 0;
  // Opens a web address in the default browser.
  virtual void OpenUrl(const QUrl& url) = 0;
};

// The real launcher: desktop services, our text viewer and the freedesktop
// file manager interface. Viewer windows are parented to owner.
std::unique_ptr<Launcher> MakeDesktopLauncher(QWidget* owner);

// A file:// URL naming exactly these path bytes, even when they are not UTF-8.
QUrl FileUrlFromNative(const std::string& nativePath);

}  // namespace vestrel
