/*
 * Builds the error text for a command that this build does not offer.
 */
#include "commands/commands.h"

namespace vk::commands {

AppError not_available(const char* command) {
  return AppError::raw(std::string("The command ") + command + " is not available in this build");
}

}  // namespace vk::commands
