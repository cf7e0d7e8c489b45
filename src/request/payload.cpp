// Validation of each action's fields, in a fixed order with fixed sentences, and the
// sensor payload built from them.
#include "request/request.hpp"
#include "util/utf8.hpp"
#include "util/unicode_whitespace.hpp"

namespace halvenor::request {
namespace {

using nlohmann::json;

constexpr std::string_view kChooseUsageDays = "Choose 1, 7, 14, or 30 days.";
constexpr std::string_view kChooseGuardrailDays = "Choose 1 or 30 days.";
constexpr std::string_view kInvalidRororidScope = "Invalid Rororid connection scope.";
constexpr std::string_view kInvalidDenialWindow = "Invalid denial window.";
constexpr std::string_view kUnsupportedReviewVersion = "Unsupported review version.";
constexpr std::string_view kInvalidCheckIdentity = "Invalid check identity.";
constexpr std::string_view kInvalidCheckReview = "Invalid check review.";
constexpr std::string_view kInvalidReviewEvidence = "Invalid review evidence.";
constexpr std::string_view kInvalidAlertReceipt = "Invalid alert receipt.";
constexpr std::string_view kPreviewBeforeConnecting = "Preview the organization before connecting.";
constexpr std::string_view kInvalidLocalPassword = "Enter a valid local administrator password.";
constexpr std::string_view kInvalidApiKey = "Enter a valid Kestrivane API key.";
// The Guard sentences answer actions for which payload() builds nothing to send.
constexpr std::string_view kAlertFocusGuard = "Alert focus must be handled by the desktop app.";
constexpr std::string_view kPreviewInvalidateGuard = "Preview cancellation must be handled by the desktop app.";
constexpr std::string_view kSupportGuard = "Support must be handled by the desktop app.";
constexpr std::string_view kDashboardGuard = "Dashboard links must be handled by the desktop app.";
constexpr std::string_view kUpdateStatusGuard = "Update status must be handled by the desktop app.";
constexpr std::string_view kUpdatesGuard = "Updates must be handled by the desktop app.";
constexpr std::string_view kSimulationUnavailable = "Device simulation is unavailable in this build.";

// "setup" travels to the sensor under this name.
constexpr std::string_view kSetupSensorAction = "desktop.update.setup";

// Limits are inclusive. They count bytes, except for the note, which is measured in characters,
// and the receipt, which is measured in ids.
constexpr std::size_t kUntilMaxBytes = 64;
constexpr std::size_t kCursorMaxBytes = 256;
constexpr std::size_t kNoteMaxCharacters = 2000;
constexpr std::size_t kReceiptMaxIds = 100;
constexpr std::size_t kTenantIdBytes = 36;
constexpr std::size_t kLocalPasswordMaxBytes = 1024;
constexpr std::size_t kApiKeyMaxBytes = 256;
// The only version accepted, and also the value written into the payload, so raising it changes
// both.
constexpr std::uint64_t kSupportedReviewVersion = 1;

constexpr std::string_view kLabelCorrectDenial = "correct_denial";
constexpr std::string_view kLabelFalsePositive = "false_positive";
// Accepted only together with review version 1; the other two labels need no version.
constexpr std::string_view kLabelInsufficientContext = "insufficient_context";

// Accepts both letter cases by plain ASCII comparison, so the locale has no influence.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 64 ASCII hex digits: every "scope" and "evidence_sha256".
bool valid_scope(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!is_hex(c)) return false;
  }
  return true;
}

util::Failure refuse(std::string_view sentence) { return util::fail(std::string(sentence)); }

// The smallest payload, with no "params" key at all. Actions without parameters are sent in this
// form, not with an empty object.
json with_action(std::string_view action) {
  json payload = json::object();
  payload["action"] = action;
  return payload;
}

json with_params(std::string_view action, json params) {
  json payload = with_action(action);
  payload["params"] = std::move(params);
  return payload;
}

}  // namespace

