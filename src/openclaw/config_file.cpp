/*
 * Reads, checks and edits a JSON configuration file. The try functions answer nothing on failure,
 * while readOpenclawJsonAt and parseOpenclawJsonObject throw errors carrying the caller's label.
 * Edits run through updateOpenclawJson, which holds a lock while it reads the text, passes it to
 * the edit and swaps in the result with replaceFile; editOpenclawJsonTree puts parsing and
 * printing around that. An edit must work from the text it is handed, since anything read before
 * the lock may be out of date.
 */
#include "openclaw/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"

namespace vandu::openclaw {

namespace {

std::string baseName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Writes `bytes` to a fresh temporary file beside `path` and renames it over `path`.
void replaceFile(const std::string& path, const std::string& bytes) {
  const std::string dir = base::dirName(path);
  // A new file gets 0600; an existing one keeps just the owner's read and write bits, so 0644
  // becomes 0600 and 0400 stays 0400.
  mode_t mode = 0600;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 0600;

  base::removeStaleTemporaries(path);
  // mkostemp fills in the X's in place, so tmp holds the real name afterwards. The file lies in
  // the target's folder because rename cannot cross file systems.
  std::string tmp = dir + "/." + baseName(path) + ".tmp-XXXXXX";
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    throw base::SystemError("write temp file: create " + tmp + ": " + base::errnoText(err), err);
  }
  int err = 0;
  // Each step runs only while err is 0, which keeps the first failure's code. The fsync comes
  // before the rename so that a crash does not leave the name pointing at unwritten data;
  // release() gives up the descriptor so that it is closed once.
  if (::fchmod(fd.get(), mode) != 0) err = errno;
  if (!err) err = base::writeAll(fd.get(), bytes);
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  if (!err && ::close(fd.release()) != 0) err = errno;
  if (err) {
    fd.reset();
    ::unlink(tmp.c_str());
    throw base::SystemError("write temp file: write " + tmp + ": " + base::errnoText(err), err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    throw base::SystemError("atomic rename: rename " + tmp + " " + path + ": " + base::errnoText(err), err);
  }
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) (void)::fsync(dfd.get());
}

// The kind of a JSON value that is not an object, as a decoder into a map names it.
const char* goKind(const nlohmann::json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_null()) return "null";
  return "number";
}

// Throws "read <label>: <why the file cannot be read>".
[[noreturn]] void throwUnreadable(const std::string& path, const std::string& label) {
  // This second read is made for its error text. Should it succeed after all, the throw below
  // supplies one, so the function still does not return.
  try {
    (void)base::readFile(path);
    throw Error("open " + path + ": cannot be read");
  } catch (...) {
    wrapError("read " + label, std::current_exception());
  }
}

}  // namespace

std::string openclawDir(const std::string& home) { return home + "/.openclaw"; }
std::string openclawJsonPath(const std::string& home) { return openclawDir(home) + "/" + std::string(kOpenclawJsonName); }

std::optional<std::string> tryReadOpenclawJsonText(const std::string& home) {
  return base::tryReadFile(openclawJsonPath(home));
}

std::string readOpenclawJsonText(const std::string& home) { return base::readFile(openclawJsonPath(home)); }

std::optional<nlohmann::json> tryReadOpenclawJson(const std::string& home, std::size_t maxBytes) {
  auto text = tryReadOpenclawJsonText(home);
  if (!text || text->size() > maxBytes) return std::nullopt;
  auto tree = base::tryParseJSON(*text);
  if (!tree || !tree->is_object()) return std::nullopt;
  return tree;
}

nlohmann::json parseOpenclawJsonObject(const std::string& text, const std::string& label, NullDocument null) {
  nlohmann::json tree;
  try {
    tree = base::parseJSON(text);
    if (tree.is_null() && null == NullDocument::ReadsAsEmpty) tree = nlohmann::json::object();
    if (!tree.is_object()) {
      throw Error(std::string("json: cannot unmarshal ") + goKind(tree) +
                  " into Go value of type map[string]interface {}");
    }
  } catch (...) {
    wrapError("parse " + label, std::current_exception());
  }
  return tree;
}

nlohmann::json readOpenclawJsonAt(const std::string& path, const std::string& label, NullDocument null) {
  auto text = base::tryReadFile(path);
  if (!text) throwUnreadable(path, label);
  return parseOpenclawJsonObject(*text, label, null);
}

bool editOpenclawJsonTree(const std::string& path, const std::string& label,
                          const std::function<bool(nlohmann::json& tree)>& mutator) {
  // A missing file is refused before the writer takes its lock (whose side file lives beside it).
  if (!base::tryReadFile(path)) throwUnreadable(path, label);
  // Errors thrown inside the edit reach the caller as they are.
  return updateOpenclawJson(path, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
    if (!current) throwUnreadable(path, label);
    nlohmann::json tree = parseOpenclawJsonObject(*current, label);
    // False from the mutator leaves the file alone. True rewrites it whenever the text differs,
    // and the final line feed alone is a difference for text made by GenerateOpenclawConfig, which
    // has none.
    if (!mutator(tree)) return std::nullopt;
    return base::toJSONText(tree, base::JsonStyle{.indent = true}) + "\n";
  });
}

// The lock sits on a side file because replaceFile puts a new file under the path; a lock on the
// old one would not hold off a later writer.
std::string openclawJsonLockPath(const std::string& path) { return base::FileLock::sidePath(path); }

bool updateOpenclawJson(const std::string& path, const OpenclawJsonEdit& edit) {
  base::FileLock lock(openclawJsonLockPath(path));
  // Only a missing file counts as absent: one that cannot be read fails the edit, which then
  // writes nothing.
  std::optional<std::string> current;
  try {
    current = base::readFileIfExists(path);
  } catch (...) {
    wrapError("read openclaw.json", std::current_exception());
  }
  const std::optional<std::string> next = edit(current);
  // An edit that returns the current text counts as no change, but for a missing file even an
  // empty text is written.
  if (!next || (current && *current == *next)) return false;
  replaceFile(path, *next);
  return true;
}

}  // namespace vandu::openclaw
