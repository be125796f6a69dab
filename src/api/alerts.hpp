// The alerts list and the dismissal of one alert. Both answers are handed back as they come; the
// alerts command decodes them itself.
#pragma once

#include <string>
#include <string_view>

#include "api/client.hpp"

namespace vandu::api {

// GET /api/v1/alerts with a form query of instance_id and status, each only when set.
std::string ListAlerts(Client& c, std::string_view status, std::string_view instanceID);
// POST /api/v1/alerts/{id}/dismiss without a body.
std::string DismissAlert(Client& c, std::string_view id);

}  // namespace vandu::api
