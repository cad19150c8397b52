/*
 * Sets close-on-exec atomically at creation, leaving no gap for a concurrent fork.
 */
#include "platform/socket.h"

#include <sys/socket.h>

namespace vk::platform {

int open_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace vk::platform
