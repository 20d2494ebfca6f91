// ThreadSanitizer's suppressions for the programs that run the portal source,
// built into them (a ThreadSanitizer build only), so that TSAN_OPTIONS stays
// free for the one who runs them.
//
// GLib, GIO and PipeWire are not built with ThreadSanitizer: they hand memory
// between their threads through futexes and atomics that it cannot see, so
// every D-Bus message that GDBus's own thread frees looks like a race. What
// their own code does to memory is therefore not checked; our code's accesses
// still are. (Only libraries that stay loaded may be named: PipeWire's
// modules are unloaded with their context, which ThreadSanitizer refuses.)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libpipewire-0.3.so.0\n"
         "called_from_lib:libspa-support.so\n";
}
