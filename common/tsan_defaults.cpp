// ThreadSanitizer's suppressions and defaults, linked into every program of a
// ThreadSanitizer build (see the top CMakeLists.txt), so that TSAN_OPTIONS
// stays free for the one who runs them. They matter where the portal source
// runs: its tests, and the capture app.
//
// GLib, GIO and PipeWire are not built with ThreadSanitizer: they hand memory
// between their threads through futexes and atomics that it cannot see, so
// every D-Bus message that GDBus's own thread frees looks like a race. What
// their own code does to memory is therefore not checked; our code's accesses
// still are. (Only libraries that stay loaded may be named: PipeWire's
// modules are unloaded with their context, which ThreadSanitizer refuses.)
//
// Qt's xcb event thread signals a wait condition that the application object
// destroys after QThread::wait has joined that thread; the join goes through
// Qt's own futexes, which ThreadSanitizer cannot see, so an application torn
// down in a test now and then looks raced. Only that destructor is excused.
extern "C" const char* __tsan_default_suppressions() {
  return "race:QWaitCondition::~QWaitCondition\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libpipewire-0.3.so.0\n"
         "called_from_lib:libspa-support.so\n";
}

// QProcess starts its children with vfork semantics: the child runs in the
// parent's memory until it calls exec, so ThreadSanitizer's note that "this
// process is a child of a multi-threaded fork" lands in the parent too, which
// would then die at its next new thread. The child only calls exec.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
