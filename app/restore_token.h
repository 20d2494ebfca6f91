#pragma once

// The desktop's permission to share the screen, kept between runs: the
// restore token that the ScreenCast portal gives at each Start, so that its
// chooser appears only the first time. It lives in the user's state folder,
// apart from the app folder and mirvo.ini.

#include <string>

namespace pelvar::app {

// The folder of the app's state between runs:
// $XDG_STATE_HOME/pelvar-screen-sharing, or ~/.local/state/pelvar-screen-sharing
// where that variable is unset, empty or relative. Throws std::runtime_error
// when neither it nor the home folder is known.
std::string StateFolder();

// The file "restore-token" in a private folder (mode 0700, this user's own).
class RestoreTokenFile {
 public:
  explicit RestoreTokenFile(std::string folder);

  // The kept token; empty when there is none, or when the folder is not
  // private (a token there is not taken). Never throws.
  std::string Read() const noexcept;
  // Replaces the file whole (mode 0600, synced) with `token`; the folder and
  // its missing parents are made with mode 0700. Throws std::runtime_error
  // with the reason, for example when the folder is not private.
  void Write(const std::string& token) const;

  std::string path() const { return folder_ + "/" + kFileName; }

  static constexpr char kFileName[] = "restore-token";

 private:
  std::string folder_;
};

}  // namespace pelvar::app
