// The window's controls: kinds, names, places, sizes and captions.
#include <QAction>
#include <QAbstractItemView>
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

#include "app/light_style.h"
#include "app/shell_tree_view.h"
#include "app/unit1.h"
#include "scanner/scanner.h"

namespace vestrel {

namespace {

// Names a control and puts it at a position relative to its parent. Without a width the control
// takes the size its content asks for, so the caption must already be set; height counts only when
// a width is given. The same pointer comes back, so a control can be created, placed and stored in
// one statement.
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

// Labels never interpret what they show as markup.
QLabel* PlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

// Adds a tab whose group box fills the whole page. The group is handed back through the pointer
// because the page's controls become its children and are placed by its coordinates. addTab makes
// the tab widget the owner of the page.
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

// The starting width should lie within the limits, because it is applied before the handler that
// enforces them is connected.
struct ColumnLimits {
  const char16_t* caption;
  int width;
  int minimum;
  int maximum;
};
// The order must match the texts RecordHit gives a row: file name, signature, path.
// CreateResultView counts on three entries.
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

// Runs once from the constructor, after settings_ and environment_ are filled, since the pages
// read the vendor texts and the desktop folder from them. The control pointers have no initial
// value, so each must be assigned here before a signal is connected or a handler runs.
void TForm1::CreateControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(599, 516);
  setFont(FormFont());
  setWindowIcon(QIcon(QStringLiteral(":/window/icon.png")));
  // There may be no primary screen, and then the window system picks the place. With a free area
  // of 1920 by 1040 at the origin, the centres are (959, 519) and (299, 257), so the window goes
  // to (660, 262).
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  // The banner starts 6 pixels above the window and ends at 99, where the tab widget c begins.
  Image1 = Place(PlainLabel(QString(), this), "Image1", 0, -6, 600, 105);
  Image1->setPixmap(QPixmap(QStringLiteral(":/window/banner.png")));
  Image1->setScaledContents(true);

  Label_Ver = Place(PlainLabel(QString(), this), "Label_Ver", 376, 2);
  Label_Ver->setAttribute(Qt::WA_TranslucentBackground);

  // The signature store lies right of the client area and is never seen.
  PageControl1 = Place(new QTabWidget(this), "PageControl1", 648, 139, 390, 321);
  TabSheet1 = new QWidget;
  TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
  PageControl1->addTab(TabSheet1, QStringLiteral("黄毒特征库"));
  ListBox_WindowsTitleList_Official = new QListWidget(TabSheet1);
  ListBox_WindowsTitleList_Official->setObjectName(QStringLiteral("ListBox_WindowsTitleList_Official"));
  auto* leftAligned = new QVBoxLayout(TabSheet1);
  leftAligned->setContentsMargins(0, 0, 0, 0);
  leftAligned->addWidget(ListBox_WindowsTitleList_Official, 0, Qt::AlignLeft);
  ListBox_WindowsTitleList_Official->setFixedWidth(155);
  Button_LoadDatabase = Place(new QPushButton(QStringLiteral("加载数据"), TabSheet1), "Button_LoadDatabase", 173, 3,
                              84, 25);
  // Hidden but still in use: Button_StatScanClick presses it through click() to reload the
  // signatures before each scan. It must stay enabled, because click() does nothing on a disabled
  // button.
  Button_LoadDatabase->hide();

  StatusBar1 = Place(new QStatusBar(this), "StatusBar1", 0, 516 - 19, 599, 19);
  StatusBar1->setSizeGripEnabled(false);
  // ShowFoundCount writes to panel 0 and the database loader to panel 2, so the order of the
  // panels matters.
  const int panelWidths[3] = {200, 150, 50};
  for (int i = 0; i < 3; ++i) {
    StatusPanels[i] = PlainLabel(QString(), StatusBar1);
    StatusPanels[i]->setObjectName(QStringLiteral("StatusBar1Panel%1").arg(i));
    // As in any status bar, the last panel reaches to the right edge.
    const bool last = i == 2;
    if (last) {
      StatusPanels[i]->setMinimumWidth(panelWidths[i]);
    } else {
      StatusPanels[i]->setFixedWidth(panelWidths[i]);
    }
    StatusBar1->addWidget(StatusPanels[i], last ? 1 : 0);
  }

