// The window's controls: kinds, names, places, sizes and captions.
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/folder_tree_view.h"
#include "app/light_style.h"
#include "app/main_window.h"
#include "scanner/scanner.h"

namespace vestrel {

namespace {

template <typename Control>
Control* Place(Control* control, const char* name, int left, int top, int width = -1, int height = -1) {
  control->setObjectName(QString::fromLatin1(name));
  if (width < 0) {
    control->adjustSize();
    control->move(left, top);
  } else {
    control->setGeometry(left, top, width, height);
  }
  return control;
}

// The hidden folder box, hit list and two text boxes hold nothing: a scan's
// data lives in the window's members. They are in the layout, empty and
// hidden, under their names and at their places, so the window has every
// control its layout lists.
void PlaceUnusedControl(QWidget* control, const char* name, int left, int top, int width, int height) {
  Place(control, name, left, top, width, height)->hide();
}

// Labels never interpret what they show as markup.
QLabel* PlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

QWidget* FilledPage(QTabWidget* pages, const char* name, const QString& caption, QGroupBox** group,
                    const char* groupName) {
  auto* page = new QWidget;
  page->setObjectName(QString::fromLatin1(name));
  *group = new QGroupBox(page);
  (*group)->setObjectName(QString::fromLatin1(groupName));
  auto* fill = new QVBoxLayout(page);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(*group);
  pages->addTab(page, caption);
  return page;
}

struct ColumnLimits {
  const char16_t* caption;
  int width;
  int minimum;
  int maximum;
};
constexpr ColumnLimits kResultColumns[] = {
    {u"文件名", 150, 100, 150},
    {u"特征", 100, 100, 150},
    {u"路径", 300, 300, 500},
};

constexpr const char16_t* kMaskPresets[] = {
    u"*.txt",
    u"*.jsp",
    u"*.asp;*.aspx;*.asa;*.ascx",
    u"*.php;*.inc",
    u"*.jpg;*.gif;*.bmp",
    u"*.asp;*.aspx;*.php;*.jsp;*.cer;*.inc;*.asa;*.ascx",
    u"*.jpg;*.gif;*.bmp;*.asp;*.aspx;*.php;*.jsp;*.cer;*.inc;*.asa;*.ascx",
    u"*.htm;*.html",
};

}  // namespace

void MainWindow::CreateControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(599, 516);
  setFont(WindowFont());
  setWindowIcon(QIcon(QStringLiteral(":/window/icon.png")));
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  bannerImage_ = Place(PlainLabel(QString(), this), "Image1", 0, -6, 600, 105);
  bannerImage_->setPixmap(QPixmap(QStringLiteral(":/window/banner.png")));
  bannerImage_->setScaledContents(true);

  versionLabel_ = Place(PlainLabel(QString(), this), "Label_Ver", 376, 2);
  versionLabel_->setAttribute(Qt::WA_TranslucentBackground);

  // The database page lies right of the client area and is never seen; its
  // hidden button reloads the signatures.
  databasePages_ = Place(new QTabWidget(this), "PageControl1", 648, 139, 390, 321);
  databasePage_ = new QWidget;
  databasePage_->setObjectName(QStringLiteral("TabSheet1"));
  databasePages_->addTab(databasePage_, QStringLiteral("黄毒特征库"));
  loadDatabaseButton_ =
      Place(new QPushButton(QStringLiteral("加载数据"), databasePage_), "Button_LoadDatabase", 173, 3, 84, 25);
  loadDatabaseButton_->hide();

  statusBar_ = Place(new QStatusBar(this), "StatusBar1", 0, 516 - 19, 599, 19);
  statusBar_->setSizeGripEnabled(false);
  QLabel** const panels[3] = {&foundCountPanel_, &blankPanel_, &signatureCountPanel_};
  const int panelWidths[3] = {200, 150, 50};
  for (int i = 0; i < 3; ++i) {
    QLabel* panel = PlainLabel(QString(), statusBar_);
    panel->setObjectName(QStringLiteral("StatusBar1Panel%1").arg(i));
    // As in any status bar, the last panel reaches to the right edge.
    const bool last = i == 2;
    if (last) {
      panel->setMinimumWidth(panelWidths[i]);
    } else {
      panel->setFixedWidth(panelWidths[i]);
    }
    statusBar_->addWidget(panel, last ? 1 : 0);
    *panels[i] = panel;
  }

