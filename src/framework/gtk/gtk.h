// The GTK backend as product code chooses it: GTK 3 and WebKitGTK on X11, the application's
// real windows on a Linux desktop. Toolkit headers stay inside the framework.
#pragma once

#include "base/result.h"
#include "framework/app.h"

namespace fw::gtk {

// main: whether this build carries the GTK backend and an X11 display can be opened; the
// error says why not. On success the toolkit is initialised on the calling thread, which
// must be the application's main thread.
base::Status available();

// main: an application builder on the GTK backend. Call it only after available() succeeded;
// otherwise it ends the process with a message.
AppBuilder builder();

}  // namespace fw::gtk