  // The page functions add their tabs to c, so it must exist first, and the order of the calls is
  // the order of the tabs.
  c = Place(new QTabWidget(this), "c", 0, 99, 600, 367);
  CreateScanPage();
  CreateAboutPages();
  c->setCurrentWidget(TabSheet4);

  Button1 = Place(new QPushButton(QStringLiteral("更新"), this), "Button1", 432, 468, 75, 25);
  Button_StatScan = Place(new QPushButton(QStringLiteral("扫描"), this), "Button_StatScan", 261, 468, 75, 25);
  Button_StopScan = Place(new QPushButton(QStringLiteral("停止"), this), "Button_StopScan", 347, 468, 75, 25);
  Button2 = Place(new QPushButton(QStringLiteral("退出"), this), "Button2", 517, 468, 75, 25);
  Label_Ver->raise();

  // Every control carries the form's font itself: under a style sheet the
  // font stops being inherited at the containers Qt puts between a page or a
  // status bar and its controls, and the menu is a window of its own.
  const QFont formFont = font();
  // A drop-down list opens in a window of its own, which is reached through the view.
  for (QComboBox* box : findChildren<QComboBox*>()) box->view()->window()->setFont(formFont);
  // ScanLable is left out because CreateScanPage gave it a font of its own, which this loop would
  // overwrite.
  for (QWidget* control : findChildren<QWidget*>())
    if (control != ScanLable) control->setFont(formFont);
  // Labels without a fixed size fit their caption in the font they show.
  for (QLabel* label : {Label_Ver, lbl1, Label4, Label1, Label2, Label3}) label->adjustSize();
}

// FilledPage must come first, as it sets GroupBox1, the parent of all the controls below.
void TForm1::CreateScanPage() {
  TabSheet4 = FilledPage(c, "TabSheet4", QStringLiteral("木马扫描"), &GroupBox1, "GroupBox1");
  lbl1 = Place(PlainLabel(QStringLiteral("扫描路径"), GroupBox1), "lbl1", 6, 12);
  ShellTreeView1 = Place(new ShellTreeView(environment_.desktopFolder.value_or(std::string()), GroupBox1),
                         "ShellTreeView1", 6, 32, 582, 75);
  Label4 = Place(PlainLabel(QStringLiteral("文件类型"), GroupBox1), "Label4", 6, 112);

  ComboBox1 = Place(new QComboBox(GroupBox1), "ComboBox1", 2, 130, 588, 22);
  ComboBox1->setEditable(true);
  ComboBox1->setInsertPolicy(QComboBox::NoInsert);
  for (const char16_t* preset : kMaskPresets) ComboBox1->addItem(QString::fromUtf16(preset));
  // Adding the first item to an empty combo box selects it, so the selection is dropped here. The
  // default masks are set afterwards, because clearing the index also clears the edit text.
  ComboBox1->setCurrentIndex(-1);
  ComboBox1->setEditText(QString::fromUtf16(kDefaultMasks));

  // Never shown, yet it carries the scan root: FollowTreeSelection stores the folder's native
  // bytes as item data, and ScanRoot reads them back.
  cbb1 = Place(new QComboBox(GroupBox1), "cbb1", 98, 158, 399, 23);
  cbb1->hide();

  CreateResultView();

  // RecordHit adds each hit to this hidden list as well as to ListView1.
  ListBox_FileList = Place(new QListWidget(GroupBox1), "ListBox_FileList", 7, 173, 513, 144);
  ListBox_FileList->hide();
  RichEdit1 = Place(new QTextEdit(GroupBox1), "RichEdit1", 36, 219, 484, 89);
  RichEdit1->setAcceptRichText(false);
  RichEdit1->hide();
  Memo1 = Place(new QPlainTextEdit(GroupBox1), "Memo1", 67, 208, 484, 89);
  Memo1->hide();

  ScanLable = Place(PlainLabel(QString(), GroupBox1), "ScanLable", 5, 319, 584, 13);
  ScanLable->setFont(ScanLabelFont());
}

void TForm1::CreateResultView() {
  ListView1 = Place(new QTreeWidget(GroupBox1), "ListView1", 2, 158, 588, 159);
  ListView1->setColumnCount(3);
  ListView1->setRootIsDecorated(false);
  ListView1->setUniformRowHeights(true);
  ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
  // With single selection, ForEachSelectedPath acts on at most one row, so a menu command starts
  // one program at a time.
  ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView1->setContextMenuPolicy(Qt::CustomContextMenu);
  QHeaderView* header = ListView1->header();
  // The columns start at 150 + 100 + 300 = 550 pixels, within the view's 588. At their maximum
  // they need 800 and the view scrolls.
  header->setStretchLastSection(false);
  header->setSectionsMovable(false);
  QStringList captions;
  for (const ColumnLimits& column : kResultColumns) captions << QString::fromUtf16(column.caption);
  ListView1->setHeaderLabels(captions);
  for (int i = 0; i < 3; ++i) header->resizeSection(i, kResultColumns[i].width);
  // Each column keeps to its own minimum and maximum width.
  connect(header, &QHeaderView::sectionResized, this, [header](int index, int, int width) {
    if (index < 0 || index >= 3) return;
    const int clamped = std::clamp(width, kResultColumns[index].minimum, kResultColumns[index].maximum);
    // This resize emits sectionResized again, but the new width is already within the limits, so
    // the second call changes nothing. Dragging the path column to 620 sets it to 500, and the
    // next call sees 500 and stops.
    if (clamped != width) header->resizeSection(index, clamped);
  });

  PopupMenu2 = new QMenu(this);
  PopupMenu2->setObjectName(QStringLiteral("PopupMenu2"));
  N4 = PopupMenu2->addAction(QStringLiteral("直接打开文件"));
  N4->setObjectName(QStringLiteral("N4"));
  N5 = PopupMenu2->addAction(QStringLiteral("记事本查看文件"));
  N5->setObjectName(QStringLiteral("N5"));
  N6 = PopupMenu2->addAction(QStringLiteral("打开文件所在路径"));
  N6->setObjectName(QStringLiteral("N6"));
  // An item view reports the position relative to its viewport, which lies below the header, so
  // the viewport has to do the mapping.
  connect(ListView1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PopupMenu2->popup(ListView1->viewport()->mapToGlobal(at)); });
}

