/*
 * Holds the request vocabulary as compile-time constant tables and answers lookups in both
 * directions between enumerators and the page's strings. The per-action field lists come first and
 * the action table points at them, so an action's spec leads straight to its fields. An enumerator
 * becomes a string by a plain array index, while a string is searched for linearly and gives none
 * when nothing matches. Nothing here changes at run time, so the functions need no call order and
 * no locking.
 */
#include "request/schema.hpp"

#include <array>

namespace halvenor::request {
namespace {

using T = FieldType;
using F = Field;

// These helpers fill FieldSpec by position, `optional` third and `has_default` fourth. Both are
// bool, so swapping the two members in the struct would still compile and turn optional fields
// into defaulted ones.
constexpr FieldSpec req(F f, T t) { return FieldSpec{f, t, false, false}; }
constexpr FieldSpec opt(F f, T t) { return FieldSpec{f, t, true, false}; }
constexpr FieldSpec def(F f, T t) { return FieldSpec{f, t, false, true}; }
// Optional in the object form and defaulted (to none) at the tail of the array form.
constexpr FieldSpec opt_def(F f, T t) { return FieldSpec{f, t, true, true}; }

// Shared by "usage.summary" and "guardrails.summary", so a change here alters both. The u8 type
// admits 0 to 255, so 256 is out of range.
constexpr std::array<FieldSpec, 1> kDays{req(F::days, T::u8)};
constexpr std::array<FieldSpec, 2> kRororidConfigure{req(F::automatic, T::flag), req(F::scope, T::text)};
// The order of entries gives each field its place in the array form. The `opt` entries have no
// default, so only the object form lets them be left out.
constexpr std::array<FieldSpec, 5> kGuardrailsDenials{
    req(F::days, T::u8), req(F::until, T::text), req(F::cursor, T::text),
    opt(F::review_version, T::u8), opt(F::decision, T::decision)};
constexpr std::array<FieldSpec, 4> kGuardrailsCheck{
    req(F::id, T::text), req(F::scope, T::text), opt(F::review_version, T::u8), opt(F::decision, T::decision)};
constexpr std::array<FieldSpec, 8> kGuardrailsReview{
    req(F::id, T::text),          req(F::scope, T::text),
    req(F::label, T::text),       req(F::note, T::text),
    opt(F::review_version, T::u8), opt(F::evidence_sha256, T::text),
    opt(F::expected_revision, T::u64), opt(F::request_id, T::text)};
constexpr std::array<FieldSpec, 3> kGuardrailsConfigure{
    req(F::agent, T::agent), req(F::enabled, T::flag), opt(F::profile, T::text)};
constexpr std::array<FieldSpec, 2> kGuardrailsConfiguration{req(F::agent, T::agent), opt(F::profile, T::text)};
constexpr std::array<FieldSpec, 2> kAlertsReceived{req(F::ids, T::texts), req(F::scope, T::text)};
constexpr std::array<FieldSpec, 2> kAlertsAcknowledge{req(F::id, T::text), req(F::scope, T::text)};
// `generation` stands at index 2, after the optional certificate, so moving either entry changes
// what an array-form request means.
constexpr std::array<FieldSpec, 3> kEnrollmentPreview{
    req(F::link, T::text), opt(F::ca_certificate, T::text), req(F::generation, T::u64)};
constexpr std::array<FieldSpec, 3> kEnrollmentConnect{
    req(F::link, T::text), req(F::tenant_id, T::text), opt(F::ca_certificate, T::text)};
constexpr std::array<FieldSpec, 1> kLocalRuntimeConnect{req(F::password, T::text)};
constexpr std::array<FieldSpec, 1> kApiKeyConnect{req(F::api_key, T::text)};
// Serves both "proxy.test" and "proxy.save". Only `mode` has to be given: with just that key,
// `url` and `username` become empty text, `bypass` an empty list and `password` none. The
// defaulted entries stand together at the end, which lets an array form stop after its first
// element.
constexpr std::array<FieldSpec, 5> kProxy{
    req(F::mode, T::text), def(F::url, T::text), def(F::bypass, T::texts), def(F::username, T::text),
    opt_def(F::password, T::text)};
constexpr std::array<FieldSpec, 1> kDashboard{req(F::server_url, T::text)};
constexpr std::array<FieldSpec, 1> kUpdateInstall{req(F::version, T::text)};
constexpr std::array<FieldSpec, 1> kTrash{def(F::delete_data, T::flag)};

using A = Action;
constexpr std::span<const FieldSpec> kNone{};

// Each row's position must equal its enumerator's value, because action_spec indexes by it. The
// spans refer to the constant arrays above, which have static storage, so they stay valid for the
// whole run. A missing last row would leave a zeroed one, whose action is Status (0) at index 46,
// and table_in_order rejects that.
constexpr std::array<ActionSpec, kActionCount> kActions{{
    {A::Status, "status", "Status", kNone},
    {A::CreditsSummary, "credits.summary", "CreditsSummary", kNone},
    {A::FreeUsage, "free.usage", "FreeUsage", kNone},
    {A::UsageSummary, "usage.summary", "UsageSummary", kDays},
    {A::RororidSummary, "rororid.summary", "RororidSummary", kNone},
    {A::RororidConfigure, "rororid.configure", "RororidConfigure", kRororidConfigure},
    {A::GuardrailsSummary, "guardrails.summary", "GuardrailsSummary", kDays},
    {A::GuardrailsDenials, "guardrails.denials", "GuardrailsDenials", kGuardrailsDenials},
    {A::GuardrailsCheck, "guardrails.check", "GuardrailsCheck", kGuardrailsCheck},
    {A::GuardrailsReview, "guardrails.review", "GuardrailsReview", kGuardrailsReview},
    {A::GuardrailsConfigure, "guardrails.configure", "GuardrailsConfigure", kGuardrailsConfigure},
    {A::GuardrailsConfiguration, "guardrails.configuration", "GuardrailsConfiguration", kGuardrailsConfiguration},
    {A::AlertsList, "alerts.list", "AlertsList", kNone},
    {A::AlertsReceived, "alerts.received", "AlertsReceived", kAlertsReceived},
    {A::AlertsAcknowledge, "alerts.acknowledge", "AlertsAcknowledge", kAlertsAcknowledge},
    {A::AlertsFocus, "alerts.focus", "AlertsFocus", kNone},
    {A::EnrollmentPreview, "enrollment.preview", "EnrollmentPreview", kEnrollmentPreview},
    {A::EnrollmentPreviewInvalidate, "enrollment.preview.invalidate", "EnrollmentPreviewInvalidate", kNone},
    {A::EnrollmentConnect, "enrollment.connect", "EnrollmentConnect", kEnrollmentConnect},
    {A::FreeConnect, "free.connect", "FreeConnect", kNone},
    {A::GoogleStart, "google.start", "GoogleStart", kNone},
    {A::GooglePoll, "google.poll", "GooglePoll", kNone},
    {A::GoogleConnect, "google.connect", "GoogleConnect", kNone},
    {A::LocalRuntimeCheck, "local-runtime.check", "LocalRuntimeCheck", kNone},
    {A::LocalRuntimeDockerSetup, "local-runtime.docker-setup", "LocalRuntimeDockerSetup", kNone},
    {A::LocalRuntimePrepare, "local-runtime.prepare", "LocalRuntimePrepare", kNone},
    {A::LocalRuntimeStart, "local-runtime.start", "LocalRuntimeStart", kNone},
    {A::LocalRuntimeConnect, "local-runtime.connect", "LocalRuntimeConnect", kLocalRuntimeConnect},
    {A::LocalRuntimeCredentials, "local-runtime.credentials", "LocalRuntimeCredentials", kNone},
    {A::ApiKeyConnect, "api-key.connect", "ApiKeyConnect", kApiKeyConnect},
    {A::ProxyStatus, "proxy.status", "ProxyStatus", kNone},
    {A::ProxyTest, "proxy.test", "ProxyTest", kProxy},
    {A::ProxySave, "proxy.save", "ProxySave", kProxy},
    {A::Setup, "setup", "Setup", kNone},
    {A::Capabilities, "desktop.capabilities", "Capabilities", kNone},
    {A::Support, "desktop.support", "Support", kNone},
    {A::Dashboard, "desktop.dashboard", "Dashboard", kDashboard},
    {A::UpdateStatus, "desktop.update.status", "UpdateStatus", kNone},
    {A::UpdateCheck, "desktop.update.check", "UpdateCheck", kNone},
    {A::UpdateInstall, "desktop.update.install", "UpdateInstall", kUpdateInstall},
    {A::UpdateCancel, "desktop.update.cancel", "UpdateCancel", kNone},
    {A::Remove, "desktop.remove", "Remove", kNone},
    {A::Resume, "desktop.resume", "Resume", kNone},
    {A::Trash, "desktop.trash", "Trash", kTrash},
    {A::SimulationStatus, "simulation.status", "SimulationStatus", kNone},
    {A::SimulationStart, "simulation.start", "SimulationStart", kNone},
    {A::SimulationStop, "simulation.stop", "SimulationStop", kNone},
}};

// The table is indexed by the enumerator; keep the two in step.
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < kActions.size(); ++i) {
    if (static_cast<std::size_t>(kActions[i].action) != i) return false;
  }
  return true;
}
static_assert(table_in_order());
// An enumerator inserted before SimulationStop moves it from 46 to 47, and 47 + 1 no longer equals
// 47, so kActionCount has to be raised with it.
static_assert(static_cast<std::size_t>(Action::SimulationStop) + 1 == kActionCount);

