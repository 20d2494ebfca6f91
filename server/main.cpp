// mirvoconsole: the page server. Serves the page built from web/default.html
// and the files of the web folder over HTTP, one thread per connection.

#include <cstdio>
#include <exception>

#include "common/app_dir.h"
#include "common/instance_lock.h"
#include "common/settings.h"
#include "common/settings_keys.h"
#include "server/connection.h"
#include "server/listener.h"
#include "server/memory_return.h"
#include "server/process_end.h"
#include "server/request_log.h"
#include "server/startup.h"

namespace {

// Exit code of a start-up that failed unexpectedly (a single-instance lock
// that cannot be taken, the web folder vanished during start-up, an
// unreadable settings file).
constexpr int kStartUpFailure = 217;

// After this many connections served at once, the allocator's free memory
// is handed back to the system when the last of them ends.
constexpr int kMemoryReturnBurst = 16;

// Reports on the console and ends at once: connection threads may still be
// running, so no static objects are destroyed.
[[noreturn]] void EndWithReport(const char* message, int exit_code) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  pelvar::server::EndProcessNow(exit_code);
}

}  // namespace

int main() {
  using namespace pelvar;
  server::EndAtOnceWhenAsked();
  try {
    const auto lock = SingleInstanceLock::TryAcquire(server::kApplicationTitle);
    if (!lock) return 0;  // another copy serves; any other failure to lock was thrown
    const std::string app_dir = AppDir();
    if (!server::WebFilesPresent(app_dir)) return 0;
    for (const std::string& report : server::OddWebFileReports(app_dir)) std::fprintf(stderr, "%s\n", report.c_str());
    const ServerSettings settings = ReadServerSettings(
        IniFile(app_dir + kSettingsFileName, WhenMissing::kMayBeReplaced));  // the app may be saving it
    // Static: the process ends by _exit while connection threads still use these.
    static const server::RouteTable routes = server::BuildRouteTable(app_dir, settings);
    const std::uint16_t port = server::ListeningPort(settings.Port);
    server::RaiseOpenFileLimit();

    static server::SystemRequestLog log;
    static const server::ConnectionLimits limits;
    server::ConfigureAllocator();
    static server::IdleMemoryReturn memory_return(kMemoryReturnBurst);
    UniqueSocket listener;
    try {
      listener = server::Listen(port, limits.read_timeout);
    } catch (const server::SocketSetupError& error) {
      EndWithReport(error.what(), 0);
    }
    static server::ConnectionThreads threads(
        listener.get(),
        [](UniqueSocket socket) {
          memory_return.ConnectionStarts();
          server::ServeConnection(std::move(socket), routes, log, limits);
          memory_return.ConnectionEnds();
        },
        [](const std::string& message) { EndWithReport(message.c_str(), 0); }, log, server::ConnectionThreadOptions());
    threads.Start();
    // The connection threads accept and serve; this thread only keeps the
    // process alive until it is asked to end or a fatal socket error ends it.
    server::WaitForever();
  } catch (const std::exception& error) {
    EndWithReport(error.what(), kStartUpFailure);
  }
}