// Checks the 8-4-4-4-12 layout: 32 hex digits and hyphens at 8, 13, 18 and 23 make 36 bytes. Only
// the shape is tested, not the meaning of a digit. The review action applies it to request_id as
// well.
bool valid_alert_id(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// A null counter means there is nothing to compare with, and the check passes. Otherwise the
// numbers must be equal: with the counter at 5, a request made for 4 is cancelled. The counter is
// read once, so a change after the load is noticed only by another call.
util::Status check_preview(const std::atomic<std::uint64_t>* current, std::uint64_t requested) {
  if (current == nullptr || current->load() == requested) return {};
  return refuse(kPreviewCancelled);
}

// Only an enrollment preview that carries a generation is compared; a request without one passes
// whatever the counter holds.
util::Status check_preview(const Request& request, const std::atomic<std::uint64_t>* current) {
  const auto generation = request.preview_generation();
  if (!generation) return {};
  return check_preview(current, *generation);
}

// Consumes the request, hence the && qualifier: the take_ helpers move texts out of the slots, and
// a slot must not be read again after its take. Each case therefore checks a field before taking
// it, or hands it to a function that does the checking. The order of the checks decides which
// sentence the page gets when several fields are wrong.
util::Result<json> Request::payload() && {
  auto take_text = [this](Field f) -> std::string {
    auto* v = std::get_if<std::string>(&fields_[static_cast<std::size_t>(f)]);
    return v ? std::move(*v) : std::string{};
  };
  // Keeps absent and empty apart: a field that was sent as "" comes back as "", not as nullopt.
  // Callers use this to leave a key out of the payload or to refuse an empty value.
  auto take_optional_text = [this](Field f) -> std::optional<std::string> {
    auto* v = std::get_if<std::string>(&fields_[static_cast<std::size_t>(f)]);
    return v ? std::optional<std::string>(std::move(*v)) : std::nullopt;
  };
  auto take_texts = [this](Field f) -> std::vector<std::string> {
    auto* v = std::get_if<std::vector<std::string>>(&fields_[static_cast<std::size_t>(f)]);
    return v ? std::move(*v) : std::vector<std::string>{};
  };
  // The optional review version: absent adds nothing, 1 adds "review_version": 1.
  auto review_version_ok = [this] { return !has(Field::review_version) || number(Field::review_version) == kSupportedReviewVersion; };
  // Writes the constant, not the number received, so review_version_ok must have passed before.
  // The decision does not depend on the version; each key is left out when its field is absent.
  auto add_review_and_decision = [this](json& params) {
    if (has(Field::review_version)) params["review_version"] = kSupportedReviewVersion;
    if (const auto d = decision()) params["decision"] = to_string(*d);
  };

  const std::string_view name = action();
  switch (action_) {
    // These send the action name alone; no field is read.
    case Action::Status:
    case Action::CreditsSummary:
    case Action::FreeUsage:
    case Action::RororidSummary:
    case Action::AlertsList:
    case Action::FreeConnect:
    case Action::GoogleStart:
    case Action::GooglePoll:
    case Action::GoogleConnect:
    case Action::LocalRuntimeCheck:
    case Action::LocalRuntimeDockerSetup:
    case Action::LocalRuntimePrepare:
    case Action::LocalRuntimeStart:
    case Action::LocalRuntimeCredentials:
    case Action::ProxyStatus:
    case Action::Capabilities:
    case Action::Remove:
    case Action::Resume:
    case Action::SimulationStatus:
      return with_action(name);

    case Action::Setup:
      return with_action(kSetupSensorAction);

    case Action::Trash: {
      json payload = with_action(name);
      // This flag stands beside "action" at the top level, not under "params".
      payload["delete_data"] = flag(Field::delete_data);
      return payload;
    }

    case Action::UsageSummary: {
      const auto days = number(Field::days);
      // An absent number reads as 0, which is not among the choices, so it is refused here too.
      if (days != 1 && days != 7 && days != 14 && days != 30) return refuse(kChooseUsageDays);
      // The library reads the nested braces as a list of key and value pairs, which gives an
      // object such as {"days": 7}.
      return with_params(name, json{{"days", days}});
    }

    case Action::GuardrailsSummary: {
      const auto days = number(Field::days);
      // A narrower choice than for usage: 7 and 14 are refused here.
      if (days != 1 && days != 30) return refuse(kChooseGuardrailDays);
      return with_params(name, json{{"days", days}});
    }

    case Action::RororidConfigure: {
      if (!valid_scope(text(Field::scope))) return refuse(kInvalidRororidScope);
      json params = json::object();
      params["automatic"] = flag(Field::automatic);
      params["scope"] = take_text(Field::scope);
      return with_params(name, std::move(params));
    }

    case Action::GuardrailsDenials: {
      const auto days = number(Field::days);
      // The two texts are limited in length only; their content is not examined, and empty ones
      // are sent as "". The window is checked before the version, so 7 days with version 2 gets
      // the window sentence.
      if ((days != 1 && days != 30) || text(Field::until).size() > kUntilMaxBytes ||
          text(Field::cursor).size() > kCursorMaxBytes) {
        return refuse(kInvalidDenialWindow);
      }
      if (!review_version_ok()) return refuse(kUnsupportedReviewVersion);
      json params = json::object();
      params["cursor"] = take_text(Field::cursor);
      params["days"] = days;
      params["until"] = take_text(Field::until);
      add_review_and_decision(params);
      return with_params(name, std::move(params));
    }

    case Action::GuardrailsCheck: {
      // Identity comes before version: a malformed id or scope hides an unsupported version.
      if (!valid_alert_id(text(Field::id)) || !valid_scope(text(Field::scope))) return refuse(kInvalidCheckIdentity);
      if (!review_version_ok()) return refuse(kUnsupportedReviewVersion);
      json params = json::object();
      params["id"] = take_text(Field::id);
      params["scope"] = take_text(Field::scope);
      add_review_and_decision(params);
      return with_params(name, std::move(params));
    }

    case Action::GuardrailsReview: {
      // "Versioned" means that a version was sent, whatever its number. The two flags split the
      // request into three cases: no version, version 1, and any other version, which is refused
      // below.
      const bool versioned = has(Field::review_version);
      const bool version_one = versioned && number(Field::review_version) == kSupportedReviewVersion;
      const std::string& label = text(Field::label);
      const std::string& note = text(Field::note);
      // The third label without version 1 fails as an invalid review, not as an unsupported
      // version, because this test runs first.
      const bool label_ok = label == kLabelCorrectDenial || label == kLabelFalsePositive ||
                            (label == kLabelInsufficientContext && version_one);
      if (!valid_alert_id(text(Field::id)) || !valid_scope(text(Field::scope)) || !label_ok ||
          util::count_characters(note) > kNoteMaxCharacters || note.find('\0') != std::string::npos) {
        return refuse(kInvalidCheckReview);
      }
      // The evidence fields belong to version 1. Sending any of them without a version is refused,
      // so they are not silently dropped.
      if (!versioned &&
          (has(Field::evidence_sha256) || has(Field::expected_revision) || has(Field::request_id))) {
        return refuse(kUnsupportedReviewVersion);
      }
      if (versioned && !version_one) return refuse(kUnsupportedReviewVersion);
      // Version 1 needs all three fields. Presence is asked with has() because number() returns 0
      // for an absent revision as well, and a revision of 0 that was sent is accepted.
      if (version_one &&
          (!has(Field::evidence_sha256) || !valid_scope(text(Field::evidence_sha256)) ||
           !has(Field::expected_revision) || !has(Field::request_id) || !valid_alert_id(text(Field::request_id)))) {
        return refuse(kInvalidReviewEvidence);
      }
      // `label` and `note` refer to the slots emptied below, so neither may be read from here on.
      json params = json::object();
      params["id"] = take_text(Field::id);
      params["label"] = take_text(Field::label);
      params["note"] = take_text(Field::note);
      params["scope"] = take_text(Field::scope);
      if (version_one) {
        params["review_version"] = kSupportedReviewVersion;
        params["evidence_sha256"] = take_text(Field::evidence_sha256);
        params["expected_revision"] = number(Field::expected_revision);
        params["request_id"] = take_text(Field::request_id);
      }
      return with_params(name, std::move(params));
    }

    case Action::GuardrailsConfigure:
    case Action::GuardrailsConfiguration: {
      json params = json::object();
      // An absent agent is sent as codex, so the payload always names one.
      params["agent"] = to_string(agent().value_or(GuardrailAgent::codex));
      // Only the action that changes the setting carries "enabled"; the one that reads the
      // configuration shares the rest.
      if (action_ == Action::GuardrailsConfigure) params["enabled"] = flag(Field::enabled);
      if (auto profile = take_optional_text(Field::profile)) params["profile"] = std::move(*profile);
      return with_params(name, std::move(params));
    }

    case Action::AlertsReceived: {
      const auto& ids = texts(Field::ids);
      // Between 1 and 100 ids are accepted, and a single malformed one refuses the whole receipt.
      // Duplicates are not looked for. `ids` refers to the slot that take_texts empties below.
      bool ok = !ids.empty() && ids.size() <= kReceiptMaxIds && valid_scope(text(Field::scope));
      for (std::size_t i = 0; ok && i < ids.size(); ++i) ok = valid_alert_id(ids[i]);
      if (!ok) return refuse(kInvalidAlertReceipt);
      json params = json::object();
      params["ids"] = take_texts(Field::ids);
      params["scope"] = take_text(Field::scope);
      return with_params(name, std::move(params));
    }

    case Action::AlertsAcknowledge: {
      // The form for a single alert, sent as "id" and not "ids", with the same refusal sentence as
      // the list form.
      if (!valid_alert_id(text(Field::id)) || !valid_scope(text(Field::scope))) return refuse(kInvalidAlertReceipt);
      json params = json::object();
      params["id"] = take_text(Field::id);
      params["scope"] = take_text(Field::scope);
      return with_params(name, std::move(params));
    }

    case Action::EnrollmentPreview: {
      // enrollment_params takes both texts over and checks them itself. The generation is not
      // copied into the payload; check_preview deals with it separately.
      auto params = enrollment_params(take_text(Field::link), take_optional_text(Field::ca_certificate));
      if (!params) return params.failure();
      return with_params(name, std::move(params).value());
    }

    case Action::EnrollmentConnect: {
      auto params = enrollment_params(take_text(Field::link), take_optional_text(Field::ca_certificate));
      if (!params) return params.failure();
      // Faults in the link or certificate come first. The tenant id is tested for its length of 36
      // bytes only, not for its layout.
      if (text(Field::tenant_id).size() != kTenantIdBytes) return refuse(kPreviewBeforeConnecting);
      json object = std::move(params).value();
      object["tenant_id"] = take_text(Field::tenant_id);
      return with_params(name, std::move(object));
    }

    case Action::LocalRuntimeConnect: {
      // The password is not trimmed: 1024 bytes pass as they are, 1025 are refused.
      if (text(Field::password).size() > kLocalPasswordMaxBytes) return refuse(kInvalidLocalPassword);
      return with_params(name, json{{"password", take_text(Field::password)}});
    }

    case Action::ApiKeyConnect: {
      // The limits apply to the trimmed key, so white space around a key of 256 bytes does no
      // harm. `key` is a view into the request's own text, and is copied into a string before the
      // request goes away.
      const std::string_view key = util::trim_unicode_whitespace(text(Field::api_key));
      if (key.empty() || key.size() > kApiKeyMaxBytes) return refuse(kInvalidApiKey);
      return with_params(name, json{{"api_key", std::string(key)}});
    }

    case Action::ProxyTest:
    case Action::ProxySave:
      // The order in which the arguments are evaluated does not matter, since each take empties a
      // different slot. The password stays optional because proxy_payload refuses an empty one in
      // manual mode but accepts an absent one.
      return proxy_payload(std::string(name), take_text(Field::mode), take_text(Field::url), take_texts(Field::bypass),
                           take_text(Field::username), take_optional_text(Field::password));

    case Action::AlertsFocus:
      return refuse(kAlertFocusGuard);
    case Action::EnrollmentPreviewInvalidate:
      return refuse(kPreviewInvalidateGuard);
    case Action::Support:
      return refuse(kSupportGuard);
    case Action::Dashboard:
      return refuse(kDashboardGuard);
    case Action::UpdateStatus:
      return refuse(kUpdateStatusGuard);
    case Action::UpdateCheck:
    case Action::UpdateInstall:
    case Action::UpdateCancel:
      return refuse(kUpdatesGuard);
    case Action::SimulationStart:
    case Action::SimulationStop:
      return refuse(kSimulationUnavailable);
  }
  // Each case above returns, so only an action value without a case gets here.
  return refuse(kSimulationUnavailable);
}

}  // namespace halvenor::request
