// Linked into every program of a sanitizer build (see the top CMakeLists.txt).

extern "C" {

// Leaks in system libraries that this code cannot free. libdbus keeps a
// buffer of a failed session-bus autolaunch (the tray asks for the session bus
// where no bus runs and /etc/machine-id exists) until the process ends.
const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

}
