#include <QApplication>
#include <QtTest>

#include "app/light_style.h"
#include "window_tests.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The window is tested in the look the program gives it.
  vestrel::TrySetStyle(app, QStringLiteral("Light"), false);
  int failures = 0;
  {
    WindowTest test;
    failures += QTest::qExec(&test, argc, argv);
  }
  {
    WindowPartsTest test;
    failures += QTest::qExec(&test, argc, argv);
  }
  return failures == 0 ? 0 : 1;
}
