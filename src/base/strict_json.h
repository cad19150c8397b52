// The one strict JSON reader. Every format read from outside (the service's
// replies, our state files, the games' files) goes through it, with the rules
// of its format stated as options; the field rules of each format then walk
// the tree it gives. Every error is a Json AppError whose detail ends
// " at line L column C" (lines and columns in characters, from 1).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vk {

struct StrictJsonOptions {
  // A member given twice in one object: refused, or the last one kept.
  enum class Repeats { Refuse, LastWins } repeats = Repeats::Refuse;
  // When set, decides per repeated member instead of `repeats`: true refuses it.
  // `depth` is 1 for the members of the top-level object; `parent` is the
  // member name that holds the object (for an object in an array, the array's
  // member name; "" at the top).
  std::function<bool(int depth, std::string_view parent, std::string_view name)> refuse_repeat;
  // A leading UTF-8 byte-order mark: refused, or skipped (one only).
  enum class Bom { Refuse, Skip } bom = Bom::Refuse;
  // Integers beyond the signed 64-bit range are refused (else an integer up to
  // 2^64-1 is kept unsigned and a larger one becomes a floating-point number).
  bool signed_64 = false;
  // Nesting deeper than this is refused rather than recursed into.
  int max_depth = 512;
  // Reading record by record: every value at `record_depth` (0: the whole
  // text, 1: the elements of a top-level array) is handed to `on_record` as
  // soon as it is complete, and a failure it gives stops the reading with its
  // detail and the position just after the value. Records below the top keep
  // null in the tree, so a long list is never held whole.
  int record_depth = -1;
  std::function<Status(const nlohmann::ordered_json& record)> on_record;

  // Field rules that must name the place of a fault within the text: every
  // value is handed over as soon as it is complete, with `depth` (0 for the
  // top-level value) and `parent` as for refuse_repeat, and the byte offsets
  // where its text begins and ends. A fault stops the reading at `at`.
  struct Fault {
    std::size_t at = 0;
    std::string what;
  };
  std::function<std::optional<Fault>(int depth, std::string_view parent,
                                     const nlohmann::ordered_json& value, std::size_t begin,
                                     std::size_t end)>
      check_value;

  // The same two rules for formats where depth and parent name do not tell two
  // places apart: `place` leads from the top-level value down, one step per
  // member name or array element (empty for the top-level value; for a repeated
  // member, the place of the object that holds it).
  struct Step {
    std::string_view key;   // the member name; empty for an element
    std::size_t index = 0;  // the element's index
    bool element = false;
  };
  // When set, decides per repeated member instead of refuse_repeat and `repeats`.
  std::function<bool(std::span<const Step> place, std::string_view name)> refuse_repeat_at;
  // When set, sees every value as check_value does (after it).
  std::function<std::optional<Fault>(std::span<const Step> place,
                                     const nlohmann::ordered_json& value, std::size_t begin,
                                     std::size_t end)>
      check_value_at;
};

// One JSON value; only white space may follow it.
Result<nlohmann::ordered_json> parse_strict_json(std::string_view text,
                                                 const StrictJsonOptions& options = {});

// The text without one leading UTF-8 byte-order mark.
std::string_view skip_utf8_bom(std::string_view text);

// " at line L column C" of a byte offset into `text`.
std::string text_position(std::string_view text, std::size_t offset);

}  // namespace vk
