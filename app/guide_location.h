#pragma once

#include <QString>
#include <QUrl>
#include <string>

namespace pelvar {

// The user guide, relative to the app folder. It ships with the programs, so
// it opens without a network and always matches the version that runs.
inline constexpr char kGuidePath[] = "docs/guide.html";

// The guide's file:// address in the app folder `app_dir` (as AppDir() gives
// it, with its trailing "/"), for QDesktopServices::openUrl.
inline QUrl GuideUrl(const std::string& app_dir) {
  return QUrl::fromLocalFile(QString::fromStdString(app_dir + kGuidePath));
}

}  // namespace pelvar
