/*
 * Finds a served file's content type by lowering the text after the last dot of its path and
 * looking it up in a fixed table.
 */
#include "Bridge/browser/http-server/mime_type.h"

#include <array>
#include <utility>

namespace vantorix::service {

std::string GetMimeType(std::string_view file_path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "application/javascript"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
  }};
  // Searches the whole path, not just the file name: "a.b/file" yields "b/file", which matches
  // nothing and gets the fallback.
  const std::size_t dot = file_path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(file_path.substr(dot + 1));
  // The table is in lower case, so "PNG" must become "png" before comparing.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [name, type] : kTypes) {
    if (extension == name) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace vantorix::service
