#include "app/linux/desktop_sources.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/capture/source_loader.h"
#include "app/restore_token.h"
#include "common/program_names.h"

namespace pelvar::app {

namespace {

// Tells the presenter on stderr what could not be done, where nothing else
// can (a thread of the source's own).
void Warn(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kCaptureAppName, text.c_str()); }

// Keeps the first restore token that the source gets, then passes the news
// on. Runs on the source's thread.
capture::StatusListener KeepingTheToken(std::optional<RestoreTokenFile> file, capture::StatusListener listener) {
  return [file = std::move(file), kept = false,
          listener = std::move(listener)](const capture::SourceStatus& status) mutable {
    if (file && !kept && !status.restore_token.empty()) {
      kept = true;
      try {
        file->Write(status.restore_token);
      } catch (const std::exception& error) {
        Warn(std::string("the permission to share the screen is not kept, so the desktop will ask again: ") +
             error.what());
      }
    }
    if (listener) listener(status);
  };
}

}  // namespace

SourceFactory DesktopSourceFactory() {
  return [](const AppSettings& settings, capture::StatusListener listener) {
    capture::PortalRequest request;
    request.show_pointer = settings.ShowMousePointer;
    request.interval_ms = settings.Speed;
    std::optional<RestoreTokenFile> tokens;
    try {
      tokens.emplace(StateFolder());
      request.restore_token = tokens->Read();
    } catch (const std::exception& error) {
      Warn(error.what());  // no state folder: the desktop asks every time
    }
    return capture::LoadCaptureSource(capture::DesktopOfEnvironment(), request,
                                      KeepingTheToken(std::move(tokens), std::move(listener)));
  };
}

}  // namespace pelvar::app
