#include <QApplication>
#include <QtTest>

#include "window_tests.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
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