// Indexed by Field, so entry 2 is "scope" because Field::scope is 2. The assert below compares the
// enum with kFieldCount and does not look at these strings, so a reordering has to be made here
// and in the enum together.
constexpr std::array<std::string_view, kFieldCount> kFieldKeys{
    "days",       "automatic", "scope",          "until",      "cursor",     "review_version",
    "decision",   "id",        "label",          "note",       "evidence_sha256", "expected_revision",
    "request_id", "agent",     "enabled",        "profile",    "ids",        "link",
    "ca_certificate", "generation", "tenant_id", "password",   "api_key",    "mode",
    "url",        "bypass",    "username",       "server_url", "version",    "delete_data",
};
static_assert(static_cast<std::size_t>(Field::delete_data) + 1 == kFieldCount);

// A string's index is its enumerator's value in both directions: "cursor" at 3 is
// GuardrailAgent::cursor.
constexpr std::array<std::string_view, kGuardrailAgentCount> kAgents{
    "codex", "claude", "copilot", "cursor", "antigravity", "opencode", "hermes", "workbuddy"};
constexpr std::array<std::string_view, kGuardrailDecisionCount> kDecisions{"ask", "deny"};

}  // namespace

std::span<const ActionSpec> actions() { return kActions; }

// The index is not range-checked, so the argument must be a declared enumerator. The reference
// points into the constant table and stays valid for the whole run.
const ActionSpec& action_spec(Action action) { return kActions[static_cast<std::size_t>(action)]; }

