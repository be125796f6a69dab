// `vandu ai image` and `vandu ai assess-image`: image generation (saved as a small web-ready JPEG
// or the raw PNG) and vision verdicts on scraped images, over the service's AI endpoints. Both
// prefer the endpoint OpenClaw itself is configured with (its models.json) and fall back to the
// tool's own client.
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/ai_gen.hpp"
#include "api/client.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"
#include "commands/commands.hpp"
#include "commands/context.hpp"
#include "docs/images.hpp"
#include "output/json.hpp"
#include "output/print.hpp"
#include "output/spinner.hpp"

namespace vandu::commands {

namespace {

// The values behind the flags of the image command. Defining the flags writes their defaults into
// these members, so the size given to stringVar replaces the one here, and both should be changed
// together.
struct aiImageOptions {
  std::string out;
  std::string size = "1536x1024";
  std::string model;
  bool premium = false;
  std::string ref;
};

// Declared ahead because the run handlers below call them, while the bodies stand in the second
// unnamed namespace further down, which is the same namespace within this source file.
void runAiImage(RunContext& ctx, const cli::Args& args, const aiImageOptions& o);
void runAiAssessImage(RunContext& ctx, const cli::Args& args, const std::string& business);

}  // namespace

cli::CommandPtr newAiImageCmd() {
  // Shared with the run handler, which keeps the options alive after this function returns. The
  // flags hold only bare pointers into them, so the handler must keep its copy of the pointer.
  auto o = std::make_shared<aiImageOptions>();
  auto cmd = cli::Command::make({
      .use = "image <prompt...>",
      .short_ = "Generate an on-brand image via the instance AI and save it web-optimized",
      .long_ = "Generate an image from a prompt by posting to /api/v1/ai/images/generations.\n\n"
               "A .jpg output is re-encoded: the model returns a PNG of about 1.5 MB, while a hero image must\n"
               "stay small for a good largest-contentful-paint score. A .png output keeps the raw PNG.\n\n"
               "Models, from cheapest to most control:\n"
               "  (default)    the on-brand house image model\n"
               "  --premium    a higher-quality image model (costs more)\n"
               "  --model ID   an exact OpenRouter image model id, forwarded verbatim (wins over --premium)\n\n"
               "--ref edits a local or http(s) image instead of generating from scratch.",
      .example = "  vandu ai image \"sunlit bakery counter with fresh bread\" --out public/hero.jpg\n"
                 "  vandu ai image \"modern dental clinic reception\" --premium --out public/hero.jpg\n"
                 "  vandu ai image \"same scene at dusk\" --ref public/hero.jpg --out public/hero-dusk.jpg",
      .args = cli::MinimumNArgs(1),
      .run = [o](cli::Command&, const cli::Args& args) {
        // The context is made when the command runs, not when the command tree is built.
        RunContext ctx = runContext();
        runAiImage(ctx, args, *o);
      },
  });
  auto& f = cmd->flags();
  f.stringVar(&o->out, "out", "", "", "output file — .jpg (recommended, optimized) or .png");
  f.stringVar(&o->size, "size", "", "1536x1024", "image size WxH");
  f.stringVar(&o->model, "model", "", "", "pin an exact OpenRouter image model (forwarded verbatim; wins over --premium)");
  f.boolVar(&o->premium, "premium", "", false, "use the premium image model (higher quality, costs more)");
  f.stringVar(&o->ref, "ref", "", "", "reference image to edit (local path or http(s)/data URL) — image-to-image");
  return cmd;
}

cli::CommandPtr newAiAssessImageCmd() {
  // Held by the run handler for the same reason as the image options: the flag writes through a
  // bare pointer into this string.
  auto business = std::make_shared<std::string>();
  auto cmd = cli::Command::make({
      .use = "assess-image <file-or-dir...>",
      .short_ = "Vision-classify scraped images for a redesign (reuse / generate / omit)",
      .long_ = "Show each image to the vision model and print a JSON array with one verdict per image:\n"
               "file, type, quality, hero_worthy, identity_specific, reuse and note (or error / parse_error).\n\n"
               "Use it to decide a redesign's imagery: reuse real photos of the team, the premises and the\n"
               "work, generate the rest, and omit rather than fake anything that identifies the business.\n"
               "A directory argument contributes its image files (not its sub-directories).",
      .example = "  vandu ai assess-image ./scraped-images --business \"family bakery in Leeds\"",
      .args = cli::MinimumNArgs(1),
      .run = [business](cli::Command&, const cli::Args& args) {
        RunContext ctx = runContext();
        runAiAssessImage(ctx, args, *business);
      },
  });
  cmd->flags().stringVar(business.get(), "business", "", "", "what the business does (improves classification)");
  return cmd;
}

// Only groups the two subcommands; it has no run handler or flags of its own.
cli::CommandPtr newAiCmd() {
  auto cmd = cli::Command::make({
      .use = "ai",
      .short_ = "AI media helpers (generate images, assess images)",
  });
  cmd->addCommand(newAiImageCmd());
  cmd->addCommand(newAiAssessImageCmd());
  return cmd;
}

namespace {

// The client for AI calls: OpenClaw's own endpoint from models.json when there is one (a fresh
// client with the default time-out), else the run's client; null when neither exists.
std::shared_ptr<api::Client> resolveAIClient(RunContext& ctx) {
  // Each step that finds nothing (no home directory, no file content, no usable endpoint in it)
  // falls through to the run's own client.
  if (!ctx.home.empty()) {
    if (auto bytes = base::tryReadFile(ctx.home + "/.openclaw/agents/main/agent/models.json")) {
      if (auto pair = docs::selectAIEndpoint(*bytes, buildinfo::APIKeyPrefix, buildinfo::DevAPIHostPrefix)) {
        return api::NewClient(docs::aiOrigin(pair->base), pair->key);
      }
    }
  }
  if (!ctx.client) return nullptr;
  // The deleter does nothing because the client belongs to the run, not to this pointer. The
  // result must therefore not be used after the run's client is gone.
  return std::shared_ptr<api::Client>(ctx.client, [](api::Client*) {});
}

// The image field of the request: empty, an address passed on, or a local file as a data URL.
std::string resolveRefImage(const std::string& ref) {
  if (ref.empty()) return "";
  if (ref.rfind("http://", 0) == 0 || ref.rfind("https://", 0) == 0 || ref.rfind("data:", 0) == 0) return ref;
  std::string bytes;
  try {
    bytes = base::readFile(ref);
  } catch (const std::exception& e) {
    // The cause is captured inside the handler, the only place where std::current_exception still
    // refers to the read error.
    throw Error(fmt::format("read --ref {}: {}", base::quote(ref), e.what()), std::current_exception());
  }
  return fmt::format("data:{};base64,{}", docs::mimeForImage(ref), base::base64StdEncode(bytes));
}

// Lets the prompt be typed without quotes: the arguments sunlit, bakery and counter become "sunlit
// bakery counter".
std::string joinWords(const cli::Args& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

// Everything that can fail locally (output path, reference image, endpoint) is settled before the
// request is sent; the image file is written only after the reply has arrived.
void runAiImage(RunContext& ctx, const cli::Args& args, const aiImageOptions& o) {
  const std::string prompt = joinWords(args);
  if (o.out.empty()) throw Error("output path required (--out hero.jpg)");
  // The output type is checked before the paid request, so a wrong extension costs nothing.
  docs::checkImageOutPath(o.out);
  std::string model = o.model;
  // An exact model wins over the premium switch. With neither given, the model stays empty and is
  // passed on that way.
  if (model.empty() && o.premium) model = "vandu-ai-image-premium";
  // Read before the request, so a missing reference file ends the command without a generation
  // being asked for.
  const std::string image = resolveRefImage(o.ref);
  auto client = resolveAIClient(ctx);
  if (!client) throw Error("no AI endpoint configured (need ~/.openclaw/.../models.json or a CLI login)");
  // Allows six minutes for the generation. When the run's client is used, this changes that client
  // itself, since the pointer refers to the same object.
  client->Timeout = std::chrono::seconds(360);
  const std::string png = output::SpinWhile(ctx.io, 
      "Generating image", [&] { return api::PostImageGeneration(*client, model, prompt, o.size, image); });
  auto [written, format] = docs::writeOptimizedImage(o.out, png);
  // Both sizes are divided as integers and so rounded down: 150000 bytes show as 146KB, and a file
  // under 1024 bytes as 0KB.
  output::Success(ctx.io, fmt::format("Wrote {} ({}KB {}, from {}KB PNG)", o.out, written / 1024, format, png.size() / 1024));
}

// Gives the last path component, the name under which an image appears in the verdicts. Trailing
// slashes are dropped first, so "shots/team/" gives "team"; a path made only of slashes gives "/",
// and an empty one gives ".".
std::string baseNameOf(const std::string& path) {
  std::string s = path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return ".";
  if (s == "/") return "/";
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// A failure to read or assess one image becomes an entry with its error text, and the loop goes
// on, so one bad file does not lose the verdicts on the others. A missing endpoint, in contrast,
// ends the command before any image is read.
void runAiAssessImage(RunContext& ctx, const cli::Args& args, const std::string& business) {
  auto client = resolveAIClient(ctx);
  if (!client) throw Error("no AI endpoint configured");
  const std::string prompt = docs::assessImagePrompt(business.empty() ? "this business" : business);
  // Created explicitly as an array: with no entries it prints as [] where a default-made value
  // would print null.
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& path : docs::expandImageArgs(args)) {
    const std::string file = baseNameOf(path);
    std::string bytes;
    try {
      bytes = base::readFile(path);
    } catch (const std::exception& e) {
      // Because entries is an array, the two name and value pairs form one object that is appended
      // as a single element.
      entries.push_back({{"error", e.what()}, {"file", file}});
      continue;
    }
    std::string reply;
    try {
      // The image travels inside the request as base64 text, with its media type worked out from
      // the path rather than from the bytes read.
      reply = api::PostVisionAssess(*client, prompt, base::base64StdEncode(bytes), docs::mimeForImage(path));
    } catch (const std::exception& e) {
      entries.push_back({{"error", e.what()}, {"file", file}});
      continue;
    }
    entries.push_back(docs::assessEntry(reply, file));
  }
  // Printed once after the loop, so the output is a single JSON document, with entries in the
  // order in which the arguments were expanded.
  output::PrintJSONText(ctx.io, base::toJSONText(entries, base::JsonStyle{.indent = true}) + "\n");
}

}  // namespace

}  // namespace vandu::commands
