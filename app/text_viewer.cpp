#include "app/text_viewer.h"

#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextCursor>
#include <QVBoxLayout>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "scanner/content_check.h"
#include "scanner/deep_pass.h"
#include "scanner/deep_view.h"
#include "scanner/folder_scanner.h"
#include "scanner/long_path.h"
#include "scanner/posix_file.h"
#include "scanner/text_load.h"

namespace vestrel {

namespace {

// The wildcard signature as a regular expression, with `skipped` allowed
// between any two of its characters.
TextSpan LocateWithSkips(const QString& text, const QString& signature, const QString& skipped) {
  // Leading and trailing stars would only stretch the span to the text's ends.
  qsizetype first = 0;
  qsizetype last = signature.size();
  while (first < last && signature[first] == u'*') ++first;
  while (last > first && signature[last - 1] == u'*') --last;
  if (first == last) return {};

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

}  // namespace

TextSpan LocateSignature(const QString& text, const QString& signature) {
  // The search sees the text without quotes and ampersands, so any number of
  // them may sit between two characters of the match in the file.
  return LocateWithSkips(text, signature, QStringLiteral("[\"&]*"));
}

TextSpan LocateSpreadSignature(const QString& text, const QString& signature) {
  // What the deep view drops between characters of code: whitespace, quotes
  // and the operators that join literals.
  return LocateWithSkips(text, signature, QStringLiteral("[\\s\"'&.+]*"));
}

DeepPlacement PlaceDeepMatch(const std::string& bytes, const QString& signature) {
  DeepPlacement placement;
  const std::u16string deepSignature = NormaliseSignature(signature.toStdU16String());
  if (deepSignature.empty()) return placement;
  placement.text = QString::fromStdU16String(BuildDeepView(DeepSourceText(bytes)));
  placement.span = LocateSignature(placement.text, QString::fromStdU16String(deepSignature));
  return placement;
}

QString ViewerText(const std::string& bytes) {
  QString text = QString::fromStdU16String(LoadFirstPassText(bytes));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QChar(u'\0'), QChar(0x2400));  // the "NUL" picture
  return text;
}

namespace {

// What the viewer could read of a file.
struct FileContent {
  std::string bytes;
  QString note;  // why not all of it is shown, or empty
};

// Reads a regular file, at most as much as a candidate may hold. The file is
// read when the user asks, possibly long after the scan: by then it may have
// grown, or have been replaced by a pipe, which must not hang the window.
FileContent ReadForViewing(const std::string& nativePath) {
  WholeFile file = ReadWholeFile(nativePath, static_cast<std::size_t>(kSizeLimit));
  FileContent content;
  content.bytes = std::move(file.bytes);
  switch (file.status) {
    case WholeFile::Status::Read:
    case WholeFile::Status::ReadFailed:  // what was read before the error is shown
      break;
    case WholeFile::Status::OpenFailed:
      content.note = QStringLiteral("无法读取文件");
      break;
    case WholeFile::Status::NotRegular:
      content.note = QStringLiteral("不是普通文件，不显示内容");
      break;
    case WholeFile::Status::TooLarge:
      content.note = QStringLiteral("只显示文件的前 1 MiB");
      break;
  }
  return content;
}

}  // namespace

TextViewer::TextViewer(const std::string& nativePath, const QString& signature, QWidget* parent)
    : QWidget(parent, Qt::Window), editor_(new QPlainTextEdit(this)), signatureLine_(new QLabel(this)) {
  setAttribute(Qt::WA_DeleteOnClose);
  const QString shownPath = QFile::decodeName(QByteArray::fromStdString(nativePath));
  setWindowTitle(QString::fromStdU16String(ExtractFileName(shownPath.toStdU16String())) +
                 QStringLiteral(" - ") + shownPath);
  resize(760, 540);

  QLabel* signatureLine = signatureLine_;
  signatureLine->setTextFormat(Qt::PlainText);
  const FileContent content = ReadForViewing(nativePath);
  signatureLine->setText(QStringLiteral("特征: ") + signature +
                         (content.note.isEmpty() ? QString() : QStringLiteral("    (") + content.note + u')'));

  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setFamilies({mono.family(), QStringLiteral("Noto Sans Mono CJK SC")});
  editor_->setFont(mono);
  editor_->setReadOnly(true);
  editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
  editor_->setPlainText(ViewerText(content.bytes));

  // A match of the deep pass is placed in the text when only whitespace,
  // quotes and joining operators lie between its characters; otherwise the
  // decoded view is shown, with the match in it.
  TextSpan span = LocateSignature(editor_->toPlainText(), signature);
  if (span.start < 0) span = LocateSpreadSignature(editor_->toPlainText(), signature);
  if (span.start < 0) {
    const DeepPlacement deep = PlaceDeepMatch(content.bytes, signature);
    if (deep.span.start >= 0) {
      span = deep.span;
      editor_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      editor_->setPlainText(deep.text);
      signatureLine->setText(signatureLine->text() + QStringLiteral("    (匹配位于解码后的内容中，下面显示解码后的内容)"));
    }
  }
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
