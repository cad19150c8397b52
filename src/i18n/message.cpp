#include "i18n/message.h"

#include <mutex>

#include "platform/embedded.h"

namespace vk {

void flatten_catalogue(const std::string& prefix, const nlohmann::ordered_json& value,
                       std::map<std::string, nlohmann::json>& out) {
  bool plural = value.is_object() && value.contains("other") && value["other"].is_string();
  if (value.is_object() && !plural) {
    for (const auto& [name, member] : value.items()) {
      flatten_catalogue(prefix.empty() ? name : prefix + "." + name, member, out);
    }
    return;
  }
  out[prefix] = nlohmann::json(value);
}

const std::map<std::string, nlohmann::json>& catalogue() {
  static const std::map<std::string, nlohmann::json> map = [] {
    std::map<std::string, nlohmann::json> m;
    for (const auto& f : embedded::catalogue_files()) {
      if (f.name != "en.json") continue;
      flatten_catalogue("", nlohmann::ordered_json::parse(f.data), m);
    }
    return m;
  }();
  return map;
}

namespace {

std::string render_param(const MessageParam& p) {
  switch (p.kind) {
    case MessageParam::Kind::Number:
      return std::to_string(p.number);
    case MessageParam::Kind::Text:
      return p.text;
    case MessageParam::Kind::Message:
      return translate(*p.message);
  }
  return {};
}

}  // namespace

std::string translate(const Message& m) {
  if (m.key.empty()) return {};
  const auto& cat = catalogue();
  auto it = cat.find(m.key);
  std::string tmpl;
  bool found = false;
  if (it != cat.end()) {
    const auto& entry = it->second;
    if (entry.is_string()) {
      tmpl = entry.get<std::string>();
      found = true;
    } else if (entry.is_object()) {
      auto count = m.params.find("count");
      bool one = count != m.params.end() && count->second.kind == MessageParam::Kind::Number &&
                 count->second.number == 1;
      const char* form = one ? "one" : "other";
      if (!entry.contains(form)) form = "other";
      if (entry.contains(form) && entry[form].is_string()) tmpl = entry[form].get<std::string>();
      found = true;
    }
  }
  if (!found) {
    if (m.params.empty()) return m.key;
    std::string out = m.key + " (";
    bool first = true;
    for (const auto& [name, value] : m.params) {
      if (!first) out += ", ";
      first = false;
      out += name + "=" + render_param(value);
    }
    return out + ")";
  }
  return fill_template(tmpl, m);
}

std::string fill_template(std::string_view tmpl, const Message& m) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(tmpl.substr(open));
      break;
    }
    std::string name(tmpl.substr(open + 1, close - open - 1));
    auto p = m.params.find(name);
    if (p != m.params.end())
      out += render_param(p->second);
    else
      out.append(tmpl.substr(open, close - open + 1));
    i = close + 1;
  }
  return out;
}

}  // namespace vk
