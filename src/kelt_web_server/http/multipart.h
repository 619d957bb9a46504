// A reader of multipart/form-data bodies (the recipe upload). The whole body is already in
// memory and bounded by the server's body limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelt::kelt_web_server::http {

struct FormPart {
  std::string name;      // the form field
  std::string filename;  // present for a file field
  bool is_file = false;
  std::string content_type;
  std::string data;
};

// Parses `body` under the Content-Type header `content_type`; a malformed body or a type
// other than multipart/form-data with a boundary is an error.
std::pair<std::vector<FormPart>, Error> ParseMultipart(std::string_view content_type,
                                                       std::string_view body);

// The first file of the field `name`; "there is no uploaded file associated with the given
// key" when there is none.
std::pair<const FormPart*, Error> FormFile(const std::vector<FormPart>& parts,
                                           std::string_view name);

}  // namespace kelt::kelt_web_server::http
