// Image helpers of `ai image` and `ai assess-image`: stb_image decodes, libjpeg-turbo encodes.
#include "docs/images.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "docs/extract.hpp"

namespace vandu::docs {

namespace {

// Turns generated pictures into web-ready files and supports having existing pictures judged by a
// vision model. On the writing path the output extension is checked first, then the bytes are
// either re-encoded as JPEG or passed through, and only finished bytes reach the disk. The
// assessment side expands folders into file paths, picks an endpoint and key out of a JSON tree,
// and turns the model's free-form reply into a JSON entry. The functions share no state; the small
// deleters let C handles be released when an exception leaves a function early.
struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Pixels from stb_image go back through its own free function; unique_ptr skips the deleter for
// null, so a failed decode needs no special case.
struct StbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};
struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
// The buffer tjCompress2 allocates belongs to TurboJPEG's allocator and must be released with
// tjFree, not free or delete.
struct TjBufFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

// The extension in the case it was written (from the last "." after the last "/").
std::string rawExtension(std::string_view path) {
  // The folder part is cut off first so that a dot in a folder name does not count: "out.d/pic"
  // gives "", "a/Pic.WEBP" gives ".WEBP".
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(base.substr(dot));
}

// The image replaces the file whole (a temporary file beside it renamed over it): a killed run
// or a full disk leaves the earlier file, which may be the reference the image was made from.
void writeImageFile(const std::string& out, std::string_view bytes) {
  base::atomicWrite(out, bytes, 0644, {.keepExistingMode = true});
}

}  // namespace

std::string mimeForImage(std::string_view path) {
  const std::string ext = pathExtension(path);
  if (ext == ".gif") return "image/gif";
  if (ext == ".png") return "image/png";
  if (ext == ".avif") return "image/avif";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

std::string encodeJPEG(std::string_view image) {
  // stb_image takes the length as an int, so a larger size must be refused before the cast below.
  if (image.size() > static_cast<std::size_t>(INT_MAX)) throw Error("decode image: image too large");
  int w = 0, h = 0, channels = 0;
  // The final 4 forces RGBA output whatever the file holds, which is why the loop below can step
  // by four bytes; channels receives the file's own count and is not used.
  std::unique_ptr<unsigned char, StbFree> rgba(stbi_load_from_memory(
      reinterpret_cast<const stbi_uc*>(image.data()), static_cast<int>(image.size()), &w, &h, &channels, 4));
  if (!rgba) {
    const char* why = stbi_failure_reason();
    throw Error(std::string("decode image: ") + (why ? why : "unknown format"));
  }
  // JPEG has no transparency: every pixel is laid on white.
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<unsigned char> rgb(pixels * 3);
  const unsigned char* src = rgba.get();
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned a = src[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      // Blends with white in integers; the 127 rounds to the nearest value instead of down. Colour
      // 200 at alpha 128 gives (25600 + 32385 + 127) / 255 = 227; alpha 255 keeps the colour and
      // alpha 0 gives 255.
      rgb[i * 3 + c] = static_cast<unsigned char>((src[i * 4 + c] * a + 255 * (255 - a) + 127) / 255);
    }
  }
  // The RGBA copy is no longer needed, so it is freed before compression to keep peak memory down.
  rgba.reset();
  std::unique_ptr<void, TjFree> tj(tjInitCompress());
  if (!tj) throw Error(std::string("encode jpeg: ") + tjGetErrorStr2(nullptr));
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // A null buf with size 0 makes the library allocate the output; the pitch of 0 means rows are
  // tightly packed, as rgb is.
  int rc = tjCompress2(tj.get(), rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 82, 0);
  // Ownership is taken before rc is tested, so a buffer left by a failed compression is freed too.
  std::unique_ptr<unsigned char, TjBufFree> owned(buf);
  if (rc != 0) throw Error(std::string("encode jpeg: ") + tjGetErrorStr2(tj.get()));
  return std::string(reinterpret_cast<const char*>(buf), size);
}

void checkImageOutPath(const std::string& out) {
  const std::string ext = pathExtension(out);
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".png") return;
  throw Error(fmt::format("unsupported output extension {} — use .jpg (recommended) or .png",
                          base::quote(rawExtension(out))));
}

std::pair<std::size_t, std::string> writeOptimizedImage(const std::string& out, std::string_view image) {
  checkImageOutPath(out);
  const std::string ext = pathExtension(out);
  if (ext == ".png") {
    writeImageFile(out, image);
    return {image.size(), "PNG"};
  }
  // Encoding finishes before the file is touched, so a picture that cannot be decoded throws with
  // the earlier file still in place.
  const std::string jpeg = encodeJPEG(image);
  writeImageFile(out, jpeg);
  return {jpeg.size(), "JPEG"};
}

