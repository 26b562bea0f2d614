// Our read-only plain-text viewer for a flagged file: it decodes the file as
// the scanner does and highlights where the signature matched; for a match
// of the deep pass that the text cannot show, it shows the decoded view.
#pragma once

#include <QString>
#include <QWidget>
#include <string>

class QLabel;
class QPlainTextEdit;

namespace vestrel {

// Where the wildcard signature first matches the shown text, ignoring case
// and the quotes and ampersands that the search removes: {start, length}, or
// {-1, 0} when it cannot be placed (for example a match of the second pass).
struct TextSpan {
  int start = -1;
  int length = 0;
};
TextSpan LocateSignature(const QString& text, const QString& signature);
// The same, allowing whitespace, quotes and the operators that join literals
// between the characters (where a deep-pass match lies in the file's text).
TextSpan LocateSpreadSignature(const QString& text, const QString& signature);

// A deep-pass match that cannot be placed in the text: the decoded view of
// the file and the match in it ({-1, 0} when not found there either).
struct DeepPlacement {
  QString text;
  TextSpan span;
};
DeepPlacement PlaceDeepMatch(const std::string& bytes, const QString& signature);

// The text the viewer shows for a file's bytes: decoded like a candidate,
// line breaks as "\n", NUL characters made visible.
QString ViewerText(const std::string& bytes);

class TextViewer : public QWidget {
  Q_OBJECT
 public:
  TextViewer(const std::string& nativePath, const QString& signature, QWidget* parent = nullptr);

  QPlainTextEdit* editor() const { return editor_; }
  // The line above the text: the signature, and why not all is shown.
  QLabel* signatureLine() const { return signatureLine_; }

 private:
  QPlainTextEdit* editor_;
  QLabel* signatureLine_;
};

}  // namespace vestrel
