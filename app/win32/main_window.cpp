/*
 * The Win32 main window: it makes its controls from a table of 96-DPI places, scales them to the
 * window's DPI, keeps a tray icon with a hidden window and a menu of its own, and passes every
 * user event on to MainFormLogic through RunHandler, which turns an escaping exception into an
 * error dialog. MainFormLogic drives the window back through the view methods at the end: caption,
 * tooltip, state pictures, enabled flags, focus, settings, memo, addresses and join code. The
 * window procedures find the TForm1 in GWLP_USERDATA, which is set at WM_NCCREATE. The window
 * posts itself WM_APP + 2 to + 4 to put work off until a notification or a handler has returned.
 */
#include "app/win32/main_window.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <climits>
#include <cwchar>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/win32/control_ids.h"
#include "app/win32/state_pictures.h"
#include "common/settings_keys.h"
#include "common/windows/wide_text.h"

namespace pelvar::app::win32 {

namespace {

using windows::Utf8FromWide;
using windows::WideFromUtf8;

// Messages of the window to itself (kTrayMessage is the tray icon's).
static_assert(kTrayMessage == WM_APP + 1);
// Posted at CBN_SELCHANGE, because the combo box's edit holds the chosen entry's text only after
// that notification has returned.
constexpr UINT kShowJoinCodeLater = WM_APP + 2;  // the combo box's edit has taken the chosen entry
// Posted at WM_SHOWWINDOW, so FormShow runs after the showing has completed rather than in the
// middle of it.
constexpr UINT kFormShowLater = WM_APP + 3;      // the window has been shown
// Posted by ReportError, so Exit runs only after the handler that failed has left the stack.
constexpr UINT kExitLater = WM_APP + 4;          // "Exit" of the error report
// The one tray icon's id; with tray_window_ it names the icon in every NOTIFYICONDATAW.
constexpr UINT kTrayIconId = 1;

constexpr wchar_t kProductTitleW[] = L"Pelvar Screen Sharing";
// What the guide link shows (the Qt window's text).
constexpr wchar_t kGuideLinkTextW[] = L"User guide";

// Every control at its place for 96 DPI, in the order of creation, which is
// the tab order. A width of 0 sizes a label to its text.
struct ControlPlace {
  int id;
  const wchar_t* window_class;
  const wchar_t* text;
  DWORD style;
  DWORD ex_style;
  RECT place;  // left, top, width, height
};

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
constexpr DWORD kTab = WS_TABSTOP;

// The order of the table is the creation order and so the tab order; Panel1 comes after its three
// buttons, so it lies beneath them. A place's width and height are read as width and height, not
// as right and bottom.
const ControlPlace kControls[] = {
    {kImage1, L"STATIC", L"", SS_OWNERDRAW, 0, {9, 8, 192, 192}},
    {kLabel1, L"STATIC", L"Port:", SS_LEFT, 0, {209, 8, 0, 0}},
    {kSpinEdit1, L"EDIT", L"", kTab | ES_NUMBER | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, {209, 24, 63, 23}},
    {kLabel2, L"STATIC", L"Speed (ms):", SS_LEFT, 0, {297, 8, 0, 0}},
    {kSpinEdit2, L"EDIT", L"", kTab | ES_NUMBER | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, {297, 24, 63, 23}},
    {kCheckBox1, L"BUTTON", L"Show Mouse Pointer", kTab | BS_AUTOCHECKBOX, 0, {209, 60, 127, 19}},
    {kCheckBox3, L"BUTTON", L"Screen 1/2", kTab | BS_AUTOCHECKBOX, 0, {392, 60, 73, 19}},
    {kCheckBox2, L"BUTTON", L"GrayScale", kTab | BS_AUTOCHECKBOX, 0, {209, 84, 69, 19}},
    {kCheckBox4, L"BUTTON", L"Automatic start", kTab | BS_AUTOCHECKBOX, 0, {392, 84, 100, 19}},
    {kLabel3, L"STATIC", L"URL:", SS_LEFT, 0, {209, 112, 0, 0}},
    // The height of a drop-down box is that of its open list.
    {kComboBox1, L"COMBOBOX", L"", kTab | CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL, 0, {209, 129, 175, 120}},
    {kButton1, L"BUTTON", L"Run", kTab | BS_PUSHBUTTON, 0, {392, 129, 75, 25}},
    {kButton6, L"BUTTON", L"Copy", kTab | BS_PUSHBUTTON, 0, {473, 129, 75, 25}},
    {kLabel6, L"STATIC", L"Title:", SS_LEFT, 0, {209, 160, 0, 0}},
    {kEdit1, L"EDIT", L"", kTab | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, {209, 177, 339, 23}},
    {kLabel4, L"STATIC", L"Memo:", SS_LEFT, 0, {9, 208, 0, 0}},
    {kMemo1,
     L"EDIT",
     L"",
     kTab | ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_HSCROLL,
     WS_EX_CLIENTEDGE,
     {9, 225, 539, 114}},
    {kButton7, L"BUTTON", L"Clear", kTab | BS_PUSHBUTTON, 0, {9, 344, 75, 25}},
    {kButton5, L"BUTTON", L"Paste", kTab | BS_PUSHBUTTON, 0, {90, 344, 75, 25}},
    {kButton2, L"BUTTON", L"Save", kTab | BS_PUSHBUTTON, 0, {473, 344, 75, 25}},
    // Panel1's buttons, at their places in the panel (9,384) + (8,8)...; made
    // before the panel, so they lie above it.
    {kButton3, L"BUTTON", L"[ Start ] ", kTab | BS_PUSHBUTTON, 0, {9 + 8, 384 + 8, 170, 63}},
    {kButton8, L"BUTTON", L"[ Pause ]", kTab | BS_PUSHBUTTON | WS_DISABLED, 0, {9 + 184, 384 + 8, 170, 63}},
    {kButton4, L"BUTTON", L"[ Stop ]", kTab | BS_PUSHBUTTON | WS_DISABLED, 0, {9 + 360, 384 + 8, 170, 63}},
    // Drawn by the window: raised inner and lowered outer bevel.
    {kPanel1, L"STATIC", L"", SS_OWNERDRAW, 0, {9, 384, 539, 80}},
    {kLabel5, L"STATIC", L"Pelvar Screen Sharing 1.1", SS_LEFT, 0, {9, 475, 290, 15}},
    {kLabel7, L"STATIC", kGuideLinkTextW, SS_LEFT | SS_NOTIFY, 0, {440, 475, 103, 15}},
};

// The three sharing buttons and the version label take the bold font; Label7 is not here because
// Layout gives it the separate underlined bold font.
bool IsBold(int id) { return id == kButton3 || id == kButton8 || id == kButton4 || id == kLabel5; }

// The DPI of the window, on systems before Windows 10 1607 the system's.
UINT DpiOf(HWND hwnd) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  // Looked up at run time, so the program still loads where user32 has no GetDpiForWindow; being
  // static, the lookup happens on the first call only.
  static const auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (get_dpi != nullptr && hwnd != nullptr) {
    // A zero from the call falls through to the screen's LOGPIXELSX, as does a null window.
    if (const UINT dpi = get_dpi(hwnd); dpi != 0) return dpi;
  }
  ScreenDc screen;
  return static_cast<UINT>(::GetDeviceCaps(screen.get(), LOGPIXELSX));
}

// The outer size of a window whose client area is `client` at `dpi`.
RECT OuterRect(RECT client, DWORD style, DWORD ex_style, UINT dpi) {
  using AdjustFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  // Looked up like GetDpiForWindow; without it, AdjustWindowRectEx measures the frame with the
  // system's metrics and disregards dpi.
  static const auto adjust = reinterpret_cast<AdjustFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  if (adjust != nullptr) {
    adjust(&client, style, FALSE, ex_style, dpi);
  } else {
    ::AdjustWindowRectEx(&client, style, FALSE, ex_style);
  }
  return client;
}

// Starts from the system's message font, or, when that cannot be read, from a zeroed font with
// only the face name set, and then fixes the size at 9 points: at 96 DPI MulDiv(9, 96, 72) is 12,
// so lfHeight is -12, the negative sign asking for character height rather than cell height.
// Throws when GDI cannot make the font.
UniqueFont MakeFont(UINT dpi, bool bold, bool underline) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  LOGFONTW font{};
  if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
    font = metrics.lfMessageFont;
  } else {
    // The font is value-initialised, so copying at most LF_FACESIZE - 1 characters always leaves a
    // terminating zero.
    std::wcsncpy(font.lfFaceName, L"Segoe UI", LF_FACESIZE - 1);
  }
  font.lfHeight = -::MulDiv(9, static_cast<int>(dpi), 72);  // 9 points, as laid out
  font.lfWidth = 0;
  font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  font.lfUnderline = underline ? TRUE : FALSE;
  UniqueFont made(::CreateFontIndirectW(&font));
  if (!made) throw std::runtime_error("Cannot make the window's font");
  return made;
}

