/*
 * Resolves a request path in two passes. The first works on the text alone and folds it into a
 * list of names; the second asks the file system for the real location and checks that against the
 * root.
 */
#include "Bridge/browser/http-server/web_root.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace vantorix::service {
namespace {

bool HasForbiddenByte(std::string_view path) {
  return std::any_of(path.begin(), path.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20,
    // refusing every UTF-8 name.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == '\\';
  });
}

bool IsInside(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator of the root shows as one empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    // Whole components are compared, so "/web2/a" is not taken to be inside "/web" as a plain
    // prefix test would have it.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

WebPath ResolveWebPath(const std::filesystem::path& root, std::string_view request_path) {
  WebPath result;
  if (HasForbiddenByte(request_path)) {
    result.kind = WebPath::Kind::kRefused;
    return result;
  }
  std::vector<std::string_view> parts;
  while (!request_path.empty()) {
    const std::size_t slash = request_path.find('/');
    const std::string_view part = request_path.substr(0, slash);
    if (part == "..") {
      if (parts.empty()) {
        result.kind = WebPath::Kind::kRefused;
        return result;
      }
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      // Empty and "." parts are dropped: "/a/../b//c" leaves "b" and "c".
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    request_path.remove_prefix(slash + 1);
  }

  std::error_code error;
  const std::filesystem::path canonical_root = std::filesystem::weakly_canonical(root, error);
  if (error) return result;
  std::filesystem::path candidate = canonical_root;
  // On Windows a part such as "D:" can replace the path built so far, so the result still needs
  // the IsInside test.
  for (const std::string_view part : parts) candidate /= std::filesystem::path(std::string(part));
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(candidate, error);
  if (error) return result;
  if (!IsInside(canonical_root, canonical)) {
    result.kind = WebPath::Kind::kRefused;
    return result;
  }
  if (std::filesystem::is_regular_file(canonical, error)) {
    result.kind = WebPath::Kind::kFile;
    result.file = canonical;
  }
  return result;
}

}  // namespace vantorix::service
