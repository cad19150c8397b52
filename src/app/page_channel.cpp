#include "app/page_channel.h"

#include <nlohmann/json.hpp>

namespace vk::app {

void PageChannel::push(PageItem item) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    if (!scheduled_) {
      scheduled_ = true;
      wake = true;
    }
  }
  if (wake && wake_) wake_();
}

void PageChannel::push_event(std::string event, std::string payload_json) {
  PageItem item;
  item.kind = PageItem::Kind::Event;
  item.event = std::move(event);
  // A payload that is not JSON would break the whole batch in the page.
  item.json = nlohmann::json::accept(payload_json) ? std::move(payload_json) : std::string("null");
  push(std::move(item));
}

void PageChannel::push_reply(std::uint64_t call_id, bool ok, std::string json) {
  PageItem item;
  item.kind = PageItem::Kind::Reply;
  item.call_id = call_id;
  item.ok = ok;
  item.json = std::move(json);
  push(std::move(item));
}

std::vector<PageItem> PageChannel::drain() {
  std::lock_guard lock(mu_);
  std::vector<PageItem> out;
  out.swap(items_);
  scheduled_ = false;
  return out;
}

std::string delivery_script(const std::vector<PageItem>& items) {
  std::string js = "window.__velmora_deliver&&window.__velmora_deliver([";
  bool first = true;
  for (const auto& item : items) {
    if (!first) js += ',';
    first = false;
    // The values are JSON texts written by our own writers, hence valid JavaScript
    // expressions; names are written as JSON strings.
    const std::string& value = item.json.empty() ? std::string("null") : item.json;
    if (item.kind == PageItem::Kind::Reply) {
      js += "[0," + std::to_string(item.call_id) + (item.ok ? ",true," : ",false,") + value + "]";
    } else {
      js += "[1," +
            nlohmann::json(item.event)
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
            "," + value + "]";
    }
  }
  js += "]);";
  return js;
}

}  // namespace vk::app
