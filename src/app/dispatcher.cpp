/*
 * Runs the page's commands: it finds a command by name, reads its JSON arguments, calls the
 * matching function in `commands` and converts the outcome to a Reply. Dispatcher::invoke looks
 * the name up in kCommands and passes the entry to run_command, where an ArgReader pulls out the
 * arguments and throws ArgError on a bad one. Immediate commands run on the calling thread, Task
 * commands on the pool. A command may leave a last step in Ctx::finish; it runs on a worker
 * through after_finish, and the reply waits for it. Exceptions from a command's body become error
 * replies.
 */
#include "app/dispatcher.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/args.h"
#include "commands/commands.h"
#include "logging/log.h"
#include "settings/store.h"

namespace vk::app {

namespace {

using commands::Ctx;
using commands::Json;
using nlohmann::json;

constexpr const char* kTarget = "velmora_korrivane_lib::app";

// An argument that cannot be read; carries the text the page gets.
struct ArgError {
  // The complete sentence made by invalid_arg_text; run_command sends it on unchanged.
  std::string text;
};

// The shortest text that reads back as the same double, in the reader's style: "1.0",
// "0.001", "1e20", "1.5e-7".
std::string float_text(double v) {
  // NaN and the infinities have no exponent to parse, so they must be gone before std::stoi below,
  // which would throw on them.
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-inf";
  char buf[64];
  // Without a precision to_chars writes the shortest digits that read back as the same value, in
  // the form 1.25e+01, so the digits and the exponent can be taken apart.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  // std::stoi takes the sign and the leading zero: "-07" gives -7.
  int exp10 = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  // For 12.5 the text is 1.25e+01: digits "125", n = 3, exp10 = 1 and kk = 2, the place of the
  // decimal point counted from the start of the digits.
  int n = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // value = 0.digits * 10^kk
  std::string out;
  if (n <= kk && kk <= 16) {
    // Whole numbers: 1e+02 has n = 1 and kk = 3, so two zeros are added and the result is "100.0".
    out = digits + std::string(kk - n, '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: "125" with kk = 2 gives "12.5".
    out = digits.substr(0, kk) + "." + digits.substr(kk);
  } else if (-5 < kk && kk <= 0) {
    // Small fractions: 1e-03 has kk = -2, so two zeros precede the digit, giving "0.001". The last
    // power of ten written this way is 1e-05 with kk = -4.
    out = "0." + std::string(-kk, '0') + digits;
  } else if (n == 1) {
    // A single digit takes no point: 1e+20 gives "1e20".
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    // Several digits get a point after the first: 1.5e-07 has kk = -6 and gives "1.5e-7".
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}
std::string invalid_value(const std::string& found, std::string_view expected) {
  return "invalid value: " + found + ", expected " + std::string(expected);
}

// Reads the named arguments of one call; every reader throws ArgError with the page's text.
class ArgReader {
 public:
  // Both parameters are kept by reference or view, so the arguments and the command name must
  // outlive the reader.
  ArgReader(const json& args, std::string_view command) : args_(args), command_(command) {}

  std::string text(const char* key) {
    const json& v = get(key);
    if (!v.is_string()) fail(key, invalid_type(v, "a string"));
    return v.get<std::string>();
  }

  bool flag(const char* key) {
    const json& v = get(key);
    if (!v.is_boolean()) fail(key, invalid_type(v, "a boolean"));
    return v.get<bool>();
  }

  std::int64_t livery_id(const char* key) {
    const json& v = get(key);
    // is_number_integer is true for unsigned values as well, so the second test is needed to keep
    // this branch to signed ones. nlohmann::json stores a parsed integer without a minus sign as
    // unsigned.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // Checked before the cast, which would turn a larger value negative: 9223372036854775807
      // passes and 9223372036854775808 is refused.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fail(key, invalid_value("integer `" + std::to_string(u) + "`", "i64"));
      return static_cast<std::int64_t>(u);
    }
    fail(key, invalid_type(v, "i64"));
  }

  std::vector<std::string> texts(const char* key) {
    const json& v = get(key);
    if (!v.is_array()) fail(key, invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : v) {
      // The first wrong item ends the reading. The error names the argument, not the position of
      // the item.
      if (!item.is_string()) fail(key, invalid_type(item, "a string"));
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  std::vector<std::uint64_t> indices(const char* key) {
    const json& v = get(key);
    if (!v.is_array()) fail(key, invalid_type(v, "a sequence"));
    std::vector<std::uint64_t> out;
    for (const auto& item : v) {
      if (item.is_number_unsigned()) {
        out.push_back(item.get<std::uint64_t>());
      } else if (item.is_number_integer()) {
        // A signed value is accepted when it is zero or more, as JSON built in code may hold such
        // numbers signed. A number written as 1.0 is a float and falls to the type error below.
        auto i = item.get<std::int64_t>();
        if (i < 0) fail(key, invalid_value("integer `" + std::to_string(i) + "`", "u64"));
        out.push_back(static_cast<std::uint64_t>(i));
      } else {
        fail(key, invalid_type(item, "u64"));
      }
    }
    return out;
  }

  Settings settings(const char* key) {
    const json& v = get(key);
    if (!v.is_object()) fail(key, invalid_type(v, "struct Settings"));
    auto read = read_settings_json(v);
    if (!read) {
      const AppError& e = read.error();
      // An error of kind Message has its text made by error_text; for other kinds the reader's own
      // detail is the reason shown.
      fail(key, e.kind == ErrorKind::Message ? error_text(e) : e.detail);
    }
    return std::move(read).value();
  }

  // A FolderKind: a variant word, or an object with exactly one member named by the
  // variant whose value is null.
  FolderKind folder_kind(const char* key) {
    const json& v = get(key);
    std::string word;
    if (v.is_string()) {
      word = v.get<std::string>();
    } else if (v.is_object()) {
      // This also refuses an empty object, so begin() below points at a member.
      if (v.size() != 1) fail(key, invalid_value("map", "map with a single key"));
      word = v.begin().key();
      auto kind = folder_kind_of(word);
      // The name is judged before the value, so an unknown variant with a non-null value is
      // reported as unknown.
      if (!kind) fail(key, unknown_variant(word));
      if (!v.begin().value().is_null()) fail(key, invalid_type(v.begin().value(), "unit"));
      return *kind;
    } else {
      fail(key, invalid_type(v, "string or map"));
    }
    auto kind = folder_kind_of(word);
    if (!kind) fail(key, unknown_variant(word));
    return *kind;
  }

 private:
  static std::string unknown_variant(const std::string& word) {
    return "unknown variant `" + word + "`, expected " + folder_kind_choices();
  }

  // Gives a reference into args_. Arguments that are not an object count as having no keys, so the
  // first key asked for is reported missing. A key that is present with null is returned and then
  // refused by the type check of the reader.
  const json& get(const char* key) {
    if (args_.is_object()) {
      auto it = args_.find(key);
      if (it != args_.end()) return *it;
    }
    throw ArgError{missing_arg_text(command_, key)};
  }

  // Being noreturn, it lets livery_id end in a call to fail without a return, and lets readers use
  // a value right after its check.
  [[noreturn]] void fail(const char* key, const std::string& reason) {
    throw ArgError{invalid_arg_text(command_, key, reason)};
  }

  const json& args_;
  std::string_view command_;
};

using Body = Result<Json> (*)(Ctx&, ArgReader&);
// A command whose reply our own writer made as text.
using TextBody = Result<JsonText> (*)(Ctx&, ArgReader&);

// Exactly one of the two functions is set in each entry. run_command tests `text_body` first and
// calls `body` when it is null, so an entry with neither would call a null pointer.
struct Command {
  CommandInfo info;
  Body body;
  TextBody text_body = nullptr;  // instead of `body`
};

using M = CommandMode;
namespace c = commands;

// The command table. Arguments are read in the order of the command's parameters.
const Command kCommands[] = {
    {{"app_info", M::Immediate}, [](Ctx& x, ArgReader&) { return c::app_info(x); }},
    {{"app_ready", M::Immediate}, [](Ctx& x, ArgReader&) { return c::app_ready(x); }},
    {{"restart_app", M::Immediate}, [](Ctx& x, ArgReader&) { return c::restart_app(x); }},
    {{"open_folder", M::Immediate},
     [](Ctx& x, ArgReader& a) { return c::open_folder(x, a.folder_kind("kind")); }},
    {{"get_settings", M::Immediate}, [](Ctx& x, ArgReader&) { return c::get_settings(x); }},
    {{"save_settings", M::Immediate},
     [](Ctx& x, ArgReader& a) { return c::save_settings(x, a.settings("settings")); }},
    {{"mark_news_seen", M::Immediate},
     [](Ctx& x, ArgReader& a) { return c::mark_news_seen(x, a.text("publishedAt")); }},
    {{"default_folders", M::Immediate}, [](Ctx& x, ArgReader&) { return c::default_folders(x); }},
    {{"open_livery_folder", M::Immediate},
     [](Ctx& x, ArgReader& a) { return c::open_livery_folder(x, a.livery_id("liveryId")); }},
    {{"check_acc", M::Immediate}, [](Ctx& x, ArgReader&) { return c::check_acc(x); }},
    {{"check_ac_evo", M::Immediate}, [](Ctx& x, ArgReader&) { return c::check_ac_evo(x); }},
    {{"start_sync", M::Immediate},
     [](Ctx& x, ArgReader& a) { return c::start_sync(x, a.flag("download")); }},
    {{"cancel_sync", M::Immediate}, [](Ctx& x, ArgReader&) { return c::cancel_sync(x); }},
    {{"get_sync_state", M::Immediate},
     nullptr,
     [](Ctx& x, ArgReader&) { return c::get_sync_state(x); }},
    {{"get_current_user", M::Task}, [](Ctx& x, ArgReader&) { return c::get_current_user(x); }},
    {{"get_news", M::Task}, [](Ctx& x, ArgReader&) { return c::get_news(x); }},
    {{"get_garage", M::Task}, [](Ctx& x, ArgReader&) { return c::get_garage(x); }},
    {{"generate_dds", M::Task},
     nullptr,
     [](Ctx& x, ArgReader& a) {
       // C++ does not fix the order in which call arguments are evaluated. With several
       // parameters, all but the last are therefore read in statements of their own, so that the
       // first bad one in parameter order is the one reported.
       auto id = a.livery_id("liveryId");
       return c::generate_dds(x, id, a.flag("force"));
     }},
    {{"find_liveries_without_dds", M::Task},
     [](Ctx& x, ArgReader& a) {
       return c::find_liveries_without_dds(x, a.flag("includeForeign"));
     }},
    {{"remove_liveries_without_dds", M::Task},
     [](Ctx& x, ArgReader& a) {
       auto folders = a.texts("folders");
       return c::remove_liveries_without_dds(x, folders, a.flag("includeForeign"));
     }},
    {{"install_car_file", M::Task},
     nullptr,
     [](Ctx& x, ArgReader& a) {
       auto id = a.livery_id("liveryId");
       auto name = a.text("name");
       return c::install_car_file(x, id, name, a.flag("force"));
     }},
    {{"remove_car_file", M::Task},
     [](Ctx& x, ArgReader& a) {
       auto name = a.text("name");
       auto game = a.text("game");
       return c::remove_car_file(x, name, game, a.flag("force"));
     }},
    {{"set_livery_lock", M::Task},
     nullptr,
     [](Ctx& x, ArgReader& a) {
       auto id = a.livery_id("liveryId");
       return c::set_livery_lock(x, id, a.flag("locked"));
     }},
    {{"get_backups", M::Task}, nullptr, [](Ctx& x, ArgReader&) { return c::get_backups(x); }},
    {{"restore_backup", M::Task},
     [](Ctx& x, ArgReader& a) {
       auto run = a.text("run");
       auto entries = a.indices("entries");
       return c::restore_backup(x, run, entries, a.flag("lock"));
     }},
    {{"get_saved_cars", M::Task}, [](Ctx& x, ArgReader&) { return c::get_saved_cars(x); }},
    {{"livery_thumbnail", M::Task},
     [](Ctx& x, ArgReader& a) { return c::livery_thumbnail(x, a.text("folder")); }},
    {{"saved_car_preview", M::Task},
     [](Ctx& x, ArgReader& a) { return c::saved_car_preview(x, a.text("name")); }},
    {{"link_ac_evo_livery", M::Task},
     nullptr,
     [](Ctx& x, ArgReader& a) {
       auto id = a.livery_id("liveryId");
       return c::link_ac_evo_livery(x, id, a.text("savedCar"));
     }},
    {{"create_ac_evo_livery_copy", M::Task},
     nullptr,
     [](Ctx& x, ArgReader& a) {
       auto id = a.livery_id("liveryId");
       auto guid = a.text("guid");
       return c::create_ac_evo_livery_copy(x, id, guid, a.flag("shareTextures"));
     }},
    {{"remove_ac_evo_livery_copy", M::Task},
     nullptr,
     [](Ctx& x, ArgReader& a) {
       auto id = a.livery_id("liveryId");
       return c::remove_ac_evo_livery_copy(x, id, a.text("folder"));
     }},
    {{"ac_evo_log_sessions", M::Task},
     [](Ctx& x, ArgReader&) { return c::ac_evo_log_sessions(x); }},
    {{"export_ac_evo_diagnostics", M::Task},
     [](Ctx& x, ArgReader& a) { return c::export_ac_evo_diagnostics(x, a.text("path")); }},
    {{"check_version", M::Task}, [](Ctx& x, ArgReader&) { return c::check_version(x); }},
    {{"update_app", M::Task}, [](Ctx& x, ArgReader&) { return c::update_app(x); }},
    {{"run_installer", M::Task}, [](Ctx& x, ArgReader&) { return c::run_installer(x); }},
};

// command_table copies this many entries by index, so a new command means changing this number and
// the array sizes there too.
static_assert(std::size(kCommands) == 36);

// Names by length: one selection by the name's size, then a few byte comparisons.
struct ByLength {
  // The index is the length of the name: the longest, remove_liveries_without_dds, has 27
  // characters and needs 28 rows. Each row takes four names, and the rows for 11, 14 and 25 are
  // full. One more name of such a length would be left out without an error, and a name over 27
  // characters makes at() throw, so enlarge the array first.
  std::array<std::array<const Command*, 4>, 28> slots{};
  ByLength() {
    for (const auto& cmd : kCommands) {
      auto& slot = slots.at(cmd.info.name.size());
      for (auto& s : slot) {
        if (!s) {
          s = &cmd;
          break;
        }
      }
    }
  }
};

const Command* find(std::string_view name) {
  // Built at the first lookup; the language makes this initialisation safe when several threads
  // arrive together.
  static const ByLength index;
  // The name comes from the caller and may have any length, so it is checked before it serves as
  // an index.
  if (name.size() >= index.slots.size()) return nullptr;
  for (const Command* cmd : index.slots[name.size()]) {
    if (cmd && cmd->info.name == name) return cmd;
  }
  return nullptr;
}

// Writes a reply value (bytes that are not UTF-8 become U+FFFD); a value that cannot be
// written becomes the writer's error text.
Reply write_reply(bool ok, const Json& value) {
  try {
    // An indent of -1 writes the JSON on one line. The replace handler keeps dump from throwing on
    // bytes that are not UTF-8.
    return {ok ? Reply::Kind::Ok : Reply::Kind::Err,
            value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  } catch (const std::exception& e) {
    return Reply::err_text(e.what());
  }
}

Reply error_reply(const AppError& error) {
  return write_reply(false, message_to_json(to_message(error)));
}

// The key of the first top-level argument nested deeper than kMaxArgDepth,
// found without recursion (a deep value would otherwise exhaust the stack of
// whatever walks it).
std::optional<std::string> too_deep_argument(const json& args) {
  // Anything but an object passes here; ArgReader then reports the first key it needs as missing.
  if (!args.is_object()) return std::nullopt;
  for (auto it = args.begin(); it != args.end(); ++it) {
    std::vector<std::pair<const json*, std::size_t>> stack{{&it.value(), 1}};
    while (!stack.empty()) {
      // Copied, not referenced, because pop_back destroys the entry.
      const auto [value, depth] = stack.back();
      stack.pop_back();
      if (!value->is_structured()) continue;
      // Only arrays and objects count, and the argument itself is level 1. If the limit were 2,
      // [[1]] would pass, while [[[]]] would be refused for its third level.
      if (depth > kMaxArgDepth) return it.key();
      for (const json& child : *value) stack.emplace_back(&child, depth + 1);
    }
  }
  return std::nullopt;
}

// Reads the arguments, runs the body and converts its outcome; nothing escapes. A last step
// the command left to run off the thread that serves commands goes to `finish`.
Reply run_command(const Command& cmd, AppState& state, AppHandle& app, const json& args,
                  std::function<Status()>& finish) {
  // Has to come before the readers, which may walk or copy a whole value.
  if (auto key = too_deep_argument(args))
    return Reply::err_text(invalid_arg_text(cmd.info.name, *key, "recursion limit exceeded"));
  try {
    Ctx ctx{state, app};
    ArgReader reader(args, cmd.info.name);
    if (cmd.text_body) {
      Result<JsonText> text = cmd.text_body(ctx, reader);
      if (!text) return error_reply(text.error());
      // Taken over only after a success, so a command that failed leaves `finish` empty and no
      // last step runs.
      finish = std::move(ctx.finish);
      // The text is JSON already and skips write_reply; passing it through there would quote it a
      // second time.
      return Reply::ok(std::move(text).value().take());
    }
    Result<Json> result = cmd.body(ctx, reader);
    if (!result) return error_reply(result.error());
    // A successful restart gives a reply of Kind::None with no text. A failed one has already
    // become an error reply above.
    if (cmd.info.name == "restart_app") return {Reply::Kind::None, ""};
    finish = std::move(ctx.finish);
    return write_reply(true, result.value());
  } catch (const ArgError& e) {
    // ArgError does not derive from std::exception and needs its own handler. Its text goes out as
    // a plain JSON string, while the errors below go out as message objects.
    return Reply::err_text(e.text);
  } catch (const std::exception& e) {
    return error_reply(AppError::raw(e.what()));
  } catch (...) {
    // Catches thrown values of other types, which would otherwise leave the function and, on a
    // worker, its task.
    return error_reply(AppError::raw("unknown failure"));
  }
}

// The reply of a command once its last step ran: `value` when the step succeeded, else the
// step's error; nothing escapes.
Reply after_finish(Reply value, const std::function<Status()>& finish) {
  try {
    // `finish` must hold a function, as calling an empty one throws; both callers test it first.
    Status done = finish();
    // The prepared success reply is dropped when the step fails, so the page gets one outcome, not
    // two.
    if (!done) return error_reply(done.error());
    return value;
  } catch (const std::exception& e) {
    return error_reply(AppError::raw(e.what()));
  } catch (...) {
    return error_reply(AppError::raw("unknown failure"));
  }
}

// Hands a reply over from a worker thread; a failing delivery is logged, never thrown.
void deliver(const Command& cmd, const ReplyFn& reply, Reply result) {
  try {
    reply(std::move(result));
  } catch (const std::exception& e) {
    log::error(kTarget, "Could not deliver the reply of {}: {}", cmd.info.name, e.what());
  }
}

}  // namespace

Reply Reply::err_text(std::string_view text) {
  // Turns the text into a JSON string with quotes and escapes: a"b becomes "a\"b".
  return {Kind::Err, nlohmann::json(std::string(text))
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

const std::array<CommandInfo, 36>& command_table() {
  // Filled once, in the order of kCommands. find_command depends on that order, because it uses a
  // position in one array as the index into the other.
  static const std::array<CommandInfo, 36> table = [] {
    std::array<CommandInfo, 36> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = kCommands[i].info;
    return t;
  }();
  return table;
}

const CommandInfo* find_command(std::string_view name) {
  const Command* cmd = find(name);
  // `cmd` points into kCommands, so the subtraction gives its position there.
  return cmd ? &command_table()[static_cast<std::size_t>(cmd - kCommands)] : nullptr;
}

std::string missing_arg_text(std::string_view command, std::string_view key) {
  // The command is named twice in the result: for `kind` of open_folder it reads "invalid args
  // `kind` for command `open_folder`: command open_folder missing required key kind".
  return invalid_arg_text(
      command, key,
      "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string invalid_arg_text(std::string_view command, std::string_view key,
                             std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string describe_json_value(const nlohmann::json& v) {
  // The words match what invalid_type and invalid_value put around them. Signed and unsigned
  // integers are read through their own types, so a value above the signed range prints correctly.
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case json::value_t::string:
      // Quoted and escaped, so control characters in the page's text cannot break up the message.
      return "string " + debug_quoted(v.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

// Returns false only for an unknown name; a command that fails still gives true, and its error
// travels in the reply. `reply` may run before this returns or later on a worker, so what it
// captures must remain valid until then.
bool Dispatcher::invoke(std::string_view name, nlohmann::json args, ReplyFn reply) {
  const Command* cmd = find(name);
  if (!cmd) {
    reply(Reply::err_text("Command " + std::string(name) + " not found"));
    return false;
  }
  log::debug(kTarget, "command {}", cmd->info.name);
  if (cmd->info.mode == CommandMode::Immediate) {
    std::function<Status()> finish;
    Reply result = run_command(*cmd, state_, app_, args, finish);
    if (!finish) {
      // With no last step the reply is delivered on the calling thread, before invoke returns.
      reply(std::move(result));
      return true;
    }
    // The last step may wait on another program: a worker runs it and replies.
    pool_.submit([cmd, finish = std::move(finish), result = std::move(result),
                  reply = std::move(reply)]() mutable {
      // The captured `cmd` points into the static table and stays valid however late the task
      // runs. The lambda is mutable so that the stored reply can be moved out.
      deliver(*cmd, reply, after_finish(std::move(result), finish));
    });
    return true;
  }
  // Shared, so copying the task copies a pointer and not the whole JSON tree.
  auto shared_args = std::make_shared<const json>(std::move(args));
  // The task holds what it needs by itself; the state and the handle outlive every task.
  pool_.submit(
      [cmd, shared_args, reply = std::move(reply), &state = state_, &app = app_]() mutable {
        std::function<Status()> finish;
        Reply result = run_command(*cmd, state, app, *shared_args, finish);
        // This already runs on a worker, so the last step follows directly and needs no second
        // task.
        if (finish) result = after_finish(std::move(result), finish);
        deliver(*cmd, reply, std::move(result));
      });
  return true;
}

}  // namespace vk::app
