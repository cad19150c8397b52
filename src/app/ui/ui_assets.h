// The front end compiled into the executable: the built bundle of ui/ when the
// project has one, else a minimal page of our own. Served by the window's app
// scheme and by the test host.
#pragma once

#include <string_view>

#include "platform/embedded.h"

namespace vk::app {

// A file of the bundle by its path relative to the bundle ("index.html", "assets/x.js"; a
// leading "/" is ignored, the empty path is "index.html"); null when there is none.
const embedded::File* find_ui_file(std::string_view path);
// The content type served for a file name.
std::string_view mime_type(std::string_view path);

}  // namespace vk::app
