// The installer page's files built into the program, all below the folder "public".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelt::kelt_web_server::embedded {

struct File {
  std::string_view path;  // "public/index.html"
  std::string_view data;
};

// Every file, sorted by path.
const std::vector<File>& Files();
// The file at `path` (no leading slash, no trailing slash), or null.
const File* Find(std::string_view path);
// Whether `path` is a folder of the tree ("public" is one).
bool IsDir(std::string_view path);

namespace internal {
std::vector<File> MakeTable();
}

}  // namespace kelt::kelt_web_server::embedded
