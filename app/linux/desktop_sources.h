#pragma once

// The screen sources of the running program on Linux.

#include "app/sharing_session.h"

namespace pelvar::app {

// The factory of the running program: the loader's choice for this desktop
// (capture/source_loader.h). A portal source is given the restore token kept
// in the user's state folder (restore_token.h), and each new token it gets
// is kept there in turn.
SourceFactory DesktopSourceFactory();

}  // namespace pelvar::app
