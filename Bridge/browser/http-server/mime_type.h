#pragma once
// The content type of a served file, by the text after the last '.' of its
// path (ASCII case ignored); "application/octet-stream" for any other or none.
// No charset parameter is added.

#include <string>
#include <string_view>

namespace vantorix::service {

std::string GetMimeType(std::string_view file_path);

}  // namespace vantorix::service
