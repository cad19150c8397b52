// Names that carry the process that made them. Two copies of the program may
// run at once, so every file or folder written under a passing name (a part
// file, a build folder) is named "<stem>-<tag>-<six random letters or
// digits>", the middle being this process's tag (process.h: "<pid>-<start>",
// or "<pid>.<namespace>-<start>" in a PID namespace of its own). Such a name
// is never chosen twice, never clobbered by another process, and a leftover of
// it can be told from anything else: it is taken back only when its exact form
// parses and the process it names is proved gone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace vk::platform {

// The longest stem that still leaves room for the widest tag (7 digits of
// id, "." and 20 of namespace, "-" and 20 of start time) between its two "-",
// and the random tail, within a file name of 255 bytes.
inline constexpr std::size_t kMaxOwnStem = 198;

// `part_path(dest)` ("<name>.part" beside `dest`) as the stem of the part
// files written for `dest`. When the per-process name would pass the limit of
// a file name, the name is cut (never inside a UTF-8 character) and marked
// with a digest of the whole name: "<start of name>~<8 hex digits>.part". The
// same destination always gives the same stem.
std::filesystem::path part_stem(const std::filesystem::path& dest);

// A fresh per-process name for `stem` (a file name, no folder):
// "<stem>-<tag>-<six random characters>".
Result<std::string> own_name(std::string_view stem);

// "<stem>-<tag>-" for this process: the prefix that make_unique_dir
// completes with its six random characters.
std::string own_name_prefix(std::string_view stem);

// What a per-process name is made of.
struct OwnName {
  std::string_view stem;
  ProcessTag tag;
};

// Splits a name of the exact form "<stem>-<tag>-<six letters or digits>" (a
// stem of at least one byte and a tag that parse_tag takes whole, in either
// of its forms); none for anything else. Read from the end, the digits before
// the start time are the id when a "-" stands before them, the namespace when
// a "." does (and then the id before that).
std::optional<OwnName> parse_own_name(std::string_view name);

// Whether a name is a part file of ours: an own name whose stem ends in
// ".part" and has something before it.
bool is_own_part_name(std::string_view name);

// Removes the regular files in `folder` (not links, not folders, nothing
// below) whose names are own names with a stem that `stem_ours` accepts,
// made by a process that is proved gone (tag_gone). A part of a live process,
// this one included, or of one in another PID namespace stays: it may be on
// its way into place. Gives what was removed; a missing folder or a file that
// cannot be removed is passed by.
std::vector<std::filesystem::path> remove_leftover_parts(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view stem)>& stem_ours);

// The same for every per-process part file (is_own_part_name) in `folder`.
std::vector<std::filesystem::path> remove_leftover_parts(const std::filesystem::path& folder);

}  // namespace vk::platform
