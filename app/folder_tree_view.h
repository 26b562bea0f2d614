// The folder tree: a desktop node at the top, under it the home folder, the
// computer (a virtual node holding the file system root) and the desktop's
// own folders. Folders are read when a node is first expanded; hidden ones
// are shown.
#pragma once

#include <QString>
#include <QTreeWidget>
#include <string>

namespace vestrel {

class FolderTreeView : public QTreeWidget {
  Q_OBJECT
 public:
  // desktopFolder is the folder the desktop node stands for; it is only read.
  explicit FolderTreeView(const std::string& desktopFolder, QWidget* parent = nullptr);

  QTreeWidgetItem* desktopItem() const { return desktop_; }
  QTreeWidgetItem* computerItem() const { return computer_; }

  // The node's folder as native bytes; a virtual node has none.
  static bool IsVirtual(const QTreeWidgetItem* item);
  static std::string NativePath(const QTreeWidgetItem* item);

  // Finds (reading folders on the way) the node of a folder below the desktop
  // node or the file system root; null when there is none.
  QTreeWidgetItem* FindFolder(const std::string& nativePath);

  // Reads the node's sub-folders if that has not happened yet.
  void Populate(QTreeWidgetItem* item);

 private:
  QTreeWidgetItem* AddFolder(QTreeWidgetItem* parent, const QString& caption, const std::string& nativePath,
                             const QIcon& icon);

  QTreeWidgetItem* desktop_ = nullptr;
  QTreeWidgetItem* computer_ = nullptr;
  QTreeWidgetItem* fileSystem_ = nullptr;
};

}  // namespace vestrel
