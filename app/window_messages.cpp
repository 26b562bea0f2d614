/*
 * Builds the texts that tell the user why a scan did not run or broke off, or why another program
 * did not open. The functions keep no state and show nothing themselves; each turns the facts it
 * is given into a finished string. Native paths go through Shown to become displayable text. Most
 * messages also say what to do next, and several about the database share kDatabaseWayOut for
 * that.
 */
#include "app/window_messages.h"

#include "app/launcher.h"
#include "scanner/scanner.h"

namespace vestrel {

namespace {

// Texts that hold a path or a mask fill all their places in one arg() call:
// a "%1" inside the path must stay as it is.
QString Shown(const std::string& nativePath) { return QString::fromStdU16String(DisplayPath(nativePath)); }

// Every way out of a database that cannot be used.
constexpr char16_t kDatabaseWayOut[] = u"请换回正确的特征库文件；删除它后，扫描会改用程序内置的特征库。";

}  // namespace

QString NotAFolderText(const QString& caption) {
  return QStringLiteral("未扫描：“%1”不是文件夹，请在扫描路径中选择一个文件夹").arg(caption);
}

// The position is printed as given and reads as "character n", so it should count from 1. A mask
// containing "%2" stays intact, since both places are filled at once.
QString BadMaskMessage(const QString& mask, int position) {
  return QStringLiteral(
             "文件类型“%1”写法有误（第 %2 个字符处），本次没有扫描。\n\n"
             "请改正后再按“扫描”：每个文件类型以 * 开头，多个之间用 ; 隔开，方括号 [ ] 要成对，"
             "例如 *.php;*.asp。也可以从列表中选一组。")
      .arg(mask, QString::number(position));
}

QString DatabaseUnreadableMessage(const std::string& databaseFile) {
  return QStringLiteral(
             "无法读取特征库文件，本次没有扫描：\n%1\n\n"
             "请确认它是当前用户能读取的普通文件；删除它后，扫描会改用程序内置的特征库。")
      .arg(Shown(databaseFile));
}

// undecodableLines is part of lines, not in addition to it, and includes empty lines: 10 and 9
// read as 9 bad lines out of 10.
QString DatabaseMostlyUndecodableMessage(const std::string& databaseFile, std::size_t lines,
                                         std::size_t undecodableLines) {
  return QStringLiteral(
             "特征库文件的 %1 行中有 %2 行为空或无法解密，不能用它扫描，本次没有扫描：\n%3\n\n"
             "可能是设置中的密码（database_password）不对，或文件已损坏、并非特征库。%4")
      .arg(QString::number(lines), QString::number(undecodableLines), Shown(databaseFile),
           QString::fromUtf16(kDatabaseWayOut));
}

QString DatabaseEmptyMessage(const std::string& databaseFile) {
  return QStringLiteral("特征库文件中没有任何特征码，本次没有扫描：\n%1\n\n%2")
      .arg(Shown(databaseFile), QString::fromUtf16(kDatabaseWayOut));
}

QString DatabaseMatchesEveryFileMessage(const std::string& databaseFile, std::size_t number, const QString& signature) {
  return QStringLiteral(
             "特征库中第 %1 条特征码“%2”只由通配符 * 和 ? 组成，会匹配每一个文件，"
             "用它扫描会把整个网站都列为疑似文件，本次没有扫描：\n%3\n\n%4")
      .arg(QString::number(number), signature, Shown(databaseFile), QString::fromUtf16(kDatabaseWayOut));
}

// Unlike the other database messages, this one says that the scan goes ahead. The signature count
// is printed as passed, not worked out from the two line counts.
QString DatabasePartlyUndecodableMessage(const std::string& databaseFile, std::size_t lines,
                                         std::size_t undecodableLines, std::size_t signatures) {
  return QStringLiteral(
             "特征库文件的 %1 行中有 %2 行为空或无法解密，已略过；本次用其余的 %3 条特征码扫描：\n%4\n\n"
             "可能是设置中的密码（database_password）不对，或文件已损坏。")
      .arg(QString::number(lines), QString::number(undecodableLines), QString::number(signatures), Shown(databaseFile));
}

QString WalkFailedMessage() {
  return QStringLiteral(
      "扫描中途出错，已中止，列出的结果不完整。\n\n"
      "请再扫描一次；如果仍然出错，可以用命令 vestrel-cli scan 扫描同一文件夹查看原因。");
}

// Opening a file or its folder uses nativePath, and the vendor page uses url. The empty text at
// the end is reached only by a value outside the listed actions.
QString LaunchFailureMessage(const LaunchFailure& failure) {
  switch (failure.action) {
    case LaunchFailure::Action::OpenFile:
      // The menu item quoted here is N5's caption in CreateResultView, so the two must change
      // together.
      return QStringLiteral(
                 "无法打开文件：系统中没有能打开它的程序。\n%1\n\n"
                 "可以用右键菜单中的“记事本查看文件”查看它的内容。")
          .arg(Shown(failure.nativePath));
    case LaunchFailure::Action::ShowInFolder:
      // Shows the parent folder instead of the file, as that is what the user is asked to open.
      return QStringLiteral("无法打开文件所在路径：没有文件管理器响应。\n%1\n\n请在文件管理器中自行打开这个文件夹。")
          .arg(Shown(ParentFolder(failure.nativePath)));
    case LaunchFailure::Action::OpenUrl:
      // Percent-encoded, so the address can be copied into a browser as it is.
      return QStringLiteral("无法打开官方网站：没有浏览器响应。\n%1\n\n请把这个地址复制到浏览器中打开。")
          .arg(QString::fromLatin1(failure.url.toEncoded()));
  }
  return {};
}

}  // namespace vestrel
