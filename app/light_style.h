// The visual style "Light" (our own style sheet, carried as a resource) and
// the window's fonts with their Chinese fallbacks.
#pragma once

#include <QFont>
#include <QString>
#include <optional>

class QApplication;

namespace vestrel {

// The style sheet of the named style; names compare without regard to case.
std::optional<QString> FindStyleSheet(const QString& name);

// Applies the named style. When there is none, shows "Style '<name>' not
// found" in an error box with a Close button (if asked to) and keeps the
// default look. Returns whether the style was applied.
bool TrySetStyle(QApplication& app, const QString& name, bool showErrorDialog);

// "宋体" at 14 pixels, falling back to the installed Song-style CJK font so
// that no Chinese text is drawn as boxes.
QFont WindowFont();
// "Times New Roman" at 12 pixels with the same fallbacks for Chinese paths.
QFont ProgressLabelFont();

}  // namespace vestrel
