/*
 * Parses strict JSON text into an ordered value and turns parser exceptions into Json errors with
 * a short description. read_json_file reads the bytes, drops a byte-order mark and hands the rest
 * to parse_json_text, which refuses one. When a duplicate rule is given, a parser callback keeps a
 * stack of the open objects and arrays, so that the rule can be asked with the exact path of the
 * object that repeats a key.
 */
#include "ac_evo/json_file.h"

#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace vk {

namespace {

using ojson = nlohmann::ordered_json;

// Thrown out of the parser callback to stop the parse at once; it is not derived from the
// library's exception type, so it needs its own handler.
struct DuplicateMember {
  std::string name;
};

// "[json.exception.parse_error.101] parse error at line 2, column 3: desc"
// becomes "desc at line 2 column 3".
std::string describe(const nlohmann::json::exception& e) {
  const std::string what = e.what();
  const std::string at = "at line ";
  const size_t a = what.find(at);
  const size_t comma = a == std::string::npos ? a : what.find(", column ", a);
  const size_t colon = comma == std::string::npos ? comma : what.find(": ", comma);
  // Without all three marks of a position, only the bracketed prefix is cut off.
  if (colon == std::string::npos) {
    const size_t close = what.find("] ");
    return close == std::string::npos ? what : what.substr(close + 2);
  }
  const std::string line = what.substr(a + at.size(), comma - a - at.size());
  const std::string column = what.substr(comma + 9, colon - comma - 9);
  const std::string desc = what.substr(colon + 2);
  // A line of 0 is no position in the text, so the description stands alone.
  if (line == "0") return desc;
  return desc + " at line " + line + " column " + column;
}

}  // namespace

std::string_view skip_utf8_bom(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

Result<ojson> parse_json_text(std::string_view text, const DuplicateRule& duplicate_fails) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    return AppError::json("unexpected byte-order mark at line 1 column 1");
  // One frame per open object or array: the keys seen so far and the step to
  // the child being read (the current key, or the count of finished elements).
  struct Frame {
    bool is_array = false;
    std::set<std::string> keys;
    JsonStep step;
  };
  std::vector<Frame> frames;
  auto finish_child = [&frames] {
    if (!frames.empty() && frames.back().is_array) ++frames.back().step.index;
  };
  ojson::parser_callback_t callback = nullptr;
  if (duplicate_fails) {
    callback = [&](int, ojson::parse_event_t event, ojson& parsed) {
      switch (event) {
        case ojson::parse_event_t::object_start:
        case ojson::parse_event_t::array_start: {
          Frame frame;
          frame.is_array = event == ojson::parse_event_t::array_start;
          frame.step.is_index = frame.is_array;
          frames.push_back(std::move(frame));
          break;
        }
        case ojson::parse_event_t::object_end:
        case ojson::parse_event_t::array_end:
          if (!frames.empty()) frames.pop_back();
          // The closed container was itself a child, so after the pop the enclosing array counts
          // it.
          finish_child();
          break;
        case ojson::parse_event_t::key: {
          const std::string& name = parsed.get_ref<const std::string&>();
          if (frames.empty()) break;
          frames.back().step.key = name;
          if (!frames.back().keys.insert(name).second) {
            std::vector<JsonStep> path;
            // The innermost frame is left out, as the path leads to the object and not to its
            // member: in {"a":[{},{"x":1,"x":2}]} the steps are key a, then index 1.
            for (std::size_t i = 0; i + 1 < frames.size(); ++i) path.push_back(frames[i].step);
            if (duplicate_fails(path, name)) throw DuplicateMember{name};
          }
          break;
        }
        case ojson::parse_event_t::value:
          finish_child();
          break;
      }
      return true;
    };
  }
  try {
    // The last two arguments turn exceptions on and refuse comments.
    return ojson::parse(text.begin(), text.end(), callback, true, false);
  } catch (const DuplicateMember& d) {
    return AppError::json("duplicate member \"" + d.name + "\"");
  } catch (const nlohmann::json::exception& e) {
    return AppError::json(describe(e));
  }
}

Result<ojson> read_json_file(const std::filesystem::path& path) {
  const std::string bytes = VK_TRY(platform::read_file(path));
  auto parsed = parse_json_text(skip_utf8_bom(bytes));
  if (!parsed)
    return AppError::of(Message("backend.error.invalidFile")
                            .path("path", path)
                            .text("error", parsed.error().detail));
  return std::move(parsed).value();
}

}  // namespace vk
