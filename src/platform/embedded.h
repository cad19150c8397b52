// Files compiled into the executable (see cmake/VkEmbed.cmake).
#pragma once

#include <string_view>
#include <vector>

namespace vk::embedded {

struct File {
  std::string_view name;  // path relative to the embedded folder, "/"-separated
  std::string_view data;
};

// The English back-end catalogue (en.json).
const std::vector<File>& catalogue_files();

// The front end the window shows (index.html and its assets), defined by the app module.
const std::vector<File>& ui_files();

}  // namespace vk::embedded
