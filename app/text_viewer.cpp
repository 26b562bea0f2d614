#include "app/text_viewer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>

#include "scanner/scanner.h"

namespace vestrel {

namespace {

// Where signature first matches text once the characters that `skipped`
// accepts are taken out of both, as the search takes quotes and ampersands
// out of what it searches; found by the engine's matcher and mapped back to
// the text shown.
TextSpan LocateWithSkips(const QString& text, const QString& signature, bool (*skipped)(char16_t)) {
  std::u16string searched;
  std::vector<qsizetype> shownAt;  // for each unit of searched, its place in text
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (skipped(c)) continue;
    searched.push_back(c);
    shownAt.push_back(i);
  }
  std::u16string pattern;
  for (const QChar c : signature) {
    if (!skipped(c.unicode())) pattern.push_back(c.unicode());
  }
  // Stars alone would only stretch the span over the whole text.
  if (pattern.find_first_not_of(u'*') == std::u16string::npos) return {};
  const std::optional<MatchSpan> span = LocateSignature(std::u16string_view(searched), pattern);
  if (!span || span->length == 0) return {};
  const qsizetype start = shownAt[span->offset];
  const qsizetype end = shownAt[span->offset + span->length - 1] + 1;
  return {static_cast<int>(start), static_cast<int>(end - start)};
}

// What the search removes from the text it searches.
bool IsRemovedBySearch(char16_t c) { return c == u'"' || c == u'&'; }

// What the deep view drops between characters of code: whitespace, quotes
// and the operators that join literals.
bool IsDroppedByDeepView(char16_t c) {
  return deep_rules::IsBlank(c) || deep_rules::IsConcat(c) || c == u'"' || c == u'\'';
}

}  // namespace

TextSpan LocateSignature(const QString& text, const QString& signature) {
  return LocateWithSkips(text, signature, IsRemovedBySearch);
}

TextSpan LocateSpreadSignature(const QString& text, const QString& signature) {
  return LocateWithSkips(text, signature, IsDroppedByDeepView);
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
    case WholeFile::Status::OpenFailed: content.note = QStringLiteral("无法读取文件"); break;
    case WholeFile::Status::NotRegular: content.note = QStringLiteral("不是普通文件，不显示内容"); break;
    case WholeFile::Status::TooLarge: content.note = QStringLiteral("只显示文件的前 1 MiB"); break;
  }
  return content;
}

}  // namespace

TextViewer::TextViewer(const std::string& nativePath, const QString& signature, QWidget* parent)
    : QWidget(parent, Qt::Window), editor_(new QPlainTextEdit(this)), signatureLine_(new QLabel(this)) {
  setAttribute(Qt::WA_DeleteOnClose);
  const QString shownPath = QFile::decodeName(QByteArray::fromStdString(nativePath));
  setWindowTitle(QString::fromStdU16String(ExtractFileName(shownPath.toStdU16String())) + QStringLiteral(" - ") +
                 shownPath);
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
      signatureLine->setText(signatureLine->text() +
                             QStringLiteral("    (匹配位于解码后的内容中，下面显示解码后的内容)"));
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
