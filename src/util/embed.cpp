/*
 * Answers file lookups and directory listings from one flat array of files, which must be sorted
 * by path because Entry uses a binary search. Directories have no entries of their own: List
 * infers them from the paths below them, so an unknown directory simply lists as empty.
 */
#include "util/embed.h"

#include <algorithm>

namespace telvaro::util {

const EmbeddedFile* FileTree::Entry(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

const std::string_view* FileTree::Find(std::string_view path) const {
  const EmbeddedFile* e = Entry(path);
  return e ? &e->data : nullptr;
}

std::vector<DirEntry> FileTree::List(std::string_view dir) const {
  std::string prefix(dir);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The closing slash keeps "web" from matching "website/a".
  if (!prefix.empty()) prefix += '/';
  std::vector<DirEntry> out;
  for (const auto& f : files_) {
    if (f.path.size() <= prefix.size() || f.path.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = f.path.substr(prefix.size());
    auto slash = rest.find('/');
    DirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    if (!out.empty() && out.back().name == e.name) continue;  // files are sorted
    out.push_back(std::move(e));
  }
  // Path order is not name order: "a-b/x" sorts before "a/x", yet "a" must be listed before "a-b".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  out.erase(std::unique(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name == b.name; }),
            out.end());
  return out;
}

}  // namespace telvaro::util
