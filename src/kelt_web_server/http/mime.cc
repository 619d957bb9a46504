/*
 * Maps a file name to a content type by the last extension of its last path component, lower-cased
 * and looked up from front to back in a fixed table. A name without a dot, or with an extension
 * the table lacks, falls through to the general binary type.
 */
#include "kelt_web_server/http/mime.h"

#include <array>
#include <utility>

#include "kelt_web_server/http/message.h"

namespace kelt::kelt_web_server::http {

std::string ContentTypeFor(std::string_view file_name) {
  // Keys are lower-case and start with the dot, as `ext` does. The array size has to follow the
  // entries: one too many does not compile, and a spare slot would hold an empty pair.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTable = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".toml", "application/toml"},
      {".xml", "text/xml; charset=utf-8"},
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
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".wasm", "application/wasm"},
      {".zip", "application/zip"},
      {".webmanifest", "application/manifest+json"},
  }};
  size_t slash = file_name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  // Searched after the folders are cut off, so "v1.2/readme" has no extension; "app.min.JS" counts
  // as ".js".
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = Lower(base.substr(dot));
    for (const auto& [e, type] : kTable)
      if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace kelt::kelt_web_server::http
