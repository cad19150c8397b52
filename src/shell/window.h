// The desktop shell: one GTK window with a WebKitGTK view that shows the
// embedded front end through the app scheme, carries page calls to the
// dispatcher and delivers replies and events on the main loop.
#pragma once

#include "app/startup.h"

namespace vk::shell {

// Runs the window and its event loop until the program ends; gives the exit code.
int run_window(app::ShellStart& start);

}  // namespace vk::shell
