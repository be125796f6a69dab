#include "api/brand.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in brand.hpp.
VANDU_JSON_CODEC(BrandLogo)
VANDU_JSON_CODEC(BrandColor)
VANDU_JSON_CODEC(BrandColors)
VANDU_JSON_CODEC(BrandFont)
VANDU_JSON_CODEC(BrandAnimations)
VANDU_JSON_CODEC(BrandAssetsResponse)

BrandAssetsResponse GetBrandAssets(Client& c) {
  return base::decodeJSON<BrandAssetsResponse>(c.Get("/api/v1/brand_assets"));
}

}  // namespace vandu::api
