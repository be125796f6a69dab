/*
 * Sends the admin billing calls, some for one user and some across the whole service. Reads are
 * GETs, and those that cover a time window get it through fixed; changes are POSTs with a small
 * JSON body built on the spot. Every answer passes through parseAnswer with a label of its own and
 * comes back as a typed record, with no state kept here.
 */
#include "api/billing.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "api/paths.hpp"
#include "base/json.hpp"

namespace vandu::api {

// Codecs of the records declared in billing.hpp.
VANDU_JSON_CODEC(BillingSummary)
VANDU_JSON_CODEC(BillingLedgerEntry)
VANDU_JSON_CODEC(BillingCreditResponse)
VANDU_JSON_CODEC(BillingSetBalanceResponse)
VANDU_JSON_CODEC(ExtendTrialResponse)
VANDU_JSON_CODEC(BillingCostModel)
VANDU_JSON_CODEC(BillingCostsResponse)
VANDU_JSON_CODEC(Payment)
VANDU_JSON_CODEC(PaymentsResponse)
VANDU_JSON_CODEC(Purchase)
VANDU_JSON_CODEC(PurchasesResponse)
VANDU_JSON_CODEC(RevenueDay)
VANDU_JSON_CODEC(RevenueHistorySummary)
VANDU_JSON_CODEC(RevenueHistoryResponse)
VANDU_JSON_CODEC(SubscriptionEvent)
VANDU_JSON_CODEC(SubscriptionEventsResponse)

namespace {

// `path` with the fixed query "<key>=<n>".
std::string fixed(std::string path, const char* key, int n) {
  // No range check is made on n; it goes into the query as the caller passed it. For example, the
  // payments path with key "hours" and n 24 ends in "?hours=24".
  return withQuery(std::move(path), Query().add(key, n).ordered());
}

}  // namespace

BillingSummary GetBillingSummary(Client& c, std::string_view userID) {
  return parseAnswer<BillingSummary>(c.Get(apiPath("/api/v1/admin/billing/{}", userID)),
                                     "parse billing summary");
}

std::vector<BillingLedgerEntry> GetBillingLedger(Client& c, std::string_view userID, int days) {
  // The ledger answer is decoded as a bare JSON array, without an enclosing record such as the one
  // GetPayments uses.
  return parseAnswer<std::vector<BillingLedgerEntry>>(
      c.Get(fixed(apiPath("/api/v1/admin/billing/{}/ledger", userID), "days", days)),
      "parse billing ledger");
}

BillingCreditResponse CreditBilling(Client& c, std::string_view userID, std::int64_t amountCents,
                                    std::string_view reason) {
  // Whole cents in a 64-bit integer keep the amount exact in JSON: 12.50 is passed as 1250.
  const nlohmann::json body{{"amount_cents", amountCents}, {"reason", std::string(reason)}};
  return parseAnswer<BillingCreditResponse>(
      c.Post(apiPath("/api/v1/admin/billing/{}/credit", userID), body), "parse billing credit");
}

BillingSetBalanceResponse SetBillingBalance(Client& c, std::string_view userID,
                                            std::int64_t targetCents, std::string_view reason) {
  // The target itself is sent; the current balance is not read first and no difference is worked
  // out here. A target of 2000 goes out as 2000, whatever the account holds.
  const nlohmann::json body{{"reason", std::string(reason)}, {"target_cents", targetCents}};
  return parseAnswer<BillingSetBalanceResponse>(
      c.Post(apiPath("/api/v1/admin/billing/{}/set_balance", userID), body), "parse set balance");
}

ExtendTrialResponse ExtendTrial(Client& c, std::string_view userID, int days) {
  // The double braces matter: a list of pairs that each start with a string becomes a JSON object,
  // so 7 days gives {"days":7}, whereas single braces would give the array ["days",7].
  const nlohmann::json body{{"days", days}};
  return parseAnswer<ExtendTrialResponse>(
      c.Post(apiPath("/api/v1/admin/billing/{}/extend_trial", userID), body), "parse extend trial");
}

BillingCostsResponse GetBillingCosts(Client& c, std::string_view userID, int days) {
  return parseAnswer<BillingCostsResponse>(
      c.Get(fixed(apiPath("/api/v1/admin/billing/{}/costs", userID), "days", days)),
      "parse billing costs");
}

// The window is in hours here but in days for the ledger, costs and revenue history, so one week
// is 168 here and 7 there.
PaymentsResponse GetPayments(Client& c, int hours) {
  return parseAnswer<PaymentsResponse>(c.Get(fixed("/api/v1/admin/payments", "hours", hours)),
                                       "parse payments");
}

PurchasesResponse GetPurchases(Client& c, int hours) {
  return parseAnswer<PurchasesResponse>(c.Get(fixed("/api/v1/admin/purchases", "hours", hours)),
                                        "parse purchases");
}

RevenueHistoryResponse GetRevenueHistory(Client& c, int days) {
  return parseAnswer<RevenueHistoryResponse>(
      c.Get(fixed("/api/v1/admin/revenue_history", "days", days)), "parse revenue history");
}

// Counts in hours like GetPayments, not in days like GetRevenueHistory: thirty days are 720 here.
SubscriptionEventsResponse GetSubscriptionEvents(Client& c, int hours) {
  return parseAnswer<SubscriptionEventsResponse>(
      c.Get(fixed("/api/v1/admin/subscription_events", "hours", hours)),
      "parse subscription events");
}

}  // namespace vandu::api
