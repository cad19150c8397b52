// The one FIFO between the back end and the page. Replies and events from any
// thread are queued here in call order; a single consumer on the main loop
// drains what has arrived and hands it to the page in one batch, so the page
// sees everything in the order it was sent and nothing touches the web view
// from another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_text.h"

namespace vk::app {

struct PageItem {
  enum class Kind { Reply, Event };
  Kind kind = Kind::Event;
  std::uint64_t call_id = 0;  // Reply: the call it answers
  bool ok = true;             // Reply: resolve or reject
  std::string event;          // Event: its name
  std::string json;           // the reply value, error value or event payload (JSON text)
};

class PageChannel {
 public:
  // `wake` is called, outside the channel's lock, when an item arrives in an empty channel;
  // it must make the consumer call drain() soon (e.g. schedule a main-loop source).
  explicit PageChannel(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Any thread.
  void push(PageItem item);
  void push_event(std::string event, JsonText payload);
  void push_reply(std::uint64_t call_id, bool ok, std::string json);

  // Everything queued so far, oldest first; the next push wakes the consumer again.
  std::vector<PageItem> drain();

 private:
  std::function<void()> wake_;
  std::mutex mu_;
  std::vector<PageItem> items_;
  bool scheduled_ = false;
};

// The script that hands a batch to the window's bridge:
// window.__velmora_deliver([[0,id,ok,value],[1,"event",payload],...]).
std::string delivery_script(const std::vector<PageItem>& items);

}  // namespace vk::app
