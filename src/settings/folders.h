// Default game folders and path helpers.
#pragma once

#include <string_view>

namespace vk {

// A folder or file name from the front end, a record or a listing is joined to
// a folder only when it is one plain path component: not empty, not "." or "..",
// without "/", "\" or ":", and without NUL or other control characters.
bool is_plain_name(std::string_view name);

}  // namespace vk
