// The npm self-heal of the OpenClaw tree. OpenClaw's bundles under dist/ import npm packages by
// name; a tree (a fork's tarball, say) can lack some of them in its own node_modules/. The heal
// finds them by scanning the bundles, installs each one into a throw-away staging prefix and
// copies what arrived into the live tree only where nothing is present yet, so a failed or slow
// install never touches the live tree. Only packages that the pinned lockfile lists at top level
// are installed, at the locked version and with install scripts off: names scraped from bundle
// text are never fetched from the registry as they stand.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "openclaw/gateway_unit.hpp"

namespace vandu::openclaw {

struct HealOptions {
  base::Clock clock = base::Clock::real();
  std::chrono::milliseconds budget = std::chrono::minutes(6);   // all installs of one heal
  std::chrono::milliseconds cap = std::chrono::seconds(90);     // one install
  // name → version of the lockfile's top-level packages; empty: the embedded pinned lockfile's.
  std::map<std::string, std::string> allowed{};
};

// The top-level packages ("node_modules/<name>", scoped names included, nested ones not) of an
// npm lockfile with their versions. Throws "parse embedded lockfile: …".
std::map<std::string, std::string> lockfileTopLevelPackages(std::string_view lockfile);

// The sorted names that dist/*.js of `root` import but root/node_modules lacks. Errors:
// "dist dir not found at <path>: …", "node_modules dir not found at <path>: …", "read <dir>: …".
std::vector<std::string> FindMissingDistImports(const std::string& root);

// Installs the missing packages (see heal_modules.cpp); returns those now present, in the order of
// the missing list. Errors: "scan: …", "create staging dir: …", "write staging package.json: …",
// "reconcile staging→live: …".
std::vector<std::string> HealMissingNpmModules(const std::string& root, const LogFunc& log, const HealOptions& opts = {});

// Copies every package of the staged node_modules that the live one lacks; the sorted list of
// copied names. Errors: "read staging modules: …" or the failure to create `liveModules`.
std::vector<std::string> reconcileStagedModules(const std::string& stageModules, const std::string& liveModules,
                                                const LogFunc& log);

// Copies one package folder into `dstModules` when nothing is there yet (files keep their modes;
// the package appears whole through a rename). True when copied. Errors: "copy tree: …",
// "install into node_modules: …", or the failure to query the destination.
bool copyPackageIfAbsent(const std::string& srcModules, const std::string& dstModules, const std::string& pkg);

// Reinstalls the nested `openai` package of the AI-provider package when its canary file is
// missing; the repaired entry ("<scope>/pi-ai/node_modules/openai") or nothing.
std::vector<std::string> HealKnownBrokenSubpackages(const std::string& root, const LogFunc& log,
                                                    const HealOptions& opts = {});

// Package names.
std::string stripPkgPath(std::string_view spec);
std::string packageDir(const std::string& modulesDir, const std::string& pkg);
std::string selfPackageName(const std::string& root);
bool looksLikeModelName(std::string_view name);

// The specifiers that the import pattern captures in `text`, in order.
std::vector<std::string> importSpecifiers(std::string_view text);

}  // namespace vandu::openclaw
