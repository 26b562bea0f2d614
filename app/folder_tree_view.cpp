/*
 * Builds a folder tree that is filled one level at a time. The constructor creates the fixed nodes
 * and fills the desktop node itself; other folders are read by Populate, either when the user
 * expands a node or when FindFolder walks down to a path. Each item carries its own state in data
 * roles, so the paths used for reading and comparing are native bytes and never the decoded
 * captions.
 */
#include "app/folder_tree_view.h"

#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QStyle>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vestrel {

namespace {

enum Role { kPathRole = Qt::UserRole, kVirtualRole, kPopulatedRole };

QString Decode(const std::string& bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); }

// The root already ends in a slash: "/" and "usr" give "/usr", not "//usr", which FindFolder's
// text comparison would miss.
std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// The sub-folders of a folder (links to folders included), sorted by name
// without regard to case; unreadable folders simply have none.
std::vector<std::string> SubFolderNames(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(fs::path(folder), fs::directory_options::skip_permission_denied, error);
  // A failed increment ends the loop, and the names gathered until then are kept.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    // A separate error code, so that one entry that cannot be examined, such as a dangling link,
    // is left out without ending the loop.
    std::error_code statError;
    if (fs::is_directory(it->path(), statError)) names.push_back(it->path().filename().native());
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const int order = Decode(a).compare(Decode(b), Qt::CaseInsensitive);
    // Names differing only in case fall back to byte order, so "Docs" comes before "docs" on every
    // run.
    return order != 0 ? order < 0 : a < b;
  });
  return names;
}

}  // namespace

FolderTreeView::FolderTreeView(const std::string& desktopFolder, QWidget* parent) : QTreeWidget(parent) {
  setHeaderHidden(true);
  setColumnCount(1);
  setIndentation(19);
  setRootIsDecorated(false);  // no expand button beside the desktop node
  setSelectionMode(QAbstractItemView::SingleSelection);
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);

  desktop_ = new QTreeWidgetItem(this, {QStringLiteral("桌面")});
  desktop_->setIcon(0, style()->standardIcon(QStyle::SP_DesktopIcon));
  desktop_->setData(0, kPathRole, QByteArray::fromStdString(desktopFolder));
  desktop_->setData(0, kVirtualRole, false);
  // The constructor adds this node's children, so Populate must not read the folder again and list
  // them twice.
  desktop_->setData(0, kPopulatedRole, true);

  const std::string home = QFile::encodeName(QDir::homePath()).toStdString();
  AddFolder(desktop_, QDir::home().dirName(), home, style()->standardIcon(QStyle::SP_DirHomeIcon));

  computer_ = new QTreeWidgetItem(desktop_, {QStringLiteral("计算机")});
  computer_->setIcon(0, style()->standardIcon(QStyle::SP_ComputerIcon));
  computer_->setData(0, kVirtualRole, true);
  computer_->setData(0, kPopulatedRole, true);
  fileSystem_ = AddFolder(computer_, QStringLiteral("/"), "/", style()->standardIcon(QStyle::SP_DriveHDIcon));

  for (const std::string& name : SubFolderNames(desktopFolder))
    AddFolder(desktop_, Decode(name), JoinPath(desktopFolder, name), style()->standardIcon(QStyle::SP_DirIcon));

  desktop_->setExpanded(true);
  setCurrentItem(desktop_);
  connect(this, &QTreeWidget::itemExpanded, this, &FolderTreeView::Populate);
}

bool FolderTreeView::IsVirtual(const QTreeWidgetItem* item) { return item->data(0, kVirtualRole).toBool(); }

// A virtual node has no path stored, which yields an empty string.
std::string FolderTreeView::NativePath(const QTreeWidgetItem* item) {
  return item->data(0, kPathRole).toByteArray().toStdString();
}

QTreeWidgetItem* FolderTreeView::AddFolder(QTreeWidgetItem* parent, const QString& caption,
                                           const std::string& nativePath, const QIcon& icon) {
  auto* item = new QTreeWidgetItem(parent, {caption});
  item->setIcon(0, icon);
  item->setData(0, kPathRole, QByteArray::fromStdString(nativePath));
  item->setData(0, kVirtualRole, false);
  item->setData(0, kPopulatedRole, false);
  // Whether it has sub-folders is learnt only when it is opened.
  item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  return item;
}

void FolderTreeView::Populate(QTreeWidgetItem* item) {
  if (item->data(0, kPopulatedRole).toBool()) return;
  // The flag is never cleared, so a folder is read at most once and sub-folders created later do
  // not appear.
  item->setData(0, kPopulatedRole, true);
  const std::string folder = NativePath(item);
  const QIcon icon = style()->standardIcon(QStyle::SP_DirIcon);
  for (const std::string& name : SubFolderNames(folder)) AddFolder(item, Decode(name), JoinPath(folder, name), icon);
  // The expand button was shown on trust; now that the children are known, an empty folder loses
  // it.
  item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

QTreeWidgetItem* FolderTreeView::FindFolder(const std::string& nativePath) {
  std::string wanted = nativePath;
  while (wanted.size() > 1 && wanted.ends_with('/')) wanted.pop_back();
  // Start from the deepest known node whose folder is a prefix of the path.
  QTreeWidgetItem* node = fileSystem_;
  const std::string desktopFolder = NativePath(desktop_);
  if (wanted == desktopFolder) return desktop_;
  if (!desktopFolder.empty() && wanted.starts_with(desktopFolder + "/")) node = desktop_;
  while (node != nullptr) {
    const std::string here = NativePath(node);
    if (here == wanted) return node;
    // The children must exist before they are compared; this reads only the folders along the path
    // and expands nothing on screen.
    Populate(node);
    QTreeWidgetItem* next = nullptr;
    for (int i = 0; i < node->childCount() && next == nullptr; ++i) {
      QTreeWidgetItem* child = node->child(i);
      const std::string path = NativePath(child);
      // The added slash keeps "/home/ann" from matching "/home/anna". Virtual nodes are excluded
      // because their empty path plus a slash would be a prefix of every absolute path.
      if (!IsVirtual(child) && (wanted == path || wanted.starts_with(path + "/"))) next = child;
    }
    node = next;
  }
  return nullptr;
}

}  // namespace vestrel
