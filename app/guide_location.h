#pragma once

#include <QString>
#include <QUrl>
#include <string>

#include "app/guide_path.h"

namespace pelvar {


// The guide's file:// address in the app folder `app_dir` (as AppDir() gives
// it, with its trailing "/"), for QDesktopServices::openUrl.
inline QUrl GuideUrl(const std::string& app_dir) {
  return QUrl::fromLocalFile(QString::fromStdString(app_dir + kGuidePath));
}

}  // namespace pelvar