std::string_view action_name(Action action) { return action_spec(action).name; }

// Tries the names in table order. They are all distinct, so the first match is the only one;
// "Setup" does not match "setup" and gives none.
std::optional<Action> action_from_name(std::string_view name) {
  for (const auto& a : kActions) {
    if (a.name == name) return a.action;
  }
  return std::nullopt;
}

std::string_view field_key(Field field) { return kFieldKeys[static_cast<std::size_t>(field)]; }

std::string_view to_string(GuardrailAgent agent) { return kAgents[static_cast<std::size_t>(agent)]; }
std::string_view to_string(GuardrailDecision decision) { return kDecisions[static_cast<std::size_t>(decision)]; }

std::optional<GuardrailAgent> guardrail_agent_from(std::string_view text) {
  for (std::size_t i = 0; i < kAgents.size(); ++i) {
    if (kAgents[i] == text) return static_cast<GuardrailAgent>(i);
  }
  return std::nullopt;
}

std::optional<GuardrailDecision> guardrail_decision_from(std::string_view text) {
  for (std::size_t i = 0; i < kDecisions.size(); ++i) {
    // The index is the enumerator's value: "ask" is found at 0 and "deny" at 1.
    if (kDecisions[i] == text) return static_cast<GuardrailDecision>(i);
  }
  return std::nullopt;
}

std::span<const std::string_view> guardrail_agent_names() { return kAgents; }
std::span<const std::string_view> guardrail_decision_names() { return kDecisions; }

}  // namespace halvenor::request
