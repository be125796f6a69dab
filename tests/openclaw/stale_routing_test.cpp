// The scan for workspace routing rules that name models the instance cannot dispatch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openclaw/stale_routing.hpp"
#include "support/temp_home.hpp"

namespace vandu::openclaw {
namespace {

using Ids = std::vector<std::string>;

TEST(StaleRouting, LinesAndTheirStaleIds) {
  struct Case {
    const char* line;
    Ids ids;       // extractStaleModels
    bool flagged;  // ids and a signal word
  };
  const Case cases[] = {
      {"Use openai/gpt-4o for sub-agents", {"openai/gpt-4o"}, true},
      {"openai/gpt-4o is a nice model", {"openai/gpt-4o"}, false},  // no signal word
      {"route images to openai/gpt-image-1", {}, false},            // canonical provider id
      {"route images to OpenAI/GPT-Image-1", {}, false},
      {"default model: vandu/vandu-ai-turbo", {"vandu/vandu-ai-turbo"}, true},
      {"default model: vandu/vandu-ai-sub", {}, false},
      {"default model: VANDU/VANDU-AI", {}, false},  // canonical in any case
      {"Route to Anthropic/Claude-X, then anthropic/claude-x, fallback openai/o3",
       {"Anthropic/Claude-X", "openai/o3"}, true},  // first spelling, once
      {"use vandu/vandu-ai.", {"vandu/vandu-ai."}, true},  // the full stop belongs to the id
      {"spawn vandu/vandu-ai-old and google/gemini-2", {"google/gemini-2", "vandu/vandu-ai-old"}, true},
      {"xanthropic/claude is not at a word boundary; use it", {}, false},
      {"Usedeepseek/r1 USE:", {}, false},            // no word boundary before the id
      {"USE deepseek/r1", {"deepseek/r1"}, true},   // signal words in any case
      {"for code: x-ai/grok-4", {"x-ai/grok-4"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractStaleModels(c.line), c.ids) << c.line;
    EXPECT_EQ(!c.ids.empty() && lineLooksLikeRoutingInstruction(c.line), c.flagged) << c.line;
  }
}

TEST(StaleRouting, ScansTheInstructionFilesAndMemoryInOrder) {
  bench::TempDir ws;
  auto write = [&](const std::string& rel, const std::string& text) { bench::writeFile(ws.path(rel), text); };
  std::string agents;
  for (int i = 1; i < 10; ++i) agents += "line " + std::to_string(i) + "\n";
  agents += "  Use openai/gpt-4o for sub-agents  \r\n";  // line 10, trimmed, CR dropped
  write("AGENTS.md", agents);
  write("SOUL.md", "primary: vandu/vandu-ai-v1\n" + std::string(300, 'x') + " use openai/a\n" +
                       "use openai/b " + std::string(220 - 13, 'y') + "\n");
  write("memory/a.md", "one\ntwo\ndispatch to mistral/large\n");
  write("memory/B.MD", "use groq/llama\n");
  write("memory/notes.txt", "use groq/llama\n");           // not .md
  write("memory/sub/deep.md", "use groq/llama\n");         // sub-folders are not scanned
  write("notes.md", "use groq/llama\n");                   // not an instruction file

  auto found = scanStaleRoutingRules(ws.path());
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0].File, "AGENTS.md");
  EXPECT_EQ(found[0].Line, 10);
  EXPECT_EQ(found[0].Excerpt, "Use openai/gpt-4o for sub-agents");
  EXPECT_EQ(found[0].ModelsReferenced, Ids{"openai/gpt-4o"});
  EXPECT_EQ(found[1].File, "SOUL.md");
  EXPECT_EQ(found[1].ModelsReferenced, Ids{"vandu/vandu-ai-v1"});
  EXPECT_EQ(found[2].Line, 2);
  EXPECT_EQ(found[2].Excerpt, std::string(220, 'x') + "…") << "a long line is cut at 220 bytes";
  EXPECT_EQ(found[3].Excerpt.size(), 220u) << "exactly 220 bytes stay whole";
  EXPECT_EQ(found[3].Excerpt.substr(0, 12), "use openai/b");
  // Byte order: upper-case names before memory/…, and B.MD before a.md.
  EXPECT_EQ(found[4].File, "memory/B.MD");
  EXPECT_EQ(found[5].File, "memory/a.md");
  EXPECT_EQ(found[5].Line, 3);

  EXPECT_TRUE(scanStaleRoutingRules("").empty());
  EXPECT_TRUE(scanFileForStaleRouting(ws.path("MISSING.md"), ws.path()).empty());
}

// Every instruction file of the workspace is read: one rule in each of the eight gives eight
// findings, reported in byte order of the names.
TEST(StaleRouting, ReadsEachOfTheEightInstructionFiles) {
  bench::TempDir ws;
  const std::vector<std::string> files = {"SOUL.md",     "AGENTS.md", "USER.md",    "MEMORY.md",
                                          "BUILDING.md", "RULES.md",  "IDENTITY.md", "STANDARDS.md"};
  for (const std::string& name : files) bench::writeFile(ws.path(name), "x\nuse openai/gpt-4o for sub-agents\n");
  std::vector<std::string> seen;
  for (const auto& f : scanStaleRoutingRules(ws.path())) {
    EXPECT_EQ(f.Line, 2) << f.File;
    seen.push_back(f.File);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"AGENTS.md", "BUILDING.md", "IDENTITY.md", "MEMORY.md", "RULES.md",
                                            "SOUL.md", "STANDARDS.md", "USER.md"}));
}

TEST(StaleRouting, AnOverlongLineEndsTheFile) {
  bench::TempDir ws;
  bench::writeFile(ws.path("AGENTS.md"), "use openai/one\n" + std::string(1 << 20, 'z') + "\nuse openai/two\n");
  auto found = scanStaleRoutingRules(ws.path());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ModelsReferenced, Ids{"openai/one"});

  // Just under the limit the reading goes on.
  bench::writeFile(ws.path("AGENTS.md"), std::string((1 << 20) - 1, 'z') + "\nuse openai/two");
  found = scanStaleRoutingRules(ws.path());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Line, 2);
}

}  // namespace
}  // namespace vandu::openclaw
