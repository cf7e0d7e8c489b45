#pragma once
// The page's request vocabulary: the 47 actions in their declared order, each action's
// fields in declared order with their types, and the two guardrail enumerations. Every
// long text the decoder writes (the list of actions, the list of a variant's keys) is
// generated from these tables, so the tables are the one place to change the vocabulary.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace halvenor::request {

// One enumerator per request variant, in declared order (the index is the variant's
// position in the list of actions the decoder prints).
enum class Action : std::uint8_t {
  Status,
  CreditsSummary,
  FreeUsage,
  UsageSummary,
  RororidSummary,
  RororidConfigure,
  GuardrailsSummary,
  GuardrailsDenials,
  GuardrailsCheck,
  GuardrailsReview,
  GuardrailsConfigure,
  GuardrailsConfiguration,
  AlertsList,
  AlertsReceived,
  AlertsAcknowledge,
  AlertsFocus,
  EnrollmentPreview,
  EnrollmentPreviewInvalidate,
  EnrollmentConnect,
  FreeConnect,
  GoogleStart,
  GooglePoll,
  GoogleConnect,
  LocalRuntimeCheck,
  LocalRuntimeDockerSetup,
  LocalRuntimePrepare,
  LocalRuntimeStart,
  LocalRuntimeConnect,
  LocalRuntimeCredentials,
  ApiKeyConnect,
  ProxyStatus,
  ProxyTest,
  ProxySave,
  Setup,
  Capabilities,
  Support,
  Dashboard,
  UpdateStatus,
  UpdateCheck,
  UpdateInstall,
  UpdateCancel,
  Remove,
  Resume,
  Trash,
  SimulationStatus,
  SimulationStart,
  SimulationStop,
};
inline constexpr std::size_t kActionCount = 47;

// Every field key any action uses. A key has one type everywhere, except "password"
// (required in "local-runtime.connect", optional in the proxy actions).
enum class Field : std::uint8_t {
  days,
  automatic,
  scope,
  until,
  cursor,
  review_version,
  decision,
  id,
  label,
  note,
  evidence_sha256,
  expected_revision,
  request_id,
  agent,
  enabled,
  profile,
  ids,
  link,
  ca_certificate,
  generation,
  tenant_id,
  password,
  api_key,
  mode,
  url,
  bypass,
  username,
  server_url,
  version,
  delete_data,
};
inline constexpr std::size_t kFieldCount = 30;

enum class FieldType : std::uint8_t {
  text,         // a JSON string
  texts,        // a JSON array of strings
  flag,         // true or false
  u8,           // a JSON integer 0..255
  u64,          // a JSON integer 0..2^64-1
  agent,        // GuardrailAgent
  decision,     // GuardrailDecision
};

struct FieldSpec {
  Field field;
  FieldType type;
  // Absent or null gives none (object form).
  bool optional = false;
  // Absent gives the type's empty value (""/[]/false; none for an optional field), in the
  // object form and at the tail of the array form.
  bool has_default = false;
};

struct ActionSpec {
  Action action;
  std::string_view name;     // the "action" string
  std::string_view variant;  // the name after "Request::" in decoder texts
  std::span<const FieldSpec> fields;
};

enum class GuardrailAgent : std::uint8_t { codex, claude, copilot, cursor, antigravity, opencode, hermes, workbuddy };
enum class GuardrailDecision : std::uint8_t { ask, deny };
inline constexpr std::size_t kGuardrailAgentCount = 8;
inline constexpr std::size_t kGuardrailDecisionCount = 2;

// All 47 actions in declared order.
std::span<const ActionSpec> actions();
const ActionSpec& action_spec(Action action);
std::string_view action_name(Action action);
std::optional<Action> action_from_name(std::string_view name);  // exact bytes

std::string_view field_key(Field field);

std::string_view to_string(GuardrailAgent agent);
std::string_view to_string(GuardrailDecision decision);
std::optional<GuardrailAgent> guardrail_agent_from(std::string_view text);        // exact bytes
std::optional<GuardrailDecision> guardrail_decision_from(std::string_view text);  // exact bytes

// The declared value strings, in order, for the decoder's "expected ..." lists.
std::span<const std::string_view> guardrail_agent_names();
std::span<const std::string_view> guardrail_decision_names();

}  // namespace halvenor::request
