// The application handle: what the desktop shell offers the back end. The GTK
// window implements it for the program, the test host records what is asked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_text.h"

namespace vk {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event to every page; the payload is JSON text our own writers made (a default
  // JsonText is null), so it reaches the page as it is. Callable from any thread; delivery
  // is in call order.
  virtual void emit(std::string_view event, JsonText payload) = 0;
  // Opens a folder or file in the system's file manager / handler.
  virtual Status open_path(const std::filesystem::path& path) = 0;
  // Opens a web address (http, https, mailto, tel only) in the system's handler.
  virtual Status open_url(const std::string& url) = 0;
  // Starts the program anew and ends this one.
  virtual void restart() = 0;
  // Asks the event loop to end with this exit code.
  virtual void exit(int code) = 0;
  // The application log folder, when known.
  virtual std::optional<std::filesystem::path> log_dir() const = 0;
};

}  // namespace vk
