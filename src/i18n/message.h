// The English catalogue of the messages: the back end renders a Message in
// English only for the log; the front end renders it in the user's language.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/message.h"

namespace vk {

// English text of a message, from the embedded catalogue.
std::string translate(const Message& m);
// Fills the {name} placeholders of a template with the message's parameters; an unknown name
// and a "{" without a later "}" stay as they are.
std::string fill_template(std::string_view tmpl, const Message& m);
inline std::string message_text(const Message& m) {
  return translate(m);
}

// The flattened embedded catalogue: dotted key -> text or plural object.
const std::map<std::string, nlohmann::json>& catalogue();
void flatten_catalogue(const std::string& prefix, const nlohmann::ordered_json& value,
                       std::map<std::string, nlohmann::json>& out);

}  // namespace vk
