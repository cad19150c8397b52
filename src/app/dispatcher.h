// The command dispatcher: the only way from the page into the back end. It
// recognises one of the 36 command names, reads the named arguments from the
// call's JSON object, runs the command (immediate ones on the calling thread,
// which is the main loop, except a last step that may wait on another program;
// task ones on the task pool) and sends exactly one
// reply per call. `restart_app` alone never replies once it succeeded.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/task_pool.h"
#include "platform/app_handle.h"

namespace vk::app {

enum class CommandMode { Immediate, Task };

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
};

// The 36 commands in the order of the command table.
const std::array<CommandInfo, 36>& command_table();
// The command of that exact name (byte for byte, case-sensitive); null for none.
const CommandInfo* find_command(std::string_view name);

// One reply to the page: the JSON text of the value (ok) or of the error value (a message
// object, or a JSON string for failures before the command runs). `None` is the reply of a
// restart that went ahead: nothing reaches the page.
struct Reply {
  enum class Kind { Ok, Err, None };
  Kind kind = Kind::Ok;
  std::string json = "null";

  static Reply ok(std::string json) { return {Kind::Ok, std::move(json)}; }
  static Reply err(std::string json) { return {Kind::Err, std::move(json)}; }
  static Reply err_text(std::string_view text);  // the error as a JSON string
};

// Called exactly once per call, from the main loop (immediate commands) or from a worker
// thread (task commands, and an immediate command whose last step may wait on another
// program, such as opening a folder: the main loop never waits on that).
using ReplyFn = std::function<void(Reply)>;

class Dispatcher {
 public:
  Dispatcher(AppState& state, AppHandle& app, TaskPool& pool)
      : state_(state), app_(app), pool_(pool) {}

  // Runs the command `name` with the call's arguments (a JSON object; anything else reads
  // as an object without keys). Gives false for a name that is none of the 36; the call is
  // then rejected with "Command {name} not found".
  // The arguments are taken over (moved into a task command's task, never
  // copied); arguments nested deeper than kMaxArgDepth are an argument error.
  bool invoke(std::string_view name, nlohmann::json args, ReplyFn reply);

 private:
  AppState& state_;
  AppHandle& app_;
  TaskPool& pool_;
};

// How deep the arguments of a call may nest (the deepest the page sends is a
// few levels); deeper ones are refused before anything reads them.
inline constexpr std::size_t kMaxArgDepth = 64;

// The text of an argument that cannot be read, as the page sees it.
std::string missing_arg_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key,
                             std::string_view reason);

// The reader's description of a JSON value in argument errors: null, boolean `true`,
// integer `5`, floating point `1.0`, string "x", sequence, map.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace vk::app
