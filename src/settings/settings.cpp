/*
 * Gives the settings record with the defaults that settings.h declares.
 */
#include "settings/settings.h"

namespace vk {

Settings default_settings() {
  return Settings{};
}

}  // namespace vk
