#include "app/text_viewer.h"

#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextCursor>
#include <QVBoxLayout>
#include <fstream>
#include <iterator>

#include "scanner/content_check.h"
#include "scanner/text_load.h"

namespace vestrel {

TextSpan LocateSignature(const QString& text, const QString& signature) {
  // Leading and trailing stars would only stretch the span to the text's ends.
  qsizetype first = 0;
  qsizetype last = signature.size();
  while (first < last && signature[first] == u'*') ++first;
  while (last > first && signature[last - 1] == u'*') --last;
  if (first == last) return {};

  // The search sees the text without quotes and ampersands, so any number of
  // them may sit between two characters of the match in the file.
  const QString skipped = QStringLiteral("[\"&]*");
  QString pattern;
  for (qsizetype i = first; i < last; ++i) {
    const QChar ch = signature[i];
    if (i > first) pattern += skipped;
    if (ch == u'*') {
      pattern += QStringLiteral("[\\s\\S]*?");
    } else if (ch == u'?') {
      pattern += QStringLiteral("[\\s\\S]");
    } else {
      pattern += QRegularExpression::escape(QString(ch));
    }
  }
  const QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = expression.match(text);
  if (!match.hasMatch()) return {};
  return {static_cast<int>(match.capturedStart()), static_cast<int>(match.capturedLength())};
}

QString ViewerText(const std::string& bytes) {
  QString text = QString::fromStdU16String(LoadFirstPassText(bytes));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QChar(u'\0'), QChar(0x2400));  // the "NUL" picture
  return text;
}

namespace {

std::string ReadAll(const std::string& nativePath) {
  std::ifstream in(nativePath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TextViewer::TextViewer(const std::string& nativePath, const QString& signature, QWidget* parent)
    : QWidget(parent, Qt::Window), editor_(new QPlainTextEdit(this)) {
  setAttribute(Qt::WA_DeleteOnClose);
  const QString shownPath = QFile::decodeName(QByteArray::fromStdString(nativePath));
  setWindowTitle(QString::fromStdU16String(ExtractFileName(shownPath.toStdU16String())) +
                 QStringLiteral(" - ") + shownPath);
  resize(760, 540);

  auto* signatureLine = new QLabel(this);
  signatureLine->setTextFormat(Qt::PlainText);
  signatureLine->setText(QStringLiteral("特征: ") + signature);

  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setFamilies({mono.family(), QStringLiteral("Noto Sans Mono CJK SC")});
  editor_->setFont(mono);
  editor_->setReadOnly(true);
  editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
  editor_->setPlainText(ViewerText(ReadAll(nativePath)));

  const TextSpan span = LocateSignature(editor_->toPlainText(), signature);
  if (span.start >= 0) {
    QTextEdit::ExtraSelection mark;
    mark.cursor = QTextCursor(editor_->document());
    mark.cursor.setPosition(span.start);
    mark.cursor.setPosition(span.start + span.length, QTextCursor::KeepAnchor);
    mark.format.setBackground(QColor(0xff, 0xe0, 0x66));
    editor_->setExtraSelections({mark});
    QTextCursor at(editor_->document());
    at.setPosition(span.start);
    editor_->setTextCursor(at);
    editor_->ensureCursorVisible();
  }

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(signatureLine);
  layout->addWidget(editor_);
}

}  // namespace vestrel
