// Small text helpers of the service client.
#pragma once

#include <string>
#include <string_view>

namespace vk::api_text {

// Removes Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);

}  // namespace vk::api_text