std::vector<std::string> expandImageArgs(const std::vector<std::string>& args) {
  static const char* kImageExts[] = {".gif", ".jpg", ".png", ".avif", ".jpeg", ".webp"};
  std::vector<std::string> out;
  for (const auto& arg : args) {
    struct stat st {};
    // stat follows links, so a link to a folder is expanded like the folder; a path that does not
    // exist is passed on for the caller to deal with.
    if (::stat(arg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      out.push_back(arg);
      continue;
    }
    std::unique_ptr<DIR, DirClose> dir(::opendir(arg.c_str()));
    // A folder that cannot be opened adds nothing and does not stop the remaining arguments.
    if (!dir) continue;
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir.get())) {
      std::string n = d->d_name;
      if (n == "." || n == "..") continue;
      const std::string path = arg + "/" + n;
      struct stat est {};
      // An entry that is itself a folder is left out (a link is not a folder).
      if (::lstat(path.c_str(), &est) == 0 && S_ISDIR(est.st_mode)) continue;
      const std::string ext = pathExtension(n);
      if (std::find(std::begin(kImageExts), std::end(kImageExts), ext) != std::end(kImageExts)) names.push_back(n);
    }
    // readdir promises no order. Sorting is per folder and by byte, so "B.png" comes before
    // "a.png", while the arguments keep their given order.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out.push_back(arg + "/" + n);
  }
  return out;
}

std::optional<AiPair> selectAIEndpoint(std::string_view modelsJSON, std::string_view keyPrefix,
                                       std::string_view devHostPrefix) {
  // The false turns parse exceptions off; bad input comes back as a discarded value instead.
  auto tree = nlohmann::json::parse(modelsJSON, nullptr, false);
  if (tree.is_discarded()) return std::nullopt;
  std::vector<AiPair> candidates;
  // A missing key and a value that is not a string both read as empty, so odd entries are passed
  // over without throwing.
  auto str = [](const nlohmann::json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& j) {
    if (j.is_object()) {
      std::string base = str(j, "baseUrl");
      if (base.empty()) base = str(j, "baseURL");
      std::string key = str(j, "apiKey");
      if (!key.empty() && base.find("/api/v1/ai") != std::string::npos) candidates.push_back({base, key});
      // The walk goes on below an object that already matched. nlohmann::json keeps object keys
      // sorted, so "first" among candidates means key order, not the order in the file.
      for (const auto& [k, v] : j.items()) walk(v);
    } else if (j.is_array()) {
      for (const auto& v : j) walk(v);
    }
  };
  walk(tree);
  if (candidates.empty()) return std::nullopt;
  const std::string devMark = "//" + std::string(devHostPrefix);
  auto preferred = [&](const AiPair& p) {
    // The empty check matters: with no prefix devMark would be just "//", which occurs in any base
    // with a scheme, and none of those would be preferred. An empty keyPrefix matches every key.
    return p.key.rfind(keyPrefix, 0) == 0 && (devHostPrefix.empty() || p.base.find(devMark) == std::string::npos);
  };
  for (const auto& c : candidates) {
    if (preferred(c)) return c;
  }
  return candidates.front();
}

std::string aiOrigin(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string suffix = "/api/v1/ai";
  if (base.size() >= suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
    base.resize(base.size() - suffix.size());
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// assessEntry copies the reply's fields without checking them, so the keys named in this prompt
// become the keys of the entry.
std::string assessImagePrompt(const std::string& business) {
  return "Assess this image scraped from the website of " + business + ", for a website redesign. " +
         "Reply ONLY compact JSON, no prose: "
         R"({"type":"team|building_exterior|storefront|interior|product|work_detail|logo|icon|stock|other",)"
         R"("quality":"good|ok|poor","hero_worthy":true|false,"identity_specific":true|false,)"
         R"("reuse":"reuse|maybe|skip","note":"<=8 words"}. )"
         "identity_specific=true ONLY if it shows THIS specific real place/people/storefront a returning customer "
         "would recognise (so it must NOT be faked); false if a generic scene.";
}

nlohmann::json assessEntry(const std::string& reply, const std::string& file) {
  std::string cleaned = reply;
  // The longer fence goes first; removing "```" first would leave the word "json" in front of the
  // object and parsing would fail.
  for (const std::string fence : {"```json", "```"}) {
    for (auto at = cleaned.find(fence); at != std::string::npos; at = cleaned.find(fence, at)) {
      cleaned.erase(at, fence.size());
    }
  }
  cleaned = std::string(base::trimSpace(cleaned));
  nlohmann::json entry;
  auto parsed = base::tryParseJSON(cleaned);
  if (parsed && parsed->is_object()) {
    entry = std::move(*parsed);
  } else {
    entry = nlohmann::json::object();
    entry["parse_error"] = cleaned.substr(0, std::min<std::size_t>(cleaned.size(), 120));
  }
  // Set last, so it replaces any "file" the model put in its reply.
  entry["file"] = file;
  return entry;
}

}  // namespace vandu::docs
