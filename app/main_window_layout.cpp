/*
 * Builds the main window's controls in code, each at a fixed pixel place in the 560 x 500 client
 * area, with the object name the rest of the app and the tests look it up by. Start values come
 * from a default AppSettings, so the boxes hold the defaults until LoadSettings overrides them.
 * The state pictures are made before the tray menu entries and the tray icon, which take their
 * icons from them. Every widget, the menu and the tray icon get the window as parent, so Qt
 * deletes them with it. BuildMainWindowLayout hands the pointers back in MainWindowControls for
 * the window to bind.
 */
#include "app/main_window_layout.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>
#include <climits>

#include "app/app_pictures.h"
#include "app/guide_location.h"
#include "common/settings_keys.h"

namespace pelvar::app {

namespace {

// Makes a child widget with its object name; the parent owns it.
template <class Widget>
Widget* Make(QWidget* parent, const char* name, QRect place) {
  // The parent takes ownership, so the caller never deletes the widget.
  auto* widget = new Widget(parent);
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(place);
  return widget;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, QPoint place) {
  // The label starts with an empty size; adjustSize then sizes it to its text in the current font.
  auto* label = Make<QLabel>(parent, name, QRect(place, QSize()));
  label->setText(text);
  label->adjustSize();
  return label;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, QRect place) {
  auto* button = Make<QPushButton>(parent, name, place);
  button->setText(text);
  button->setAutoDefault(false);
  return button;
}

QCheckBox* MakeCheckBox(QWidget* parent, const char* name, const QString& text, QRect place) {
  auto* box = Make<QCheckBox>(parent, name, place);
  box->setText(text);
  // The places fit the text in the font the window was laid out with; a wider
  // system font widens the box rather than cutting its text.
  box->resize(std::max(place.width(), box->sizeHint().width()), place.height());
  return box;
}

QAction* MakeEntry(QMenu* menu, const char* name, const QIcon& picture, const QString& text) {
  QAction* entry = menu->addAction(picture, text);
  entry->setObjectName(QString::fromLatin1(name));
  return entry;
}

void SetBold(QWidget* widget) {
  QFont font = widget->font();
  font.setBold(true);
  widget->setFont(font);
}

void SetTextColour(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  widget->setPalette(palette);
}

}  // namespace

QString StateCaption(SharingState state) { return QString::fromStdString(StateCaptionText(state)); }

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // A click needs both the left button and a release inside the label, so pressing on the link and
  // dragging off it before releasing emits nothing.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

// Shows the balloon from whatever the public fields hold at the time; TForm1::ShowBalloon fills
// title, flags and hint first, and the timeout stays at its default unless changed.
void BalloonTrayIcon::ShowBalloonHint() { showMessage(BalloonTitle, BalloonHint, BalloonFlags, BalloonTimeout); }

MainWindowControls BuildMainWindowLayout(QWidget& window, const std::string& app_dir) {
  MainWindowControls c;
  QWidget* const w = &window;
  // Fixed single border, minimize but no maximize; the client area is 560 x 500.
  window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  window.setFixedSize(560, 500);
  window.setWindowTitle(StateCaption(kStop));

  // Until ShowJoinCode replaces it, the 192 x 192 label shows the logo at exactly its own size.
  c.join_code = Make<QLabel>(w, "Image1", QRect(9, 8, 192, 192));
  c.join_code->setPixmap(Logo(192));

  MakeLabel(w, "Label1", QStringLiteral("Port:"), QPoint(209, 8));
  c.port_box = Make<QSpinBox>(w, "SpinEdit1", QRect(209, 24, 63, 23));
  c.port_box->setRange(1, 65535);
  c.port_box->setSingleStep(1);
  // The port's start value is the default setting; FormCreate's LoadSettings later puts in the
  // stored one.
  c.port_box->setValue(AppSettings{}.Port);

  MakeLabel(w, "Label2", QStringLiteral("Speed (ms):"), QPoint(297, 8));
  c.speed_box = Make<QSpinBox>(w, "SpinEdit2", QRect(297, 24, 63, 23));
  // Below 100 ms becomes 100 (typed, pasted or stored): that rule is the box's
  // minimum. There is no upper bound. Unfinished typing such as the "5" of
  // "500" is held as it stands and only corrected when the entry ends.
  c.speed_box->setRange(100, INT_MAX);
  c.speed_box->setSingleStep(100);
  // On ending an entry, a value below the minimum is corrected to the nearest allowed one: "50"
  // becomes 100.
  c.speed_box->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  c.speed_box->setValue(AppSettings{}.Speed);

  c.show_mouse_box = MakeCheckBox(w, "CheckBox1", QStringLiteral("Show Mouse Pointer"), QRect(209, 60, 127, 19));
  c.gray_scale_box = MakeCheckBox(w, "CheckBox2", QStringLiteral("GrayScale"), QRect(209, 84, 69, 19));
  c.half_box = MakeCheckBox(w, "CheckBox3", QStringLiteral("Screen 1/2"), QRect(392, 60, 73, 19));
  c.automatic_start_box = MakeCheckBox(w, "CheckBox4", QStringLiteral("Automatic start"), QRect(392, 84, 100, 19));
  // Only CheckBox1 takes a default from AppSettings; the other three start unchecked.
  c.show_mouse_box->setChecked(AppSettings{}.ShowMousePointer);

  MakeLabel(w, "Label3", QStringLiteral("URL:"), QPoint(209, 112));
  c.address_box = Make<QComboBox>(w, "ComboBox1", QRect(209, 129, 175, 23));
  c.address_box->setEditable(true);
  // NoInsert: pressing Enter in the field does not add the typed text to the list, so the entries
  // are only those that SetAddresses puts in.
  c.address_box->setInsertPolicy(QComboBox::NoInsert);
  c.run_button = MakeButton(w, "Button1", QStringLiteral("Run"), QRect(392, 129, 75, 25));
  c.copy_button = MakeButton(w, "Button6", QStringLiteral("Copy"), QRect(473, 129, 75, 25));

  MakeLabel(w, "Label6", QStringLiteral("Title:"), QPoint(209, 160));
  c.title_edit = Make<QLineEdit>(w, "Edit1", QRect(209, 177, 339, 23));
  // A title of any length is kept whole (the box would cut it at 32,767
  // characters and Start would write the cut one back).
  c.title_edit->setMaxLength(INT_MAX);

  MakeLabel(w, "Label4", QStringLiteral("Memo:"), QPoint(9, 208));
  c.memo = Make<QPlainTextEdit>(w, "Memo1", QRect(9, 225, 539, 114));
  // Without wrapping, each typed line stays one text block however long it is, which is what
  // MemoLines reads as one line; both scroll bars stay shown so the memo's space does not change.
  c.memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  c.memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  c.memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Tab moves the focus on along the tab order below instead of typing a tab character into the
  // memo.
  c.memo->setTabChangesFocus(true);
  c.clear_button = MakeButton(w, "Button7", QStringLiteral("Clear"), QRect(9, 344, 75, 25));
  c.paste_button = MakeButton(w, "Button5", QStringLiteral("Paste"), QRect(90, 344, 75, 25));
  c.save_button = MakeButton(w, "Button2", QStringLiteral("Save"), QRect(473, 344, 75, 25));

  // Raised inner and lowered outer bevel.
  auto* panel = Make<QFrame>(w, "Panel1", QRect(9, 384, 539, 80));
  panel->setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
  // The Start text keeps its trailing space, the same text the control list names it by.
  c.start_button = MakeButton(panel, "Button3", QStringLiteral("[ Start ] "), QRect(8, 8, 170, 63));
  c.pause_button = MakeButton(panel, "Button8", QStringLiteral("[ Pause ]"), QRect(184, 8, 170, 63));
  c.stop_button = MakeButton(panel, "Button4", QStringLiteral("[ Stop ]"), QRect(360, 8, 170, 63));
  for (QPushButton* button : {c.start_button, c.pause_button, c.stop_button}) SetBold(button);
  // Pause and Stop start disabled, matching the Stop state that the caption and tray icon also
  // show.
  c.pause_button->setEnabled(false);
  c.stop_button->setEnabled(false);

  auto* product = Make<QLabel>(w, "Label5", QRect(9, 475, 290, 15));
  product->setText(QStringLiteral("Pelvar Screen Sharing 1.1"));
  SetBold(product);
  SetTextColour(product, QColor(0, 128, 0));
  c.guide_link = Make<ClickableLabel>(w, "Label7", QRect(440, 475, 103, 15));
  c.guide_link->setText(QString::fromLatin1(kGuideLinkText));
  // The tooltip shows the local path of the guide that a click on the link opens.
  c.guide_link->setToolTip(GuideUrl(app_dir).toLocalFile());
  QFont link = c.guide_link->font();
  link.setBold(true);
  link.setUnderline(true);
  c.guide_link->setFont(link);
  SetTextColour(c.guide_link, QColor(0, 0, 255));
  c.guide_link->setCursor(Qt::PointingHandCursor);

  // Each pair in turn is chained by setTabOrder, so Tab goes through this list in order; note that
  // Screen 1/2 comes before GrayScale here, unlike their places on screen.
  QWidget* const tab_order[] = {
      c.port_box,     c.speed_box,   c.show_mouse_box, c.half_box,     c.gray_scale_box, c.automatic_start_box,
      c.address_box,  c.run_button,  c.copy_button,    c.title_edit,   c.memo,           c.clear_button,
      c.paste_button, c.save_button, c.start_button,   c.pause_button, c.stop_button};
  for (std::size_t i = 1; i < std::size(tab_order); ++i) {
    QWidget::setTabOrder(tab_order[i - 1], tab_order[i]);
  }
  c.start_button->setFocus();

  // Indexed by SharingState (kStop, kStart, kPause), which the menu entries, the tray icon and
  // ShowStatePicture all use.
  c.state_pictures = StatePictures();
  c.tray_menu = new QMenu(w);
  c.tray_menu->setObjectName(QStringLiteral("PopupMenu1"));
  c.start_entry = MakeEntry(c.tray_menu, "MenuItem2", c.state_pictures[kStart], QStringLiteral("Start"));
  c.pause_entry = MakeEntry(c.tray_menu, "MenuItem3", c.state_pictures[kPause], QStringLiteral("Pause"));
  c.stop_entry = MakeEntry(c.tray_menu, "MenuItem4", c.state_pictures[kStop], QStringLiteral("Stop"));
  c.tray_menu->addSeparator()->setObjectName(QStringLiteral("Separator1"));
  c.exit_entry = MakeEntry(c.tray_menu, "MenuItem1", QIcon(), QStringLiteral("Exit"));
  c.pause_entry->setEnabled(false);
  c.stop_entry->setEnabled(false);

  c.tray_icon = new BalloonTrayIcon(w);
  c.tray_icon->setObjectName(QStringLiteral("TrayIcon1"));
  c.tray_icon->setIcon(c.state_pictures[kStop]);
  c.tray_icon->setToolTip(StateCaption(kStop));
  c.tray_icon->setContextMenu(c.tray_menu);
  // Shown at once; TForm1::TrayAvailable asks whether this icon is visible, so the
  // minimize-to-tray path depends on it.
  c.tray_icon->show();
  return c;
}

}  // namespace pelvar::app
