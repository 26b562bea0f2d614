// vestrel: the desktop window.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "app/light_style.h"
#include "app/unit1.h"

namespace {

bool Set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// Qt would abort with a cryptic plugin message; say plainly what is missing.
bool HasDisplay() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM"); }

}  // namespace

int main(int argc, char** argv) {
  if (!HasDisplay()) {
    std::fputs(
        "vestrel: no graphical display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot "
        "open.\nFor a scan without a display use the headless command: vestrel-cli scan PATH\n",
        stderr);
    return 1;
  }
  QApplication app(argc, argv);
  vestrel::TrySetStyle(app, QStringLiteral("Light"), true);
  QApplication::setApplicationName(QStringLiteral("Vestrel"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/window/icon.png")));
  // The program ends when the main window closes, even with viewer windows
  // open; a scan still running then finishes its walk first.
  QApplication::setQuitOnLastWindowClosed(false);

  vestrel::TForm1 Form1;
  QObject::connect(&Form1, &vestrel::TForm1::formClosed, &app, &QCoreApplication::quit);
  Form1.show();
  return QApplication::exec();
}