  pages_ = Place(new QTabWidget(this), "c", 0, 99, 600, 367);
  CreateScanPage();
  CreateAboutPages();
  pages_->setCurrentWidget(scanPage_);

  updateButton_ = Place(new QPushButton(QStringLiteral("更新"), this), "Button1", 432, 468, 75, 25);
  scanButton_ = Place(new QPushButton(QStringLiteral("扫描"), this), "Button_StatScan", 261, 468, 75, 25);
  stopButton_ = Place(new QPushButton(QStringLiteral("停止"), this), "Button_StopScan", 347, 468, 75, 25);
  exitButton_ = Place(new QPushButton(QStringLiteral("退出"), this), "Button2", 517, 468, 75, 25);
  versionLabel_->raise();

  // Every control carries the window's font itself: under a style sheet the
  // font stops being inherited at the containers Qt puts between a page or a
  // status bar and its controls, and the menu is a window of its own.
  const QFont windowFont = font();
  for (QComboBox* box : findChildren<QComboBox*>()) box->view()->window()->setFont(windowFont);
  for (QWidget* control : findChildren<QWidget*>())
    if (control != progressLabel_) control->setFont(windowFont);
  // Labels without a fixed size fit their caption in the font they show.
  for (QLabel* label : {versionLabel_, scanPathLabel_, fileTypesLabel_, productNameLabel_, versionCaptionLabel_,
                        webSiteLabel_, emailLabel_})
    label->adjustSize();
  // The product's name and the version's caption on the version box's line.
  const int versionMiddle = versionBox_->geometry().center().y();
  productNameLabel_->move(productNameLabel_->x(), versionMiddle - productNameLabel_->height() / 2);
  versionCaptionLabel_->move(versionBox_->x() - versionCaptionLabel_->width(),
                             versionMiddle - versionCaptionLabel_->height() / 2);
}

void MainWindow::CreateScanPage() {
  scanPage_ = FilledPage(pages_, "TabSheet4", QStringLiteral("木马扫描"), &scanGroup_, "GroupBox1");
  scanPathLabel_ = Place(PlainLabel(QStringLiteral("扫描路径"), scanGroup_), "lbl1", 6, 12);
  folderTree_ = Place(new FolderTreeView(environment_.desktopFolder.value_or(std::string()), scanGroup_),
                      "ShellTreeView1", 6, 32, 582, 75);
  fileTypesLabel_ = Place(PlainLabel(QStringLiteral("文件类型"), scanGroup_), "Label4", 6, 112);

  maskBox_ = Place(new QComboBox(scanGroup_), "ComboBox1", 2, 130, 588, 22);
  maskBox_->setEditable(true);
  maskBox_->setInsertPolicy(QComboBox::NoInsert);
  for (const char16_t* preset : kMaskPresets) maskBox_->addItem(QString::fromUtf16(preset));
  maskBox_->setCurrentIndex(-1);
  maskBox_->setEditText(QString::fromUtf16(kDefaultMasks));

  PlaceUnusedControl(new QComboBox(scanGroup_), "cbb1", 98, 158, 399, 23);  // the folder box

  CreateResultView();

  PlaceUnusedControl(new QListWidget(scanGroup_), "ListBox_FileList", 7, 173, 513, 144);  // the hit list
  PlaceUnusedControl(new QTextEdit(scanGroup_), "RichEdit1", 36, 219, 484, 89);           // the loaded text
  PlaceUnusedControl(new QPlainTextEdit(scanGroup_), "Memo1", 67, 208, 484, 89);          // the second pass's text

  // A line of the label's CJK fallback (Chinese in a path, "扫描完成...") is
  // 17 pixels high, taller than its Latin face's: the result view leaves it
  // that room above the group's bottom border.
  progressLabel_ = Place(PlainLabel(QString(), scanGroup_), "ScanLable", 5, 315, 584, 17);
  progressLabel_->setFont(ProgressLabelFont());
}

