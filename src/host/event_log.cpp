/*
 * Turns events into JSON lines in dated files and reads them back for display. Writing encodes the
 * entry, opens the file of the current UTC day, takes its lock, repairs a torn last line and
 * appends with a single write call. Reading splits a file into raw lines first and parses them
 * only when a filter asks for it, so damaged lines stay visible in an unfiltered view. Writers and
 * readers derive the file name through the same prefix clean-up, which keeps both on the same
 * path. The listing functions look at file details and leave the contents alone.
 */
#include "host/event_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "host/shared_tmp.hpp"

namespace vandu::host {

// Codecs of the records declared in event_log.hpp.
VANDU_JSON_CODEC(logEntry)

std::string logTimestamp(const base::Time& t) { return base::formatRFC3339Nano(base::inUTC(t)); }

std::string sanitizeFilePrefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // Trailing slashes are gone by now, so "a/b/" yields "b"; with them still there, the text after
  // the last slash would be empty.
  if (auto slash = prefix.rfind('/'); slash != std::string_view::npos) prefix.remove_prefix(slash + 1);
  while (!prefix.empty() && prefix.front() == '.') prefix.remove_prefix(1);
  return prefix.empty() ? std::string("unknown") : std::string(prefix);
}

std::string utcDate(const base::Time& t) { return base::formatClock(base::inUTC(t), "%Y-%m-%d"); }

std::string logFileName(std::string_view prefix, const base::Time& t) {
  return fmt::format("{}-{}.log", sanitizeFilePrefix(prefix), utcDate(t));
}

// Checks the shape and not the calendar: "2026-99-99" passes, "2026-3-25" fails on its length. The
// length test comes first because the fixed indexes after it rely on ten characters.
bool isLogDate(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (date[i] < '0' || date[i] > '9') return false;
  }
  return true;
}

std::string encodeLogEntry(const logEntry& entry) {
  std::string line = base::toJSONText(entry);
  line += '\n';
  return line;
}

std::optional<logEntry> parseLogEntry(std::string_view line) {
  auto tree = base::tryParseJSON(line);
  if (!tree) return std::nullopt;
  // "data" is an object of values; anything else makes the line no entry.
  if (tree->is_object()) {
    auto data = tree->find("data");
    if (data != tree->end() && !data->is_null() && !data->is_object()) return std::nullopt;
  }
  try {
    return base::fromJSON<logEntry>(*tree);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The lock is tried up to 400 times with 5 ms between tries, about two seconds; after that the
// entry is written without it, so a stuck lock holder delays a line but does not block it. The
// lock goes away with the descriptor when fd is destroyed.
void writeLogEntryTo(const std::string& baseDir, std::string_view filePrefix, const logEntry& entry,
                     const base::Time& writeTime) {
  try {
    base::ensureDir(baseDir, 0755);
  } catch (...) {
    wrapError("create log dir", std::current_exception());
  }
  const std::string path = baseDir + "/" + logFileName(filePrefix, writeTime);
  std::string line;
  // Encoding comes before the open, so an entry that JSON cannot carry leaves no new empty file
  // behind.
  try {
    line = encodeLogEntry(entry);
  } catch (...) {
    wrapError("marshal log entry", std::current_exception());
  }
  base::UniqueFd fd;
  try {
    // Read access is needed as well as append, because the last byte is read back below.
    fd = openSharedTmpFile(path, O_RDWR | O_APPEND | O_CREAT, 0644);
  } catch (...) {
    wrapError("open log file", std::current_exception());
  }
  // A line cut short earlier (a full disk) leaves the file without its final line end: this entry
  // then starts on a line of its own instead of being glued onto the torn one. The writers of this
  // program take turns on the file's flock for the look and the write, so a line another writer is
  // still putting down is never taken for a torn one; the wait is bounded, as anyone who can read
  // the file can hold its lock.
  for (int tries = 0; ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && tries < 400; ++tries) ::usleep(5000);
  struct stat st {};
  // Starting from a line feed makes an empty file, or one whose size or last byte cannot be read,
  // count as properly ended.
  char last = '\n';
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 &&
      last != '\n') {
    // The extra line feed joins the same buffer, so it and the entry go out in one call.
    line.insert(line.begin(), '\n');
  }
  // One write call: a descriptor in append mode keeps the lines of concurrent writers whole.
  ssize_t n;
  // A negative result with EINTR means that nothing was written, so repeating the whole line
  // cannot duplicate part of it.
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // errno is saved before the message is built, since the string work could change it.
    int err = errno;
    throw base::SystemError("write log entry: write " + path + ": " + base::errnoText(err), err);
  }
  // A partial line is reported and not completed; its missing line feed is what the next writer
  // detects and separates from its own entry.
  if (static_cast<std::size_t>(n) != line.size()) {
    throw base::SystemError(fmt::format("write log entry: write {}: short write ({} of {} bytes)", path, n,
                                        line.size()),
                            EIO);
  }
}

