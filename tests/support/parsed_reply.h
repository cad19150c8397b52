// A command's reply text read back as a tree (the page reads it the same way), or its error.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_text.h"

namespace vk::test {

inline Result<nlohmann::ordered_json> parsed_reply(Result<JsonText> reply) {
  if (!reply) return reply.error();
  return nlohmann::ordered_json::parse(reply->str());
}

}  // namespace vk::test
