/*
 * Collects replies and events from several threads in one locked queue and turns a drained batch
 * into a single JavaScript call. The first push after a drain wakes the consumer; later ones just
 * join the waiting batch.
 */
#include "app/page_channel.h"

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
  // Called after the lock is released, so a wake function that drains at once does not deadlock on
  // mu_.
  if (wake && wake_) wake_();
}

void PageChannel::push_event(std::string event, JsonText payload) {
  PageItem item;
  item.kind = PageItem::Kind::Event;
  item.event = std::move(event);
  // Well-formed by its type: only our writers make a JsonText.
  item.json = std::move(payload).take();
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
  // Cleared under the same lock as the swap: a later push finds false and wakes again, so no item
  // is stranded.
  scheduled_ = false;
  return out;
}

std::string delivery_script(const std::vector<PageItem>& items) {
  std::string js = "window.__velmora_deliver&&window.__velmora_deliver([";
  std::size_t size = js.size() + 4;
  // 32 covers the longest reply framing: "[0," 3, a 20-digit id, ",false," 7, "]" 1 and the
  // separating comma 1.
  for (const auto& item : items) size += item.json.size() + item.event.size() + 32;
  js.reserve(size);
  bool first = true;
  for (const auto& item : items) {
    if (!first) js += ',';
    first = false;
    // The values are JSON texts written by our own writers, hence valid JavaScript
    // expressions; names are written as JSON strings.
    const std::string_view value = item.json.empty() ? std::string_view("null") : item.json;
    if (item.kind == PageItem::Kind::Reply) {
      js += "[0,";
      js += std::to_string(item.call_id);
      js += item.ok ? ",true," : ",false,";
      js += value;
      js += "]";
    } else {
      js += "[1,";
      append_json_string(js, item.event);
      js += ",";
      js += value;
      js += "]";
    }
  }
  js += "]);";
  return js;
}

}  // namespace vk::app
