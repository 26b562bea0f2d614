#include "app/light_style.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QMessageBox>
#include <QStyleFactory>

namespace vestrel {

namespace {

const QString kStyleFolder = QStringLiteral(":/styles");

}  // namespace

std::optional<QString> FindStyleSheet(const QString& name) {
  const QDir folder(kStyleFolder);
  for (const QString& file : folder.entryList({QStringLiteral("*.qss")}, QDir::Files)) {
    if (file.chopped(4).compare(name, Qt::CaseInsensitive) != 0) continue;
    QFile sheet(folder.filePath(file));
    if (sheet.open(QIODevice::ReadOnly)) return QString::fromUtf8(sheet.readAll());
  }
  return std::nullopt;
}

bool TrySetStyle(QApplication& app, const QString& name, bool showErrorDialog) {
  const std::optional<QString> sheet = FindStyleSheet(name);
  if (!sheet) {
    if (showErrorDialog) {
      QMessageBox box(QMessageBox::Critical, QApplication::applicationName(),
                      QStringLiteral("Style '%1' not found").arg(name), QMessageBox::Close);
      box.setTextFormat(Qt::PlainText);
      box.exec();
    }
    return false;
  }
  // A style sheet draws on top of a base style; Fusion looks the same everywhere.
  if (QStyle* base = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(base);
  app.setStyleSheet(*sheet);
  return true;
}

namespace {

// A font of the first installed family of the list. Only installed families
// are named: for an unknown name, fontconfig would hand over its default
// sans font instead of trying the next family of the list.
QFont FirstInstalled(const QStringList& families, int pixelSize) {
  QStringList installed;
  for (const QString& family : families)
    if (QFontDatabase::hasFamily(family)) installed << family;
  QFont font;
  if (!installed.isEmpty()) font.setFamilies(installed);
  font.setPixelSize(pixelSize);
  return font;
}

}  // namespace

QFont WindowFont() {
  return FirstInstalled({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("Noto Serif CJK SC"),
                         QStringLiteral("Noto Sans CJK SC")},
                        14);
}

QFont ProgressLabelFont() {
  return FirstInstalled({QStringLiteral("Times New Roman"), QStringLiteral("Liberation Serif"),
                         QStringLiteral("DejaVu Serif"), QStringLiteral("Noto Serif CJK SC")},
                        12);
}

}  // namespace vestrel
