/*
 * Serves directory listings and file contents out of a flat list of paths. The constructor sorts
 * that list by path, and readDir relies on this order to merge the files of one subfolder into a
 * single entry.
 */
#include "embedded/fileset.hpp"

#include <algorithm>

#include "base/error.hpp"

namespace vandu::embedded {

FileSet::FileSet(std::vector<EmbeddedFile> files) : files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

std::vector<DirEntry> FileSet::readDir(std::string_view dir) const {
  std::string prefix(dir);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  std::vector<DirEntry> out;
  for (const auto& f : files_) {
    if (f.path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = f.path.substr(prefix.size());
    auto slash = rest.find('/');
    DirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    // Files below one subfolder are neighbours in path order, so comparing with the last entry is
    // enough to drop repeats.
    if (out.empty() || out.back().name != e.name) out.push_back(std::move(e));
  }
  if (out.empty()) throw Error("open " + std::string(dir) + ": file does not exist");
  // Path order is not name order: "a-b" sorts before "a/c", yet folder "a" must come before "a-b".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::string_view FileSet::readFile(std::string_view path) const {
  for (const auto& f : files_) {
    if (f.path == path) return f.data;
  }
  throw Error("open " + std::string(path) + ": file does not exist");
}

}  // namespace vandu::embedded
