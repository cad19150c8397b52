// The English text of an error, for the log and for tests.
#pragma once

#include <string>

#include "base/error.h"
#include "i18n/message.h"

namespace vk {

inline std::string error_text(const AppError& e) {
  return translate(to_message(e));
}

}  // namespace vk
