// vestrel: the desktop window.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/light_style.h"
#include "app/main_window.h"
#include "scanner/scanner.h"
#include "vestrel_version.h"

namespace {

constexpr char kHeadlessHint[] = "For a scan without a display use the headless command: vestrel-cli scan PATH\n";

bool Set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// Qt would abort with a cryptic plugin message; say plainly what is missing.
bool HasDisplay() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM"); }

// A display that is named but cannot be reached makes Qt end with a fatal
// message about platform plugins and a core dump; while the application is
// being created, turn that into a plain message and an ordinary exit.
QtMessageHandler previousMessageHandler = nullptr;
bool openingDisplay = false;

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (openingDisplay && type == QtFatalMsg) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "vestrel: the graphical display%s%s cannot be reached, so the window cannot open.\n%s",
                 display != nullptr ? " " : "", display != nullptr ? display : "", kHeadlessHint);
    std::_Exit(1);
  }
  if (previousMessageHandler != nullptr) previousMessageHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before any display is needed, so it works on a server too.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vestrel %s\n", VESTREL_VERSION);
    return 0;
  }
  if (!HasDisplay()) {
    std::fprintf(stderr,
                 "vestrel: no graphical display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window "
                 "cannot open.\n%s",
                 kHeadlessHint);
    return 1;
  }
  previousMessageHandler = qInstallMessageHandler(OnQtMessage);
  openingDisplay = true;
  QApplication app(argc, argv);
  openingDisplay = false;

  vestrel::TrySetStyle(app, QStringLiteral("Light"), true);
  QApplication::setApplicationName(QStringLiteral("Vestrel"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/window/icon.png")));
  // The program ends when the main window closes, even with viewer windows
  // open; a scan still running then finishes its walk first.
  QApplication::setQuitOnLastWindowClosed(false);

  // The matcher cache passes over folders and files someone else could
  // have written (the scan then compiles its own); say so on the terminal.
  vestrel::SetCacheWarningSink([](const std::string& warning) { qWarning("vestrel: %s", warning.c_str()); });

  vestrel::MainWindow window;
  QObject::connect(&window, &vestrel::MainWindow::windowClosed, &app, &QCoreApplication::quit);
  window.show();
  return QApplication::exec();
}