void MainWindow::CreateResultView() {
  resultView_ = Place(new QTreeWidget(scanGroup_), "ListView1", 2, 158, 588, 155);
  resultView_->setColumnCount(3);
  resultView_->setRootIsDecorated(false);
  resultView_->setUniformRowHeights(true);
  resultView_->setSelectionBehavior(QAbstractItemView::SelectRows);
  resultView_->setSelectionMode(QAbstractItemView::SingleSelection);
  resultView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  resultView_->setContextMenuPolicy(Qt::CustomContextMenu);
  QHeaderView* header = resultView_->header();
  header->setStretchLastSection(false);
  header->setSectionsMovable(false);
  QStringList captions;
  for (const ColumnLimits& column : kResultColumns) captions << QString::fromUtf16(column.caption);
  resultView_->setHeaderLabels(captions);
  for (int i = 0; i < 3; ++i) header->resizeSection(i, kResultColumns[i].width);
  // Each column keeps to its own minimum and maximum width.
  connect(header, &QHeaderView::sectionResized, this, [header](int index, int, int width) {
    if (index < 0 || index >= 3) return;
    const int clamped = std::clamp(width, kResultColumns[index].minimum, kResultColumns[index].maximum);
    if (clamped != width) header->resizeSection(index, clamped);
  });

  resultMenu_ = new QMenu(this);
  resultMenu_->setObjectName(QStringLiteral("PopupMenu2"));
  openFileAction_ = resultMenu_->addAction(QStringLiteral("直接打开文件"));
  openFileAction_->setObjectName(QStringLiteral("N4"));
  viewAsTextAction_ = resultMenu_->addAction(QStringLiteral("记事本查看文件"));
  viewAsTextAction_->setObjectName(QStringLiteral("N5"));
  showInFolderAction_ = resultMenu_->addAction(QStringLiteral("打开文件所在路径"));
  showInFolderAction_->setObjectName(QStringLiteral("N6"));
  connect(resultView_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { resultMenu_->popup(resultView_->viewport()->mapToGlobal(at)); });
}

void MainWindow::CreateAboutPages() {
  aboutPage_ = FilledPage(pages_, "TabSheet5", QStringLiteral("关于我们"), &aboutGroup_, "GroupBox2");
  productNameLabel_ = Place(PlainLabel(QStringLiteral("软件名称：Vestrel"), aboutGroup_), "Label1", 24, 32);
  versionBox_ = Place(new QLineEdit(WindowVersionText(), aboutGroup_), "Edit_SoftVer", 273, 29, 107, 22);
  // The version's caption ends where the version box begins (see
  // CreateControls, which places it once the fonts are set).
  versionCaptionLabel_ = Place(PlainLabel(QStringLiteral("VER:"), aboutGroup_), "Label_SoftVer", 0, 32);
  versionBox_->setReadOnly(true);
  versionBox_->setEnabled(false);
  versionBox_->setFrame(false);
  webSiteLabel_ =
      Place(PlainLabel(QStringLiteral("官方网站：") + QString::fromStdString(settings_.vendorHost), aboutGroup_),
            "Label2", 24, 53);
  webSiteLabel_->setCursor(Qt::PointingHandCursor);
  webSiteLabel_->installEventFilter(this);
  emailLabel_ =
      Place(PlainLabel(QStringLiteral("联系邮箱：") + QString::fromStdString(settings_.vendorEmail), aboutGroup_),
            "Label3", 24, 75);

  updateNotesPage_ = FilledPage(pages_, "TabSheet2", QStringLiteral("更新说明"), &updateNotesGroup_, "GroupBox4");
  updateNotesText_ = Place(new QPlainTextEdit(QStringLiteral("更新说明"), updateNotesGroup_), "Memo2", 2, 16, 588, 273);
  updateNotesText_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

}  // namespace vestrel