// Asks for the length, then reads with room for the terminator, and cuts the string to the count
// GetWindowTextW actually returned, so a failed read (0) gives an empty string rather than a run
// of zeros.
std::wstring TextOf(HWND control) {
  const int length = ::GetWindowTextLengthW(control);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = ::GetWindowTextW(control, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(got, 0)));
  return text;
}

// Copies `text` into a fixed field of the shell's structures, cut to fit.
template <std::size_t N>
void CopyInto(wchar_t (&field)[N], const std::wstring& text) {
  // N - 1 keeps room for the terminator; longer text is cut rather than refused, so a
  // 128-character field takes at most 127 characters.
  const std::size_t length = std::min(text.size(), N - 1);
  std::copy_n(text.data(), length, field);
  field[length] = L'\0';
}

// Fills a rounded rectangle with no outline, since the null pen draws none; right and bottom are
// widened by one because a null-pen fill stops one pixel short of them, so r is covered
// inclusively. The old brush and pen are put back before the brush is deleted at the end of the
// scope.
void FillRoundRect(HDC dc, RECT r, int radius, COLORREF colour) {
  UniqueBrush brush(::CreateSolidBrush(colour));
  const HGDIOBJ old_brush = ::SelectObject(dc, brush.get());
  const HGDIOBJ old_pen = ::SelectObject(dc, ::GetStockObject(NULL_PEN));
  ::RoundRect(dc, r.left, r.top, r.right + 1, r.bottom + 1, radius, radius);
  ::SelectObject(dc, old_pen);
  ::SelectObject(dc, old_brush);
}

// The app's logo where no join code can be drawn: the shared screen on a
// blue tile, as the Qt window's.
void DrawLogo(HDC dc, const RECT& area) {
  ::FillRect(dc, &area, ::GetSysColorBrush(COLOR_BTNFACE));
  // The logo is drawn on a 192-unit square scaled to the shorter side of the area: for a side of
  // 96, at(4, 4, 188, 188) gives 2, 2, 94, 94 from the area's top-left corner.
  const int side = std::min(area.right - area.left, area.bottom - area.top);
  auto at = [&](int left, int top, int right, int bottom) {
    return RECT{area.left + ::MulDiv(left, side, 192), area.top + ::MulDiv(top, side, 192),
                area.left + ::MulDiv(right, side, 192), area.top + ::MulDiv(bottom, side, 192)};
  };
  FillRoundRect(dc, at(4, 4, 188, 188), ::MulDiv(56, side, 192), RGB(28, 95, 173));
  FillRoundRect(dc, at(34, 52, 158, 134), ::MulDiv(16, side, 192), RGB(245, 248, 252));
  FillRoundRect(dc, at(42, 60, 150, 126), 0, RGB(34, 177, 76));
  FillRoundRect(dc, at(84, 134, 108, 150), 0, RGB(245, 248, 252));
  FillRoundRect(dc, at(64, 150, 128, 158), ::MulDiv(8, side, 192), RGB(245, 248, 252));
}

