// The service's brand assets (logos, colours, fonts, animation states), open to any caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

struct BrandLogo {
  std::string Label{};
  // The one key of this record marked omitEmpty: a logo without a size is written with no size
  // key.
  std::string Size{};
  std::string File{};
  std::string Format{};
  std::string Variant{};
  std::string URL{};
};
// Each VANDU_JSON_RECORD in this header has its VANDU_JSON_CODEC line in brand.cpp; a record added
// here needs both.
VANDU_JSON_RECORD(BrandLogo, field(&BrandLogo::Label, "label"),
                  field(&BrandLogo::Size, "size", omitEmpty), field(&BrandLogo::File, "file"),
                  field(&BrandLogo::Format, "format"), field(&BrandLogo::Variant, "variant"),
                  field(&BrandLogo::URL, "url"))

struct BrandColor {
  std::string Name{};
  std::string Hex{};
  std::string Role{};
};
VANDU_JSON_RECORD(BrandColor, field(&BrandColor::Name, "name"), field(&BrandColor::Hex, "hex"),
                  field(&BrandColor::Role, "role"))

struct BrandColors {
  // The three groups are optional independently, so one may have no value while another is filled;
  // test each before looping.
  std::optional<std::vector<BrandColor>> Primary{};
  std::optional<std::vector<BrandColor>> Accents{};
  std::optional<std::vector<BrandColor>> Neutrals{};
};
VANDU_JSON_RECORD(BrandColors, field(&BrandColors::Primary, "primary"),
                  field(&BrandColors::Accents, "accents"),
                  field(&BrandColors::Neutrals, "neutrals"))

struct BrandFont {
  std::string Name{};
  std::string CSSClass{};
  std::string Role{};
  std::optional<std::vector<std::string>> Weights{};
  std::string CSS{};
};
VANDU_JSON_RECORD(BrandFont, field(&BrandFont::Name, "name"),
                  field(&BrandFont::CSSClass, "css_class"), field(&BrandFont::Role, "role"),
                  field(&BrandFont::Weights, "weights"), field(&BrandFont::CSS, "css"))

struct BrandAnimations {
  std::optional<std::vector<std::string>> States{};
  // std::map keeps its keys sorted and unique, so a loop follows key order, not the order of the
  // answer.
  std::optional<std::map<std::string, std::string>> Aliases{};
  // Decoded from its own key, not counted from States. Bound a loop by the size of States, after
  // checking that it has a value.
  std::int64_t Total = 0;
};
VANDU_JSON_RECORD(BrandAnimations, field(&BrandAnimations::States, "states"),
                  field(&BrandAnimations::Aliases, "aliases"),
                  field(&BrandAnimations::Total, "total"))

struct BrandAssetsResponse {
  std::string BrandPageURL{};
  std::string DownloadAllURL{};
  std::optional<std::vector<BrandLogo>> Logos{};
  // Held by value, unlike the lists around it: it can be accessed without a test, and missing data
  // shows in the optionals inside. This also requires BrandColors to be a complete type, so it
  // must stay declared above this struct.
  BrandColors Colors{};
  std::optional<std::vector<BrandFont>> Fonts{};
  BrandAnimations Animations{};
};
VANDU_JSON_RECORD(BrandAssetsResponse, field(&BrandAssetsResponse::BrandPageURL, "brand_page_url"),
                  field(&BrandAssetsResponse::DownloadAllURL, "download_all_url"),
                  field(&BrandAssetsResponse::Logos, "logos"),
                  field(&BrandAssetsResponse::Colors, "colors"),
                  field(&BrandAssetsResponse::Fonts, "fonts"),
                  field(&BrandAssetsResponse::Animations, "animations"))

// GET /api/v1/brand_assets; a decoding failure is returned as it is.
BrandAssetsResponse GetBrandAssets(Client& c);

}  // namespace vandu::api
