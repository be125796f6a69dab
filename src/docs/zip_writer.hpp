// Zip archives of files and folders (Deflate, modification times and permission bits kept) for
// `vandu zip`. The archive is written to a temporary file beside the destination and renamed into
// place only when it is complete, so a failed run never leaves a partial archive that looks whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vandu::docs {

struct ZipResult {
  std::string path;         // absolute path of the archive
  int files = 0;            // regular files stored
  std::int64_t bytes = 0;   // size of the finished archive
};

// The destination: `dest` with ".zip" appended unless it ends in it (any case); without `dest`
// and with one source, that source's base name without extension + ".zip" ("archive.zip" when
// that base is empty, "." or "/"); otherwise "archive.zip".
std::string deriveDest(const std::string& dest, const std::vector<std::string>& sources);

// Whether an entry name (or its last element) matches one of the shell globs, in which "*" and
// "?" never match "/". A pattern ending in "/" matches as it would without the slashes (so
// "node_modules/" leaves out that folder and, since a folder is skipped with its subtree,
// everything below it). A malformed pattern matches nothing.
bool isExcluded(const std::string& name, const std::vector<std::string>& excludes);

// Builds the archive at `destPath` from the sources in order: a folder with everything below it
// under its base name (directory entries end in "/"; a folder given by ".." steps under the name
// of the folder it is; the current folder "." and "/" with their entries at the top, without a
// "./" or "/" before them), any other source under its base name; symbolic links and special
// files are left out, excluded names skipped (a folder with its subtree), and the archive itself
// and vandu's temporary files (".<name>.tmp-XXXXXX", and "<name>.zip.tmp-XXXXXX" of earlier
// versions) never stored. An entry name holding a backslash or a ".." segment, which extractors
// may resolve outside the folder they unpack into, fails the run ("refuse <path>: …"). The
// temporary archives that killed runs left in the destination's folder (this user's, held by no
// run) are removed first. On failure nothing is left at the destination and an existing file
// there is untouched. Throws vandu::Error with the texts "resolve dest: …", "create dest dir: …",
// "create <path>: …", "stat <src>: …", "walk <src>: …", "refuse <path>: …", "header <path>: …",
// "dir entry <name>: …", "entry <name>: …", "open <path>: …", "write <name>: …", "finalize
// archive: …", "close <path>: …".
ZipResult buildZip(const std::string& destPath, const std::vector<std::string>& sources,
                   const std::vector<std::string>& excludes);

// Go's filepath.Clean of a slash-separated path ("a//b/../c/" -> "a/c", "" -> ".").
std::string cleanPath(const std::string& path);

}  // namespace vandu::docs