// The grey join code stretched into `area`.
void DrawGreyPicture(HDC dc, const RECT& area, const joincode::JoinCodePicture& picture) {
  // An 8-bit DIB with a palette of 256 greys, entry i being grey level i, so each byte of
  // picture.grey selects its own shade.
  struct GreyInfo {
    BITMAPINFOHEADER header;
    RGBQUAD palette[256];
  } info{};
  info.header.biSize = sizeof(info.header);
  info.header.biWidth = picture.width;
  // A negative height makes the DIB top-down, so the first row of picture.grey is drawn at the top
  // of the area.
  info.header.biHeight = -picture.height;  // top-down
  info.header.biPlanes = 1;
  info.header.biBitCount = 8;
  info.header.biCompression = BI_RGB;
  info.header.biClrUsed = 256;
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<BYTE>(i);
    info.palette[i] = RGBQUAD{v, v, v, 0};
  }
  // DIB rows start on 4-byte boundaries.
  const int stride = (picture.width + 3) / 4 * 4;
  // For a width of 29 the stride is 32; the three padding bytes of each row stay at 255 and are
  // never shown, since only picture.width columns are stretched.
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(stride) * picture.height, 255);
  for (int y = 0; y < picture.height; ++y) {
    std::copy_n(picture.grey.begin() + static_cast<std::ptrdiff_t>(y) * picture.width, picture.width,
                rows.begin() + static_cast<std::ptrdiff_t>(y) * stride);
  }
  ::SetStretchBltMode(dc, COLORONCOLOR);  // whole modules, no blur
  ::StretchDIBits(dc, area.left, area.top, area.right - area.left, area.bottom - area.top, 0, 0, picture.width,
                  picture.height, rows.data(), reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, SRCCOPY);
}

// Both classes send their messages to the static procedures of TForm1. A class that is already
// registered counts as success, so a second TForm1 in the same process can still be made.
void RegisterClasses(HINSTANCE instance, WNDPROC form_proc, WNDPROC tray_proc) {
  WNDCLASSEXW form{};
  form.cbSize = sizeof(form);
  form.lpfnWndProc = form_proc;
  form.hInstance = instance;
  form.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  form.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  form.lpszClassName = kMainWindowClass;
  if (::RegisterClassExW(&form) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw std::runtime_error("Cannot register the main window's class");
  }
  WNDCLASSEXW tray{};
  tray.cbSize = sizeof(tray);
  tray.lpfnWndProc = tray_proc;
  tray.hInstance = instance;
  tray.lpszClassName = kTrayWindowClass;
  if (::RegisterClassExW(&tray) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw std::runtime_error("Cannot register the tray's window class");
  }
}

// No thick frame and no maximize box: the window keeps the size Layout gives it and changes size
// only with the DPI.
constexpr DWORD kFormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

}  // namespace

// The order matters: the classes, then the main window with this as its create parameter so
// WindowProc can find the object from WM_NCCREATE on, then the tray window, controls, layout,
// pictures, menu and tray icon. MainFormLogic comes last and FormCreate runs through RunHandler,
// so while form_ is still null Handle leaves most messages of the construction to the defaults.
TForm1::TForm1(std::string app_dir, EventLoop& loop, SourceFactory sources) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  RegisterClasses(instance, &TForm1::WindowProc, &TForm1::TrayProc);
  // The shell broadcasts this registered message when the taskbar is made again; TrayProc adds the
  // icon anew when it comes.
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  // The window opens with the Stop caption; its 560 x 500 here is replaced by the scaled outer
  // size that Layout sets.
  hwnd_ = ::CreateWindowExW(0, kMainWindowClass, WideFromUtf8(StateCaptionText(kStop)).c_str(), kFormStyle,
                            CW_USEDEFAULT, CW_USEDEFAULT, 560, 500, nullptr, nullptr, instance, this);
  if (hwnd_ == nullptr) throw std::runtime_error("Cannot make the main window");
  // A hidden top-level window of the tray icon's own: the shell sends it the
  // icon's clicks, and it is the foreground window while the menu is open.
  tray_window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                   instance, this);
  if (tray_window_ == nullptr) throw std::runtime_error("Cannot make the tray icon's window");
  dpi_ = DpiOf(hwnd_);
  MakeControls();
  Layout(dpi_);
  // One icon at small-icon size and one bitmap at menu-check size for each state, indexed by the
  // state number 0 to 2.
  for (int state : {kStop, kStart, kPause}) {
    state_icons_[state] = StateIcon(state, ::GetSystemMetrics(SM_CXSMICON));
    menu_pictures_[state] = StateBitmap(state, ::GetSystemMetrics(SM_CXMENUCHECK));
  }
  tray_menu_.reset(::CreatePopupMenu());
  struct Entry {
    int id;
    const wchar_t* text;
    int picture;
  };
  // An entry with id 0 stands for the separator, and a picture of -1 means no state picture, as
  // for Exit.
  for (const Entry& entry :
       {Entry{kMenuItem2, L"Start", kStart}, Entry{kMenuItem3, L"Pause", kPause}, Entry{kMenuItem4, L"Stop", kStop},
        Entry{0, nullptr, -1}, Entry{kMenuItem1, L"Exit", -1}}) {
    if (entry.id == 0) {
      ::AppendMenuW(tray_menu_.get(), MF_SEPARATOR, 0, nullptr);  // Separator1
      continue;
    }
    ::AppendMenuW(tray_menu_.get(), MF_STRING, static_cast<UINT_PTR>(entry.id), entry.text);
    if (entry.picture >= 0) {
      MENUITEMINFOW info{};
      info.cbSize = sizeof(info);
      info.fMask = MIIM_BITMAP;
      info.hbmpItem = menu_pictures_[entry.picture].get();
      ::SetMenuItemInfoW(tray_menu_.get(), static_cast<UINT>(entry.id), FALSE, &info);
    }
  }
  ::EnableMenuItem(tray_menu_.get(), kMenuItem3, MF_BYCOMMAND | MF_GRAYED);
  ::EnableMenuItem(tray_menu_.get(), kMenuItem4, MF_BYCOMMAND | MF_GRAYED);
  // tooltip_ has to be set before AddTrayIcon, which reads it into the icon's data.
  tooltip_ = WideFromUtf8(StateCaptionText(kStop));
  AddTrayIcon();
  // Sets shown_state_ and the window's icons; the tray update inside does nothing when the icon
  // could not be added.
  ShowStatePicture(kStop);

  MainFormView& view = *this;
  // form_ is made only now, once every control exists, because the logic reads and writes them
  // through the view from its first call.
  form_ = std::make_unique<MainFormLogic>(view, loop, std::move(app_dir), std::move(sources));
  RunHandler([this] { form_->FormCreate(); });
}

// form_ goes first, so whatever the logic does as it ends happens while the window and its
// controls still stand. hwnd_ may already have been destroyed by WM_CLOSE, which is why IsWindow
// is asked first.
TForm1::~TForm1() {
  form_.reset();  // the session ends while the window still stands
  RemoveTrayIcon();
  if (tray_window_ != nullptr) ::DestroyWindow(tray_window_);
  if (hwnd_ != nullptr && ::IsWindow(hwnd_)) ::DestroyWindow(hwnd_);
}

