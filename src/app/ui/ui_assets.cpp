/*
 * Looks up embedded front-end files by request path and picks their content type from the file
 * name's ending.
 */
#include "app/ui/ui_assets.h"

#include <map>
#include <utility>

namespace vk::app {

const embedded::File* find_ui_file(std::string_view path) {
  // Built once, on the first call; the keys and pointers refer to the embedded entries, which must
  // therefore outlive the map. For a duplicate name, emplace keeps the first entry.
  static const std::map<std::string_view, const embedded::File*> index = [] {
    std::map<std::string_view, const embedded::File*> m;
    for (const auto& f : embedded::ui_files()) m.emplace(f.name, &f);
    return m;
  }();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  auto it = index.find(path);
  return it == index.end() ? nullptr : it->second;
}

std::string_view mime_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : types) {
    // The dot is part of the match, so "x.mjs" does not match ".js". Case counts: "x.PNG" falls
    // through to the generic binary type.
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace vk::app