void TForm1::CreateAboutPages() {
  TabSheet5 = FilledPage(c, "TabSheet5", QStringLiteral("关于我们"), &GroupBox2, "GroupBox2");
  Label1 = Place(PlainLabel(QStringLiteral("软件名称：VestrelVER:"), GroupBox2), "Label1", 24, 32);
  // This field is the source of the version text: FormCreate copies it into Label_Ver and
  // VendorPageUrl appends it to the address.
  Edit_SoftVer = Place(new QLineEdit(QString::fromLatin1(kSoftwareVersion), GroupBox2), "Edit_SoftVer", 273, 29,
                       107, 22);
  Edit_SoftVer->setReadOnly(true);
  Edit_SoftVer->setEnabled(false);
  Edit_SoftVer->setFrame(false);
  Label2 = Place(PlainLabel(QStringLiteral("官方网站：") + QString::fromStdString(settings_.vendorHost), GroupBox2),
                 "Label2", 24, 53);
  Label2->setCursor(Qt::PointingHandCursor);
  // A QLabel has no clicked signal, so TForm1::eventFilter watches for the mouse release and calls
  // Label2Click.
  Label2->installEventFilter(this);
  Label3 = Place(PlainLabel(QStringLiteral("联系邮箱：") + QString::fromStdString(settings_.vendorEmail), GroupBox2),
                 "Label3", 24, 75);

  TabSheet2 = FilledPage(c, "TabSheet2", QStringLiteral("更新说明"), &GroupBox4, "GroupBox4");
  Memo2 = Place(new QPlainTextEdit(QStringLiteral("更新说明"), GroupBox4), "Memo2", 2, 16, 588, 273);
  Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

}  // namespace vestrel
