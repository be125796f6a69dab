#include "api/brand.hpp"

namespace vandu::api {

BrandAssetsResponse GetBrandAssets(Client& c) {
  return base::decodeJSON<BrandAssetsResponse>(c.Get("/api/v1/brand_assets"));
}

}  // namespace vandu::api