// Every entry into MainFormLogic from a message passes through here: an exception must not unwind
// through a window procedure, so any exception becomes an error dialog with its message and the
// message is handled as done.
template <class Handler>
void TForm1::RunHandler(Handler&& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& error) {
    ReportError(error.what());
  } catch (...) {
    ReportError("Unknown error");
  }
}

void TForm1::MakeControls() {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  for (const ControlPlace& control : kControls) {
    // Each control is made at 0, 0, 0, 0 and placed by Layout; its id goes in the menu parameter,
    // which Item and GetDlgCtrlID read back.
    const HWND made =
        ::CreateWindowExW(control.ex_style, control.window_class, control.text, kChild | control.style, 0, 0, 0, 0,
                          hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(control.id)), instance, nullptr);
    if (made == nullptr) throw std::runtime_error("Cannot make the window's controls");
  }
  // The arrows of the number fields; ranges as the settings allow.
  for (const auto& [edit, arrows, low, high, step] : {std::tuple{kSpinEdit1, kSpinEdit1Arrows, 1, 65535, 1},
                                                      std::tuple{kSpinEdit2, kSpinEdit2Arrows, 100, INT_MAX, 100}}) {
    const HWND updown = ::CreateWindowExW(
        0, UPDOWN_CLASSW, L"", kChild | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0, 0, 0, 0,
        hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(arrows)), instance, nullptr);
    if (updown == nullptr) throw std::runtime_error("Cannot make the window's controls");
    ::SendMessageW(updown, UDM_SETRANGE32, static_cast<WPARAM>(low), static_cast<LPARAM>(high));
    UDACCEL accel{0, static_cast<UINT>(step)};
    ::SendMessageW(updown, UDM_SETACCEL, 1, reinterpret_cast<LPARAM>(&accel));
  }
  // Text of any length in the title and the memo.
  ::SendMessageW(Item(kEdit1), EM_SETLIMITTEXT, 0, 0);
  ::SendMessageW(Item(kMemo1), EM_SETLIMITTEXT, 0, 0);
  // Zeroed first, so the SetSpinValue calls below find a change. form_ is still null here, so
  // SpinEdit1Change does not run.
  spin_values_ = {0, 0};
  SetSpinValue(kSpinEdit1, AppSettings{}.Port);
  SetSpinValue(kSpinEdit2, AppSettings{}.Speed);
  ::SendMessageW(Item(kCheckBox1), BM_SETCHECK, AppSettings{}.ShowMousePointer ? BST_CHECKED : BST_UNCHECKED, 0);
}

