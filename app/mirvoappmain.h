#pragma once

// The main window of the capture app with Qt: the layout (main_window_layout.h)
// as the view of the window's behaviour (main_form.h), which holds the
// sharing session, the settings, the memo and the tray's rules. The window
// binds its controls' events to the behaviour's handlers, which keep the
// names of the product's description (Button3Click is the Start button's
// click).

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/linux/desktop_sources.h"
#include "app/main_form.h"
#include "app/main_window_layout.h"
#include "app/qt/qt_event_loop.h"
#include "common/app_dir.h"

namespace pelvar::app {

class TForm1 : public QWidget, private MainFormView {
  Q_OBJECT
 public:
  // Builds the window for the app folder `app_dir` (with trailing "/") and
  // runs FormCreate. An error of FormCreate goes to the default error report,
  // and the window is still made. Sharing takes its screen sources from
  // `sources` (tests give fakes).
  explicit TForm1(std::string app_dir = AppDir(), SourceFactory sources = DesktopSourceFactory(),
                  QWidget* parent = nullptr);
  ~TForm1() override;

  const std::string& app_dir() const { return form_->app_dir(); }
  MainFormLogic& logic() { return *form_; }

  // The handlers that the program and the tests call directly; the others
  // are bound to the controls.
  void MenuItem1Click() { form_->MenuItem1Click(); }
  void Button2Click() { form_->Button2Click(); }
  void SaveIni() { form_->SaveIni(); }

 signals:
  // The window has closed for good (after FormClose): the program ends.
  void Closed();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ConnectHandlers();

  // MainFormView.
  void SetCaption(const std::string& text) override;
  void SetTrayTooltip(const std::string& text) override;
  void ShowStatePicture(SharingState state) override;
  void SetEnabled(FormControl control, bool enabled) override;
  void Focus(FormControl control) override;
  void ShowBalloon(const std::string& title, const std::string& text, BalloonKind kind) override;
  void ReportError(const std::string& message) override;
  void ShowWarningBox(const std::string& message) override;
  AppSettings SettingsOfControls() override;
  void LoadSettings(const AppSettings& settings) override;
  CaptureOptions CaptureOptionsOfControls() const override;
  int PortValue() const override;
  std::vector<std::string> MemoLines() const override;
  void SetMemoLines(const std::vector<std::string>& lines) override;
  void ClearMemo() override;
  void PasteIntoMemo() override;
  void CopyAddress() override;
  void SetAddresses(const std::vector<std::string>& entries, int selected) override;
  std::string Address() const override;
  void ShowJoinCode(const std::string& text) override;
  void OpenAddress(const std::string& text) override;
  void OpenFile(const std::string& path) override;
  void MoveToStartPosition() override;
  bool Minimized() const override;
  bool Visible() const override;
  bool Active() const override;
  bool TrayAvailable() const override;
  void Minimize() override;
  void Hide() override;
  void Restore() override;
  void Close() override;

  // The control named `control`: a button or a tray menu entry.
  QObject* ControlOf(FormControl control) const;

  MainWindowControls controls_;
  QtEventLoop loop_{this};  // before the behaviour, whose session runs on it
  std::unique_ptr<MainFormLogic> form_;
  bool closed_ = false;  // FormClose has run
};

}  // namespace pelvar::app