void writeLogEntryTo(const std::string& baseDir, std::string_view filePrefix, const logEntry& entry) {
  writeLogEntryTo(baseDir, filePrefix, entry, base::now());
}

void logRepair(const std::string& event, const std::string& level, const nlohmann::json& data) {
  logEntry entry{logTimestamp(base::now()), event, "", level, data};
  try {
    writeLogEntryTo(std::string(kEventLogDir), "repair-events", entry);
  } catch (const std::exception&) {
    // A repair goes on whether or not its log line could be written.
  }
}

void logRepair(const std::string& event, const std::string& level) { logRepair(event, level, nullptr); }

std::string chatEventLevel(std::string_view event) {
  // The error test goes first, so "warn_send_failed" is an error and not a warning.
  if (event.ends_with("_failed") || event.starts_with("error")) return "error";
  if (event.starts_with("warn")) return "warn";
  return "info";
}

// ---- Reading ------------------------------------------------------------------------------------

LogFileLines readLogFile(std::string_view prefix, std::string_view date, const std::string& dir) {
  LogFileLines out;
  out.path = fmt::format("{}/{}-{}.log", dir, sanitizeFilePrefix(prefix), date);
  std::string content;
  try {
    content = readSharedTmpFile(out.path);
  } catch (const base::SystemError& e) {
    // A missing file is a normal answer, such as a day without events; other read failures are
    // thrown.
    if (e.code() == ENOENT) {
      out.missing = true;
      return out;
    }
    wrapError("read log file", std::current_exception());
  }
  // Trimming first removes the final line feed, which would otherwise add an empty last element:
  // "a\n\nb\n" becomes "a", "", "b".
  std::string_view text = base::trimSpace(content);
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    out.lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> selectLogLines(const std::vector<std::string>& lines, std::string_view level,
                                        std::string_view event, int lastN) {
  std::vector<std::string> kept;
  // Without a filter nothing is parsed, so torn or foreign lines are kept too.
  if (level.empty() && event.empty()) {
    kept = lines;
  } else {
    const std::string wantLevel = base::toLower(level);
    for (const auto& line : lines) {
      auto entry = parseLogEntry(line);
      if (!entry) continue;
      if (!level.empty() && base::toLower(entry->Level) != wantLevel) continue;
      if (!event.empty() && entry->Event != event) continue;
      kept.push_back(line);
    }
  }
  // The cut follows the filter, so lastN counts matching lines: 5 kept lines and lastN 2 drop the
  // first 3. Testing for above 0 before the cast keeps a negative number from turning into a huge
  // size.
  if (lastN > 0 && static_cast<std::size_t>(lastN) < kept.size()) {
    kept.erase(kept.begin(), kept.end() - lastN);
  }
  return kept;
}

namespace {

std::optional<LogFileInfo> fileInfo(const std::string& path, std::string name) {
  struct stat st {};
  // lstat describes a symbolic link itself, so a link is listed with its own size and time and its
  // target is not followed.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  LogFileInfo info;
  info.name = std::move(name);
  info.size = st.st_size;
  info.modified.unixSeconds = st.st_mtim.tv_sec;
  info.modified.nanos = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  return info;
}

}  // namespace

LogFolderListing listEventLogFolder(const std::string& dir) {
  LogFolderListing out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    int err = errno;
    if (err == ENOENT) {
      out.missing = true;
      return out;
    }
    base::throwSystemError("open", dir, err);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order, so the names are sorted here.
  std::sort(names.begin(), names.end());
  // Taken before the details are looked up: a folder holding only subfolders has empty false and
  // yet no files.
  out.empty = names.empty();
  for (auto& name : names) {
    if (auto info = fileInfo(dir + "/" + name, name)) out.files.push_back(std::move(*info));
  }
  return out;
}

std::vector<LogFileInfo> listLegacyLogFiles() {
  std::vector<LogFileInfo> out;
  for (std::string_view path : kLegacyLogFiles) {
    if (auto info = fileInfo(std::string(path), std::string(path))) out.push_back(std::move(*info));
  }
  return out;
}

// The unit is chosen before rounding: 1536 gives "1.5KB", while 1048575, one byte short of a
// megabyte, gives "1024.0KB".
std::string formatSize(std::int64_t bytes) {
  constexpr std::int64_t kKB = 1024;
  constexpr std::int64_t kMB = 1024 * 1024;
  if (bytes < kKB) return fmt::format("{}B", bytes);
  if (bytes >= kMB) return fmt::format("{:.1f}MB", static_cast<double>(bytes) / static_cast<double>(kMB));
  return fmt::format("{:.1f}KB", static_cast<double>(bytes) / static_cast<double>(kKB));
}

}  // namespace vandu::host
