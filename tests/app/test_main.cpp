#include <QApplication>
#include <QSet>
#include <QtTest>

#include "app/light_style.h"
#include "window_tests.h"

namespace {

// The test functions named on the command line (data tags dropped); empty
// when all are to run. Options that take a value are skipped with it.
QSet<QString> NamedFunctions(int argc, char** argv) {
  static const QSet<QString> optionsWithValue = {
      "-o",      "-maxwarnings",  "-eventdelay",   "-keydelay", "-mousedelay",   "-iterations",
      "-median", "-minimumvalue", "-minimumtotal", "-platform", "-callgrind-bin"};
  QSet<QString> names;
  for (int i = 1; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    if (optionsWithValue.contains(arg)) {
      ++i;
    } else if (!arg.startsWith('-')) {
      names << arg.section(':', 0, 0);
    }
  }
  return names;
}

// Whether the object has any of the named test functions (or none are named),
// so that naming a function runs only the program that has it.
bool Selected(const QObject& test, const QSet<QString>& names) {
  if (names.isEmpty()) return true;
  const QMetaObject* meta = test.metaObject();
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
    if (names.contains(QString::fromLatin1(meta->method(i).name()))) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The window is tested in the look the program gives it.
  vestrel::TrySetStyle(app, QStringLiteral("Light"), false);
  const QSet<QString> names = NamedFunctions(argc, argv);
  int failures = 0;
  {
    WindowTest test;
    if (Selected(test, names)) failures += QTest::qExec(&test, argc, argv);
  }
  {
    WindowPartsTest test;
    if (Selected(test, names)) failures += QTest::qExec(&test, argc, argv);
  }
  return failures == 0 ? 0 : 1;
}
