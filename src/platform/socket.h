// Network sockets for the libraries that let us make them (the HTTP client's
// connections): always close-on-exec, so no program we start holds a
// connection of ours.
#pragma once

namespace vk::platform {

// A new socket as socket(2) makes it, close-on-exec; -1 when the system refuses one (errno
// tells why).
int open_socket(int family, int type, int protocol);

}  // namespace vk::platform
