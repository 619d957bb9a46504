// Content types of served files, by file extension.
#pragma once

#include <string>
#include <string_view>

namespace kelt::kelt_web_server::http {

// The content type for a file name; "application/octet-stream" for an unknown extension.
std::string ContentTypeFor(std::string_view file_name);

}  // namespace kelt::kelt_web_server::http
