// The window's texts for what went wrong: why a scan ended at once (the
// current-path label) and the message boxes for a bad mask, the signature
// database, a failed walk and a launch that no program took. Short, in the
// window's language, each saying what happened and what to do.
#pragma once

#include <QString>
#include <cstddef>
#include <string>

namespace vestrel {

struct LaunchFailure;

// The current-path label after a scan that ended at once or found nothing.
inline constexpr char16_t kNoFolderSelectedText[] = u"未扫描：请先在扫描路径中选择一个文件夹";
inline constexpr char16_t kFolderMissingText[] = u"未扫描：选中的文件夹不存在，请在扫描路径中重新选择";
inline constexpr char16_t kBadMaskText[] = u"未扫描：文件类型写法有误";
inline constexpr char16_t kDatabaseUnusableText[] = u"未扫描：特征库无法使用";
inline constexpr char16_t kNothingMatchedText[] = u"扫描完成：没有符合文件类型的文件";
inline constexpr char16_t kWalkFailedText[] = u"扫描出错，已中止：结果不完整";
// For a node of the tree that is no folder (计算机).
QString NotAFolderText(const QString& caption);

// Boxes. mask: as typed; position: 1-based.
QString BadMaskMessage(const QString& mask, int position);
QString DatabaseUnreadableMessage(const std::string& databaseFile);
QString DatabaseMostlyUndecodableMessage(const std::string& databaseFile, std::size_t lines,
                                         std::size_t undecodableLines);
QString DatabaseEmptyMessage(const std::string& databaseFile);
// number: 1-based position of the signature in the database.
QString DatabaseMatchesEveryFileMessage(const std::string& databaseFile, std::size_t number, const QString& signature);
// Some lines were left out, the scan goes on with the rest.
QString DatabasePartlyUndecodableMessage(const std::string& databaseFile, std::size_t lines,
                                         std::size_t undecodableLines, std::size_t signatures);
QString WalkFailedMessage();
QString LaunchFailureMessage(const LaunchFailure& failure);

}  // namespace vestrel
