#pragma once

// Owners of GLib objects, for the code that speaks D-Bus through GDBus (the
// portal source, and the test desktop that plays a desktop's side).

#include <glib-object.h>

#include <memory>
#include <string>

namespace pelvar::capture {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GString = std::unique_ptr<gchar, GFree>;

// The text of `error`, which it frees ("unknown error" for none).
inline std::string TakeError(GError* error) {
  const ErrorPtr owned(error);
  return owned ? owned->message : "unknown error";
}

}  // namespace pelvar::capture