// Sets dpi_ before anything is scaled, makes three new fonts, gives every control its font and
// scaled place, reattaches the arrows, and sizes the window from a client area of 560 x 500 at 96
// DPI.
void TForm1::Layout(UINT dpi) {
  dpi_ = dpi;
  // The fonts of the last layout stay until every control has its new one.
  const UniqueFont previous[] = {std::exchange(font_, MakeFont(dpi, false, false)),
                                 std::exchange(bold_font_, MakeFont(dpi, true, false)),
                                 std::exchange(link_font_, MakeFont(dpi, true, true))};
  ScreenDc screen;
  for (const ControlPlace& control : kControls) {
    const HWND item = Item(control.id);
    const HFONT font = control.id == kLabel7 ? link_font_.get() : IsBold(control.id) ? bold_font_.get() : font_.get();
    ::SendMessageW(item, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    // Scale turns the 96-DPI figures of kControls into pixels at dpi_, which has just been set.
    int width = Scale(control.place.right);
    int height = Scale(control.place.bottom);
    if (width == 0) {  // a label as wide as its text
      const HGDIOBJ old = ::SelectObject(screen.get(), font);
      SIZE size{};
      ::GetTextExtentPoint32W(screen.get(), control.text, static_cast<int>(std::wcslen(control.text)), &size);
      ::SelectObject(screen.get(), old);
      // A measured label is its text's width plus two scaled pixels, and its text's height.
      width = size.cx + Scale(2);
      height = size.cy;
    }
    // Only the check boxes pass this test, since the table's push buttons have button type 0.
    if (control.window_class == std::wstring_view(L"BUTTON") && (control.style & BS_AUTOCHECKBOX) != 0) {
      // A wider system font widens the box rather than cutting its text.
      const HGDIOBJ old = ::SelectObject(screen.get(), font);
      SIZE size{};
      ::GetTextExtentPoint32W(screen.get(), control.text, static_cast<int>(std::wcslen(control.text)), &size);
      ::SelectObject(screen.get(), old);
      // A box is at least as wide as its text, the check mark and eight scaled pixels of gap, so
      // 96-DPI widths never cut a larger system font.
      width = std::max(width, static_cast<int>(size.cx) + ::GetSystemMetrics(SM_CXMENUCHECK) + Scale(8));
    }
    ::MoveWindow(item, Scale(control.place.left), Scale(control.place.top), width, height, TRUE);
  }
  // The arrows sit inside their fields' right edge, again after each move.
  ::SendMessageW(Item(kSpinEdit1Arrows), UDM_SETBUDDY, reinterpret_cast<WPARAM>(Item(kSpinEdit1)), 0);
  ::SendMessageW(Item(kSpinEdit2Arrows), UDM_SETBUDDY, reinterpret_cast<WPARAM>(Item(kSpinEdit2)), 0);
  // The frame and caption are added at this dpi, so the client area stays 560 x 500 in 96-DPI
  // units.
  const RECT outer = OuterRect(RECT{0, 0, Scale(560), Scale(500)}, kFormStyle, 0, dpi);
  ::SetWindowPos(hwnd_, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Shows and paints the window at once and puts the focus on the Start button.
void TForm1::Show() {
  ::ShowWindow(hwnd_, SW_SHOW);
  ::UpdateWindow(hwnd_);
  ::SetFocus(Item(kButton3));
}

// Only key-downs aimed at the main window or one of its children are looked at, and of them only
// S, F5 and F9 reach FormKeyDown, with whether Ctrl was down. 'S' is the letter's virtual key, so
// Shift makes no difference.
void TForm1::PreviewKey(const MSG& message) {
  if (message.message != WM_KEYDOWN && message.message != WM_SYSKEYDOWN) return;
  if (message.hwnd != hwnd_ && !::IsChild(hwnd_, message.hwnd)) return;
  FormKey key = FormKey::kOther;
  switch (message.wParam) {
    case 'S':
      key = FormKey::kS;
      break;
    case VK_F5:
      key = FormKey::kF5;
      break;
    case VK_F9:
      key = FormKey::kF9;
      break;
    default:
      return;  // the behaviour acts on none of the others
  }
  // GetKeyState gives the state as of the message being processed; the high bit means the key is
  // down.
  const bool control_held = (::GetKeyState(VK_CONTROL) & 0x8000) != 0;
  RunHandler([&] { form_->FormKeyDown(key, control_held); });
}

// The Exit of the tray menu; kExitLater and WM_ENDSESSION come here as well.
void TForm1::MenuItem1Click() {
  RunHandler([this] { form_->MenuItem1Click(); });
}

// The object pointer is stored from lpCreateParams at WM_NCCREATE; messages that arrive before
// that find no object and get the default handling.
LRESULT CALLBACK TForm1::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* form = reinterpret_cast<TForm1*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (form == nullptr) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  // During CreateWindowExW hwnd_ is still unassigned; it is taken from the first message, so
  // Handle can use it at once.
  if (form->hwnd_ == nullptr) form->hwnd_ = hwnd;  // the messages of CreateWindowExW itself
  return form->Handle(message, wparam, lparam);
}

LRESULT CALLBACK TForm1::TrayProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* form = reinterpret_cast<TForm1*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Comparing with tray_window_ skips the messages that arrive during the tray window's creation,
  // before tray_window_ has been assigned.
  if (form != nullptr && form->tray_window_ == hwnd) {
    if (message == kTrayMessage) {
      // The shell puts the mouse message in the low word of lParam: a left release acts as
      // TrayIcon1Click, a right release opens the menu, and every other mouse message is
      // swallowed.
      switch (LOWORD(lparam)) {
        case WM_LBUTTONUP:
          form->RunHandler([form] { form->form_->TrayIcon1Click(); });
          return 0;
        case WM_RBUTTONUP:
          form->ShowTrayMenu();
          return 0;
        default:
          return 0;
      }
    }
    // taskbar_created_ is a number registered at run time, so it is compared here and cannot be a
    // case label.
    if (message == form->taskbar_created_) {  // Explorer restarted: the icon again
      form->AddTrayIcon();
      return 0;
    }
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT TForm1::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  // Until the behaviour exists (the window is being made), the defaults.
  if (!form_ && message != WM_DESTROY && message != WM_DRAWITEM) {
    return ::DefWindowProcW(hwnd_, message, wparam, lparam);
  }
  switch (message) {
    case WM_COMMAND:
      Command(LOWORD(wparam), HIWORD(wparam));
      return 0;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      // The panel is drawn as a button-face area with a raised inner and sunken outer bevel.
      if (item->CtlID == kPanel1) {
        RECT area = item->rcItem;
        ::FillRect(item->hDC, &area, ::GetSysColorBrush(COLOR_BTNFACE));
        ::DrawEdge(item->hDC, &area, BDR_SUNKENOUTER | BDR_RAISEDINNER, BF_RECT);
        return TRUE;
      }
      if (item->CtlID != kImage1) break;
      // join_code_ stays null until ShowJoinCode draws a code, or when the text gives none; then
      // the logo is drawn instead.
      if (join_code_.IsNull()) {
        DrawLogo(item->hDC, item->rcItem);
      } else {
        DrawGreyPicture(item->hDC, item->rcItem, join_code_);
      }
      return TRUE;
    }
    case WM_CTLCOLORSTATIC: {
      const auto dc = reinterpret_cast<HDC>(wparam);
      const int id = ::GetDlgCtrlID(reinterpret_cast<HWND>(lparam));
      // Label5 is drawn green and Label7 blue, both on the button face; every other static control
      // falls through to the defaults.
      if (id == kLabel5) ::SetTextColor(dc, RGB(0, 128, 0));
      if (id == kLabel7) ::SetTextColor(dc, RGB(0, 0, 255));
      if (id == kLabel5 || id == kLabel7) {
        ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    }
    case WM_SETCURSOR:
      // For WM_SETCURSOR wParam is the window under the cursor; the link shows a hand there, and
      // everywhere else the defaults choose.
      if (reinterpret_cast<HWND>(wparam) == Item(kLabel7)) {
        ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    case WM_SHOWWINDOW:
      // FormShow runs once the showing is over, as the window's own event.
      if (wparam != FALSE) ::PostMessageW(hwnd_, kFormShowLater, 0, 0);
      break;
    case kFormShowLater:
      RunHandler([this] { form_->FormShow(); });
      return 0;
    case kShowJoinCodeLater:
      RunHandler([this] { form_->ShowJoinCode(); });
      return 0;
    case kExitLater:
      MenuItem1Click();
      return 0;
    case WM_SIZE:
      // Only minimizing and restoring reach the logic; maximizing cannot happen, since kFormStyle
      // has no maximize box.
      if (wparam == SIZE_MINIMIZED || wparam == SIZE_RESTORED) {
        RunHandler([this] { form_->FormWindowStateChange(); });
      }
      break;
    case WM_ACTIVATE:
      // The focus comes back to the control that had it when the window was
      // left (at first Start's).
      if (LOWORD(wparam) == WA_INACTIVE) {
        // The child that held the focus as the window lost activation is remembered; on activation
        // it gets the focus back if it is still enabled, or else the Start button does. Returning
        // 0 keeps the defaults from setting the focus themselves.
        const HWND focused = ::GetFocus();
        if (focused != nullptr && ::IsChild(hwnd_, focused)) last_focus_ = focused;
      } else {
        ::SetFocus(last_focus_ != nullptr && ::IsWindowEnabled(last_focus_) ? last_focus_ : Item(kButton3));
      }
      return 0;
    case WM_DPICHANGED: {
      // The high word is the new DPI; Layout rescales everything, and then the rectangle the
      // system suggests sets the window's position and size.
      Layout(HIWORD(wparam));
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE: {
      // closed_ keeps a second WM_CLOSE, sent while FormClose's dialog is open for example, from
      // running the close again.
      if (closed_) return 0;
      bool may_close = true;
      // may_close starts true, so an exception in FormCloseQuery still lets the window close.
      RunHandler([&] { may_close = form_->FormCloseQuery(); });
      if (!may_close) return 0;
      // The window closes even when FormClose fails (its error is reported),
      // so a lost web folder never keeps the user from ending the program.
      closed_ = true;
      RunHandler([this] { form_->FormClose(); });
      RemoveTrayIcon();
      ::DestroyWindow(hwnd_);
      return 0;
    }
    case WM_QUERYENDSESSION:
      // Never holds up the end of the session.
      return TRUE;
    case WM_ENDSESSION:
      // Signing out ends the program as Exit does: no page server is left.
      if (wparam != FALSE) MenuItem1Click();
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd_, message, wparam, lparam);
}

void TForm1::Command(int id, int code) {
  // The handler pointer is captured by reference, which is enough because RunHandler calls it
  // before run returns.
  auto run = [this](void (MainFormLogic::*handler)()) { RunHandler([&] { (form_.get()->*handler)(); }); };
  switch (id) {
    case kButton1:
      return run(&MainFormLogic::Button1Click);
    case kButton2:
      return run(&MainFormLogic::Button2Click);
    case kButton3:
      return run(&MainFormLogic::Button3Click);
    case kButton4:
      return run(&MainFormLogic::Button4Click);
    case kButton5:
      return run(&MainFormLogic::Button5Click);
    case kButton6:
      return run(&MainFormLogic::Button6Click);
    case kButton7:
      return run(&MainFormLogic::Button7Click);
    case kButton8:
      return run(&MainFormLogic::Button8Click);
    case kMenuItem1:
      return run(&MainFormLogic::MenuItem1Click);
    case kMenuItem2:
      return run(&MainFormLogic::MenuItem2Click);
    case kMenuItem3:
      return run(&MainFormLogic::MenuItem3Click);
    case kMenuItem4:
      return run(&MainFormLogic::MenuItem4Click);
    case kLabel7:
      // The link reports clicks only because it has SS_NOTIFY.
      if (code == STN_CLICKED) run(&MainFormLogic::Label7Click);
      return;
    case kSpinEdit1:
    case kSpinEdit2:
      // While typing, EN_CHANGE takes the text's meaning; leaving the field writes the clamped
      // value back, so "70000" in the Port field becomes "65535".
      if (code == EN_CHANGE) TakeSpinValue(id);
      // What stands when the entry ends is held within the range.
      if (code == EN_KILLFOCUS) SetSpinValue(id, SpinValue(id));
      return;
    case kComboBox1:
      // A typed change has already reached the edit and is shown at once; a chosen entry waits for
      // kShowJoinCodeLater.
      if (code == CBN_EDITCHANGE) run(&MainFormLogic::ShowJoinCode);
      // The edit takes the chosen entry only after this notification.
      if (code == CBN_SELCHANGE) ::PostMessageW(hwnd_, kShowJoinCodeLater, 0, 0);
      return;
    default:
      return;
  }
}

// Reads the field as a decimal within the field's range. Empty or with any non-digit, the value
// held so far stays; over 12 characters it counts as the maximum; otherwise it is clamped, so a
// Speed of "50" gives 100 and a Port of "0" gives 1. Twelve digits fit in a long long without
// overflow.
int TForm1::SpinValue(int id) const {
  const std::wstring text = TextOf(Item(id));
  const int index = id == kSpinEdit1 ? 0 : 1;
  const long long low = id == kSpinEdit1 ? 1 : 100;
  const long long high = id == kSpinEdit1 ? 65535 : INT_MAX;
  if (text.empty() || text.size() > 12) return text.empty() ? spin_values_[index] : static_cast<int>(high);
  long long value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return spin_values_[index];
    value = value * 10 + (c - L'0');
  }
  return static_cast<int>(std::clamp(value, low, high));
}

void TForm1::TakeSpinValue(int id) {
  // Unfinished typing (the "5" of "500") is held as it stands; the value is
  // what it means within the range, and a change of it runs the handler.
  const int index = id == kSpinEdit1 ? 0 : 1;
  const int value = SpinValue(id);
  if (value == spin_values_[index]) return;
  spin_values_[index] = value;
  // Only the Port field has a change handler; form_ is checked because this runs during
  // MakeControls, before the logic exists.
  if (id == kSpinEdit1 && form_) RunHandler([this] { form_->SpinEdit1Change(); });
}

// Text is written only when it differs, since SetWindowTextW raises EN_CHANGE.
void TForm1::SetSpinValue(int id, int value) {
  const int low = id == kSpinEdit1 ? 1 : 100;
  const int high = id == kSpinEdit1 ? 65535 : INT_MAX;
  const std::wstring text = std::to_wstring(std::clamp(value, low, high));
  if (TextOf(Item(id)) != text) ::SetWindowTextW(Item(id), text.c_str());  // EN_CHANGE takes it
  // Before form_ exists Handle leaves EN_CHANGE to the defaults, so this call is what takes the
  // value then; afterwards it finds the value already taken and returns.
  TakeSpinValue(id);
}

// The icon's description for Shell_NotifyIconW: which icon, what `flags`
// name, with the state picture and the tooltip as they are now.
NOTIFYICONDATAW TForm1::TrayIconData(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = tray_window_;
  data.uID = kTrayIconId;
  data.uFlags = flags;
  data.uCallbackMessage = kTrayMessage;
  // A shown_state_ above kPause takes kPause's icon, so the index stays within the three icons.
  data.hIcon = state_icons_[shown_state_ <= kPause ? shown_state_ : kPause].get();
  CopyInto(data.szTip, tooltip_);
  return data;
}

void TForm1::RemoveTrayIcon() {
  // Removing again does nothing; both WM_CLOSE and the destructor call this.
  if (!tray_added_) return;
  NOTIFYICONDATAW data = TrayIconData(0);
  ::Shell_NotifyIconW(NIM_DELETE, &data);
  tray_added_ = false;
}

void TForm1::AddTrayIcon() {
  NOTIFYICONDATAW data = TrayIconData(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  // tray_added_ stays false when the shell refuses the icon; every later update and balloon is
  // then skipped until TaskbarCreated adds the icon.
  tray_added_ = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
}

// Only the fields that flags names are changed; nothing happens without an icon.
void TForm1::UpdateTrayIcon(UINT flags) {
  if (!tray_added_) return;
  NOTIFYICONDATAW data = TrayIconData(flags);
  ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TForm1::ShowTrayMenu() {
  // The menu's own window comes to the foreground first, so the main window
  // is not the active one while the menu is used (and the menu closes when
  // the user clicks elsewhere).
  POINT at{};
  ::GetCursorPos(&at);
  ::SetForegroundWindow(tray_window_);
  // TPM_RETURNCMD returns the chosen id instead of posting WM_COMMAND, and 0 means nothing was
  // chosen.
  const int chosen = static_cast<int>(::TrackPopupMenu(tray_menu_.get(),
                                                       TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN,
                                                       at.x, at.y, 0, tray_window_, nullptr));
  ::PostMessageW(tray_window_, WM_NULL, 0, 0);
  // The chosen entry runs through Command just as a WM_COMMAND from the menu would, with code 0.
  if (chosen != 0) Command(chosen, 0);
}

// --- The view.

void TForm1::SetCaption(const std::string& text) { ::SetWindowTextW(hwnd_, WideFromUtf8(text).c_str()); }

void TForm1::SetTrayTooltip(const std::string& text) {
  // Kept for later icon descriptions as well, and cut to szTip's size when handed to the shell.
  tooltip_ = WideFromUtf8(text);
  UpdateTrayIcon(NIF_TIP);
}

void TForm1::ShowStatePicture(SharingState state) {
  shown_state_ = state;
  // The small-icon picture serves for both the small and the big window icon.
  const HICON icon = state_icons_[state <= kPause ? state : kPause].get();
  ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  ::SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  UpdateTrayIcon(NIF_ICON);
}

void TForm1::SetEnabled(FormControl control, bool enabled) {
  switch (control) {
    case FormControl::Button3:
      ::EnableWindow(Item(kButton3), enabled);
      return;
    case FormControl::Button8:
      ::EnableWindow(Item(kButton8), enabled);
      return;
    case FormControl::Button4:
      ::EnableWindow(Item(kButton4), enabled);
      return;
    case FormControl::MenuItem2:
    case FormControl::MenuItem3:
    case FormControl::MenuItem4: {
      // The three menu entries are greyed or enabled by command id in tray_menu_.
      const int id = control == FormControl::MenuItem2   ? kMenuItem2
                     : control == FormControl::MenuItem3 ? kMenuItem3
                                                         : kMenuItem4;
      ::EnableMenuItem(tray_menu_.get(), static_cast<UINT>(id), MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
      return;
    }
  }
}

// Only the three sharing buttons take the focus here; for any other control nothing happens.
// last_focus_ is updated, so WM_ACTIVATE returns the focus to the same button.
void TForm1::Focus(FormControl control) {
  const int id = control == FormControl::Button3 ? kButton3 : control == FormControl::Button8 ? kButton8 : kButton4;
  if (control == FormControl::Button3 || control == FormControl::Button8 || control == FormControl::Button4) {
    last_focus_ = Item(id);
    ::SetFocus(last_focus_);
  }
}

// NIF_INFO is added to whatever flags the data already had; title and text are cut to their
// fields' sizes.
NOTIFYICONDATAW WithBalloon(NOTIFYICONDATAW icon, const std::string& title, const std::string& text, BalloonKind kind) {
  icon.uFlags |= NIF_INFO;
  CopyInto(icon.szInfoTitle, WideFromUtf8(title));
  CopyInto(icon.szInfo, WideFromUtf8(text));
  icon.dwInfoFlags = kind == BalloonKind::kWarning ? NIIF_WARNING : NIIF_INFO;
  icon.uTimeout = kBalloonTimeoutMilliseconds;
  return icon;
}

void TForm1::ShowBalloon(const std::string& title, const std::string& text, BalloonKind kind) {
  if (!tray_added_) return;
  // The base data has flags 0, so only the balloon changes and the icon and tooltip are left as
  // they are.
  NOTIFYICONDATAW data = WithBalloon(TrayIconData(0), title, text, kind);
  ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TForm1::ReportError(const std::string& message) {
  // OK goes on; "Exit" ends the program as the tray's Exit does (posted: the
  // handler that failed is still on the stack).
  const std::wstring text = WideFromUtf8(message);
  using TaskDialogFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  // TaskDialogIndirect is looked up at run time from comctl32, if loaded; when it is missing or
  // fails, a Yes/No message box asks instead, Yes meaning Exit and No the default.
  const HMODULE comctl = ::GetModuleHandleW(L"comctl32.dll");
  const auto task_dialog =
      comctl == nullptr
          ? nullptr
          : reinterpret_cast<TaskDialogFn>(reinterpret_cast<void*>(::GetProcAddress(comctl, "TaskDialogIndirect")));
  constexpr int kExitButton = 100;
  int pressed = IDOK;
  bool shown = false;
  if (task_dialog != nullptr) {
    const TASKDIALOG_BUTTON buttons[] = {{IDOK, L"OK"}, {kExitButton, L"Exit"}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof(config);
    // The dialog has no owner while the window is hidden in the tray, so it still shows.
    config.hwndParent = ::IsWindowVisible(hwnd_) ? hwnd_ : nullptr;
    // Esc may close the dialog; that gives IDCANCEL, which is not the Exit button, so the program
    // goes on.
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
    config.pszWindowTitle = kProductTitleW;
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszContent = text.c_str();
    config.cButtons = 2;
    config.pButtons = buttons;
    config.nDefaultButton = IDOK;
    shown = SUCCEEDED(task_dialog(&config, &pressed, nullptr, nullptr));
  }
  if (!shown) {
    const std::wstring with_choice = text + L"\n\nEnd the program?";
    pressed =
        ::MessageBoxW(nullptr, with_choice.c_str(), kProductTitleW, MB_YESNO | MB_ICONERROR | MB_DEFBUTTON2) == IDYES
            ? kExitButton
            : IDOK;
  }
  if (pressed == kExitButton) ::PostMessageW(hwnd_, kExitLater, 0, 0);
}

void TForm1::ShowWarningBox(const std::string& message) {
  // Without an owner: the window may be hidden in the tray.
  ::MessageBoxW(nullptr, WideFromUtf8(message).c_str(), kProductTitleW,
                MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TASKMODAL);
}

AppSettings TForm1::SettingsOfControls() {
  // What is typed in the number fields is taken first (held within range).
  SetSpinValue(kSpinEdit1, SpinValue(kSpinEdit1));
  SetSpinValue(kSpinEdit2, SpinValue(kSpinEdit2));
  AppSettings settings;
  settings.Port = spin_values_[0];
  settings.Speed = spin_values_[1];
  const CaptureOptions options = CaptureOptionsOfControls();
  settings.ShowMousePointer = options.show_mouse;
  settings.GrayScale = options.gray_scale;
  settings.Screen12 = options.half;
  settings.Automaticstart = ::SendMessageW(Item(kCheckBox4), BM_GETCHECK, 0, 0) == BST_CHECKED;
  settings.Title = Utf8FromWide(TextOf(Item(kEdit1)));
  return settings;
}

void TForm1::LoadSettings(const AppSettings& settings) {
  // The number fields go through SetSpinValue, so values out of range are clamped as they are
  // loaded.
  SetSpinValue(kSpinEdit1, settings.Port);
  SetSpinValue(kSpinEdit2, settings.Speed);
  auto check = [this](int id, bool on) { ::SendMessageW(Item(id), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0); };
  check(kCheckBox1, settings.ShowMousePointer);
  check(kCheckBox2, settings.GrayScale);
  check(kCheckBox3, settings.Screen12);
  check(kCheckBox4, settings.Automaticstart);
  ::SetWindowTextW(Item(kEdit1), WideFromUtf8(settings.Title).c_str());
}

CaptureOptions TForm1::CaptureOptionsOfControls() const {
  auto checked = [this](int id) { return ::SendMessageW(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; };
  // Read from the check boxes at each call, so a change reaches the next capture without any
  // handler.
  return {.show_mouse = checked(kCheckBox1), .gray_scale = checked(kCheckBox2), .half = checked(kCheckBox3)};
}

// The held value, which may be what unfinished typing means within the range.
int TForm1::PortValue() const { return spin_values_[0]; }

std::vector<std::string> TForm1::MemoLines() const {
  // The edit control keeps its lines apart with CR LF; every other character
  // is the line's own.
  std::vector<std::string> lines;
  // "a\r\nb" gives {"a", "b"}, "a\r\n" gives {"a", ""}, and an empty memo gives no lines.
  const std::string text = Utf8FromWide(TextOf(Item(kMemo1)));
  if (text.empty()) return lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

void TForm1::SetMemoLines(const std::vector<std::string>& lines) {
  // Lines are joined with CR LF between them and none after the last, so {"a", "b"} gives
  // "a\r\nb", which MemoLines splits back into the same two lines.
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  ::SetWindowTextW(Item(kMemo1), WideFromUtf8(text).c_str());
}

void TForm1::ClearMemo() { ::SetWindowTextW(Item(kMemo1), L""); }

// WM_PASTE inserts the clipboard's text at the caret, over any selection.
void TForm1::PasteIntoMemo() { ::SendMessageW(Item(kMemo1), WM_PASTE, 0, 0); }

void TForm1::CopyAddress() {
  // Selects all of the combo box's edit text and then copies it; the selection stays afterwards.
  const HWND box = Item(kComboBox1);
  ::SendMessageW(box, CB_SETEDITSEL, 0, MAKELPARAM(0, -1));
  ::SendMessageW(box, WM_COPY, 0, 0);
}

void TForm1::SetAddresses(const std::vector<std::string>& entries, int selected) {
  const HWND box = Item(kComboBox1);
  ::SendMessageW(box, CB_RESETCONTENT, 0, 0);
  for (const std::string& entry : entries) {
    ::SendMessageW(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(WideFromUtf8(entry).c_str()));
  }
  ::SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
  // Setting the selection by code tells nothing: the join code follows here.
  if (form_) RunHandler([this] { form_->ShowJoinCode(); });
}

std::string TForm1::Address() const { return Utf8FromWide(TextOf(Item(kComboBox1))); }

void TForm1::ShowJoinCode(const std::string& text) {
  // The image is only invalidated; WM_DRAWITEM paints the new code or, when there is none, the
  // logo.
  join_code_ = joincode::DrawJoinCode(text);
  ::InvalidateRect(Item(kImage1), nullptr, FALSE);
}

void TForm1::OpenAddress(const std::string& text) {
  // The shell would run a program named in the field; only a web address is
  // handed to it, and text without a scheme is taken as one (as a browser's
  // address bar does).
  std::wstring address = WideFromUtf8(text);
  const auto starts_with = [&](std::wstring_view prefix) {
    return address.size() >= prefix.size() &&
           ::CompareStringOrdinal(address.data(), static_cast<int>(prefix.size()), prefix.data(),
                                  static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
  };
  if (address.empty()) return;
  if (!starts_with(L"http://") && !starts_with(L"https://")) {
    if (address.find(L"://") != std::wstring::npos) return;  // another scheme: not ours to open
    address = L"http://" + address;
  }
  ::ShellExecuteW(hwnd_, L"open", address.c_str(), nullptr, nullptr, SW_SHOW);
}

void TForm1::OpenFile(const std::string& path) {
  std::wstring wide = WideFromUtf8(path);
  // Forward slashes become backslashes before the path reaches the shell.
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  ::ShellExecuteW(hwnd_, L"open", wide.c_str(), nullptr, nullptr, SW_SHOW);
}

void TForm1::MoveToStartPosition() {
  RECT outer{};
  ::GetWindowRect(hwnd_, &outer);
  // 150 pixels from the right edge of the primary screen and 50 from its top: a 1920-pixel screen
  // and a 576-pixel window give a left of 1194.
  const int left = ::GetSystemMetrics(SM_CXSCREEN) - (outer.right - outer.left) - 150;
  ::SetWindowPos(hwnd_, nullptr, left, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool TForm1::Minimized() const { return ::IsIconic(hwnd_) != FALSE; }
bool TForm1::Visible() const { return ::IsWindowVisible(hwnd_) != FALSE; }
bool TForm1::Active() const { return ::GetActiveWindow() == hwnd_; }
bool TForm1::TrayAvailable() const { return tray_added_; }
void TForm1::Minimize() { ::ShowWindow(hwnd_, SW_MINIMIZE); }
void TForm1::Hide() { ::ShowWindow(hwnd_, SW_HIDE); }

// SW_RESTORE brings the window out of minimized, SW_SHOW out of hidden, and then it comes to the
// foreground.
void TForm1::Restore() {
  ::ShowWindow(hwnd_, SW_RESTORE);
  ::ShowWindow(hwnd_, SW_SHOW);
  ::SetForegroundWindow(hwnd_);
}

// Sent as WM_CLOSE, so closing passes through FormCloseQuery and the closed_ guard.
void TForm1::Close() { ::SendMessageW(hwnd_, WM_CLOSE, 0, 0); }

}  // namespace pelvar::app::win32
