// Staff views of billing accounts and money movements: the billing summary, ledger, credits,
// balance and trial changes, AI costs of one account, payments, purchases, revenue history and
// subscription events, under /api/v1/admin/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "base/json_record.hpp"

namespace vandu::api {

// The budget comes in two units from two separate keys: whole cents and euro as a double. Nothing
// in the record keeps them in step, so code that changes one must set the other too. Do sums and
// comparisons on the cents: 0.10 has no exact double, while 10 cents is exact.
struct BillingSummary {
  std::string UserID{};
  std::string Username{};
  std::int64_t AIBudgetCents = 0;
  double AIBudgetEUR = 0;
  bool Grandfathered = false;
  bool ActiveSubscription = false;
  std::optional<std::string> WelcomeBonusCreditedAt{};  // none: the bonus was never credited
};
// The quoted strings are the JSON keys, so a member may be renamed freely, but a changed string no
// longer matches the service's answer. A new member needs its own entry here, else it keeps its
// default value after decoding.
VANDU_JSON_RECORD(BillingSummary, field(&BillingSummary::UserID, "user_id"),
                  field(&BillingSummary::Username, "username"),
                  field(&BillingSummary::AIBudgetCents, "ai_budget_cents"),
                  field(&BillingSummary::AIBudgetEUR, "ai_budget_eur"),
                  field(&BillingSummary::Grandfathered, "grandfathered"),
                  field(&BillingSummary::ActiveSubscription, "active_subscription"),
                  field(&BillingSummary::WelcomeBonusCreditedAt, "welcome_bonus_credited_at"))

struct BillingLedgerEntry {
  std::string ID{};
  double AmountCents = 0;  // may carry a fraction
  // Whole cents, although the amount above may have a fraction. Summing amounts therefore need not
  // reproduce the difference between two balances: two entries of 0.4 sum to 0.8, a step an
  // integer balance cannot show.
  std::int64_t BalanceAfterCents = 0;
  std::string EntryType{};
  std::string Description{};
  std::string CreatedAt{};
};
VANDU_JSON_RECORD(BillingLedgerEntry, field(&BillingLedgerEntry::ID, "id"),
                  field(&BillingLedgerEntry::AmountCents, "amount_cents"),
                  field(&BillingLedgerEntry::BalanceAfterCents, "balance_after_cents"),
                  field(&BillingLedgerEntry::EntryType, "entry_type"),
                  field(&BillingLedgerEntry::Description, "description"),
                  field(&BillingLedgerEntry::CreatedAt, "created_at"))

struct BillingCreditResponse {
  std::int64_t Credited = 0;
  std::int64_t NewBalanceCents = 0;
  double NewBalanceEUR = 0;
};
VANDU_JSON_RECORD(BillingCreditResponse, field(&BillingCreditResponse::Credited, "credited"),
                  field(&BillingCreditResponse::NewBalanceCents, "new_balance_cents"),
                  field(&BillingCreditResponse::NewBalanceEUR, "new_balance_eur"))

struct BillingSetBalanceResponse {
  // Both balances are reported, since the caller sends just the target: the change applied is new
  // minus old, so 500 to 1200 is +700 and 1200 to 500 is -700.
  std::int64_t OldBalanceCents = 0;
  std::int64_t NewBalanceCents = 0;
  double NewBalanceEUR = 0;
};
VANDU_JSON_RECORD(BillingSetBalanceResponse,
                  field(&BillingSetBalanceResponse::OldBalanceCents, "old_balance_cents"),
                  field(&BillingSetBalanceResponse::NewBalanceCents, "new_balance_cents"),
                  field(&BillingSetBalanceResponse::NewBalanceEUR, "new_balance_eur"))

struct ExtendTrialResponse {
  std::string Username{};
  // Optional because the answer may carry no earlier date; test it before use. The new date is a
  // plain string and needs no such test.
  std::optional<std::string> OldFreeAccessUntil{};
  std::string NewFreeAccessUntil{};
  std::int64_t DaysAdded = 0;
};
VANDU_JSON_RECORD(ExtendTrialResponse, field(&ExtendTrialResponse::Username, "username"),
                  field(&ExtendTrialResponse::OldFreeAccessUntil, "old_free_access_until"),
                  field(&ExtendTrialResponse::NewFreeAccessUntil, "new_free_access_until"),
                  field(&ExtendTrialResponse::DaysAdded, "days_added"))

struct BillingCostModel {
  std::string Model{};
  // US dollars, while the budgets and balances in this header are in euro; the two cannot be added
  // or compared without an exchange rate, which no record here carries.
  double CostUSD = 0;
  std::int64_t Requests = 0;
};
VANDU_JSON_RECORD(BillingCostModel, field(&BillingCostModel::Model, "model"),
                  field(&BillingCostModel::CostUSD, "cost_usd"),
                  field(&BillingCostModel::Requests, "requests"))

struct BillingCostsResponse {
  // The totals are decoded from their own keys, not added up from ByModel, so they are usable even
  // when the breakdown has no value.
  double TotalCostUSD = 0;
  std::int64_t TotalRequests = 0;
  std::int64_t PeriodDays = 0;
  // No value and an empty vector are different states here. Check has_value() before looping,
  // since dereferencing an optional without a value is undefined behaviour. The list members of
  // the other answers in this header follow the same pattern.
  std::optional<std::vector<BillingCostModel>> ByModel{};
};
VANDU_JSON_RECORD(BillingCostsResponse,
                  field(&BillingCostsResponse::TotalCostUSD, "total_cost_usd"),
                  field(&BillingCostsResponse::TotalRequests, "total_requests"),
                  field(&BillingCostsResponse::PeriodDays, "period_days"),
                  field(&BillingCostsResponse::ByModel, "by_model"))

struct Payment {
  std::string ID{};
  std::string CreatedAt{};
  std::string Username{};
  std::int64_t AmountCents = 0;
  double AmountEUR = 0;
  std::string Currency{};
  std::string Kind{};
  std::string StripeChargeID{};  // the charge id at the payment provider
  // An optional, so a payment without a subscription can be told from one whose id is an empty
  // string. Its key is also marked omitEmpty, unlike the other keys of this record.
  std::optional<std::string> SubscriptionID{};
};
VANDU_JSON_RECORD(Payment, field(&Payment::ID, "id"), field(&Payment::CreatedAt, "created_at"),
                  field(&Payment::Username, "username"),
                  field(&Payment::AmountCents, "amount_cents"),
                  field(&Payment::AmountEUR, "amount_eur"), field(&Payment::Currency, "currency"),
                  field(&Payment::Kind, "kind"),
                  field(&Payment::StripeChargeID, "stripe_charge_id"),
                  field(&Payment::SubscriptionID, "subscription_id", omitEmpty))

struct PaymentsResponse {
  std::optional<std::vector<Payment>> Payments{};
  std::string Since{};
  std::int64_t Hours = 0;
};
VANDU_JSON_RECORD(PaymentsResponse, field(&PaymentsResponse::Payments, "payments"),
                  field(&PaymentsResponse::Since, "since"),
                  field(&PaymentsResponse::Hours, "hours"))

struct Purchase {
  std::string ID{};
  std::string OccurredAt{};
  std::string Username{};
  std::int64_t AmountCents = 0;
  double AmountEUR = 0;
  // Bonus and paid amount have separate keys, and the record does no adding. Code that reports
  // money received must read AmountCents and not BalanceAfterCents, which is a balance and not a
  // movement.
  std::int64_t BonusCents = 0;
  double BonusEUR = 0;
  std::int64_t BalanceAfterCents = 0;
  double BalanceAfterEUR = 0;
  // A plain string with omitEmpty: empty stands for no id, and the key is then left out on
  // writing. Test it with empty(), not with has_value() as for Payment::SubscriptionID.
  std::string StripePaymentID{};
};
VANDU_JSON_RECORD(Purchase, field(&Purchase::ID, "id"), field(&Purchase::OccurredAt, "occurred_at"),
                  field(&Purchase::Username, "username"),
                  field(&Purchase::AmountCents, "amount_cents"),
                  field(&Purchase::AmountEUR, "amount_eur"),
                  field(&Purchase::BonusCents, "bonus_cents"),
                  field(&Purchase::BonusEUR, "bonus_eur"),
                  field(&Purchase::BalanceAfterCents, "balance_after_cents"),
                  field(&Purchase::BalanceAfterEUR, "balance_after_eur"),
                  field(&Purchase::StripePaymentID, "stripe_payment_id", omitEmpty))

struct PurchasesResponse {
  std::optional<std::vector<Purchase>> Purchases{};
  std::string Since{};
  std::int64_t Hours = 0;
};
VANDU_JSON_RECORD(PurchasesResponse, field(&PurchasesResponse::Purchases, "purchases"),
                  field(&PurchasesResponse::Since, "since"),
                  field(&PurchasesResponse::Hours, "hours"))

struct RevenueDay {
  std::string Period{};
  std::int64_t SubscriptionRevenueCents = 0;
  double SubscriptionRevenueEUR = 0;
  std::int64_t TopupRevenueCents = 0;
  double TopupRevenueEUR = 0;
  // One refund figure for the whole period, not split between subscriptions and top-ups, so a
  // figure after refunds for either kind cannot be worked out from this record.
  std::int64_t RefundedCents = 0;
  double RefundedEUR = 0;
};
VANDU_JSON_RECORD(RevenueDay, field(&RevenueDay::Period, "period"),
                  field(&RevenueDay::SubscriptionRevenueCents, "subscription_revenue_cents"),
                  field(&RevenueDay::SubscriptionRevenueEUR, "subscription_revenue_eur"),
                  field(&RevenueDay::TopupRevenueCents, "topup_revenue_cents"),
                  field(&RevenueDay::TopupRevenueEUR, "topup_revenue_eur"),
                  field(&RevenueDay::RefundedCents, "refunded_cents"),
                  field(&RevenueDay::RefundedEUR, "refunded_eur"))

struct RevenueHistorySummary {
  // The totals exist in euro only. For a figure exact to the cent, add the cent fields of the
  // periods: 1999 and 501 give 2500, that is 25.00 EUR.
  double TotalSubscriptionRevenueEUR = 0;
  double TotalTopupRevenueEUR = 0;
  double TotalRefundedEUR = 0;
  double TotalRevenueEUR = 0;
};
VANDU_JSON_RECORD(RevenueHistorySummary,
                  field(&RevenueHistorySummary::TotalSubscriptionRevenueEUR,
                        "total_subscription_revenue_eur"),
                  field(&RevenueHistorySummary::TotalTopupRevenueEUR, "total_topup_revenue_eur"),
                  field(&RevenueHistorySummary::TotalRefundedEUR, "total_refunded_eur"),
                  field(&RevenueHistorySummary::TotalRevenueEUR, "total_revenue_eur"))

struct RevenueHistoryResponse {
  std::optional<std::vector<RevenueDay>> ByPeriod{};
  RevenueHistorySummary Summary{};
  // One flag for the whole answer, not one per period: the periods and the summary are to be read
  // the same way.
  bool AmountsAreNet = false;
  double SubscriptionVATRateAssumed = 0;
  std::int64_t Days = 0;
  std::string Since{};
};
VANDU_JSON_RECORD(RevenueHistoryResponse, field(&RevenueHistoryResponse::ByPeriod, "by_period"),
                  field(&RevenueHistoryResponse::Summary, "summary"),
                  field(&RevenueHistoryResponse::AmountsAreNet, "amounts_are_net"),
                  field(&RevenueHistoryResponse::SubscriptionVATRateAssumed,
                        "subscription_vat_rate_assumed"),
                  field(&RevenueHistoryResponse::Days, "days"),
                  field(&RevenueHistoryResponse::Since, "since"))

// One record for every kind of subscription event ("new_subscription", "cancellation",
// "top_up", "auto_top_up", "voucher_redemption" …); each kind fills its own fields.
struct SubscriptionEvent {
  std::string EventID{};
  // Look at this first: it tells which of the fields below mean something. Those the kind does not
  // fill keep their zero, false or empty defaults.
  std::string Type{};
  std::string OccurredAt{};
  std::string Username{};
  // A plain number instead of an optional, so a price of 0 and a missing plan_price_eur both read
  // as 0. The same holds for the numbers and flags that follow; a caller that must tell the two
  // apart has to go by Type.
  double PlanPriceEUR = 0;
  std::int64_t WelcomeBonusCents = 0;
  double WelcomeBonusEUR = 0;
  bool Grandfathered = false;
  std::int64_t AIMarginPercent = 0;
  bool SmokeTest = false;
  std::string InvitedBy{};
  std::string ReferredBy{};
  std::string InviteNote{};
  std::string EndsAt{};
  std::int64_t AmountCents = 0;
  double AmountEUR = 0;
  std::int64_t BonusCents = 0;
  double BonusEUR = 0;
  std::string VoucherCode{};
  // BudgetCents and AIBudgetCents are read from different keys, budget_cents and ai_budget_cents.
  // Their types are the same, so the compiler does not catch one used for the other.
  std::int64_t BudgetCents = 0;
  double BudgetEUR = 0;
  std::int64_t DurationDays = 0;
  std::string VoucherNote{};
  std::int64_t AIBudgetCents = 0;
  double AIBudgetEUR = 0;
  std::string UserState{};
  bool HasPayment = false;
};
// The first four keys are unmarked and so written for every kind; the rest carry omitEmpty and
// drop out while empty. Encoding a cancellation with just EndsAt set besides those four thus gives
// five keys. A new field for one kind needs omitEmpty too, or its default would appear in events
// of the other kinds.
VANDU_JSON_RECORD(SubscriptionEvent, field(&SubscriptionEvent::EventID, "event_id"),
                  field(&SubscriptionEvent::Type, "type"),
                  field(&SubscriptionEvent::OccurredAt, "occurred_at"),
                  field(&SubscriptionEvent::Username, "username"),
                  field(&SubscriptionEvent::PlanPriceEUR, "plan_price_eur", omitEmpty),
                  field(&SubscriptionEvent::WelcomeBonusCents, "welcome_bonus_cents", omitEmpty),
                  field(&SubscriptionEvent::WelcomeBonusEUR, "welcome_bonus_eur", omitEmpty),
                  field(&SubscriptionEvent::Grandfathered, "grandfathered", omitEmpty),
                  field(&SubscriptionEvent::AIMarginPercent, "ai_margin_percent", omitEmpty),
                  field(&SubscriptionEvent::SmokeTest, "smoke_test", omitEmpty),
                  field(&SubscriptionEvent::InvitedBy, "invited_by", omitEmpty),
                  field(&SubscriptionEvent::ReferredBy, "referred_by", omitEmpty),
                  field(&SubscriptionEvent::InviteNote, "invite_note", omitEmpty),
                  field(&SubscriptionEvent::EndsAt, "ends_at", omitEmpty),
                  field(&SubscriptionEvent::AmountCents, "amount_cents", omitEmpty),
                  field(&SubscriptionEvent::AmountEUR, "amount_eur", omitEmpty),
                  field(&SubscriptionEvent::BonusCents, "bonus_cents", omitEmpty),
                  field(&SubscriptionEvent::BonusEUR, "bonus_eur", omitEmpty),
                  field(&SubscriptionEvent::VoucherCode, "voucher_code", omitEmpty),
                  field(&SubscriptionEvent::BudgetCents, "budget_cents", omitEmpty),
                  field(&SubscriptionEvent::BudgetEUR, "budget_eur", omitEmpty),
                  field(&SubscriptionEvent::DurationDays, "duration_days", omitEmpty),
                  field(&SubscriptionEvent::VoucherNote, "voucher_note", omitEmpty),
                  field(&SubscriptionEvent::AIBudgetCents, "ai_budget_cents", omitEmpty),
                  field(&SubscriptionEvent::AIBudgetEUR, "ai_budget_eur", omitEmpty),
                  field(&SubscriptionEvent::UserState, "user_state", omitEmpty),
                  field(&SubscriptionEvent::HasPayment, "has_payment", omitEmpty))

struct SubscriptionEventsResponse {
  std::optional<std::vector<SubscriptionEvent>> Events{};
  std::string Since{};
  std::int64_t Hours = 0;
};
VANDU_JSON_RECORD(SubscriptionEventsResponse, field(&SubscriptionEventsResponse::Events, "events"),
                  field(&SubscriptionEventsResponse::Since, "since"),
                  field(&SubscriptionEventsResponse::Hours, "hours"))

// ---- Billing accounts (staff; userID is whatever names the account to the service) ----
BillingSummary GetBillingSummary(Client& c, std::string_view userID);
// The answer is a bare JSON array.
std::vector<BillingLedgerEntry> GetBillingLedger(Client& c, std::string_view userID, int days);
// Body {"amount_cents": …, "reason": …}; the reason is sent also when empty.
BillingCreditResponse CreditBilling(Client& c, std::string_view userID, std::int64_t amountCents,
                                    std::string_view reason);
// Body {"reason": …, "target_cents": …}.
BillingSetBalanceResponse SetBillingBalance(Client& c, std::string_view userID,
                                            std::int64_t targetCents, std::string_view reason);
ExtendTrialResponse ExtendTrial(Client& c, std::string_view userID, int days);
// Here `days` is the window to report on, not an amount to add as in ExtendTrial. Both are an int
// in the same position, so a mixed-up call still compiles.
BillingCostsResponse GetBillingCosts(Client& c, std::string_view userID, int days);

// ---- Money movements and revenue (staff) ----
PaymentsResponse GetPayments(Client& c, int hours);
PurchasesResponse GetPurchases(Client& c, int hours);
// Counts in days, while the payment, purchase and event calls around it count in hours. All four
// take an int, so the compiler cannot tell them apart: one week is 7 here and 168 there.
RevenueHistoryResponse GetRevenueHistory(Client& c, int days);
SubscriptionEventsResponse GetSubscriptionEvents(Client& c, int hours);

}  // namespace vandu::api
