#pragma once
// The page's request: decoding from the `request` argument of `sensor_request`, the
// enrollment-preview staleness check, and validation into the sensor payload.
//
// Typical use in the command handler:
//
//   auto decoded = request::decode_sensor_request_arguments(arguments);  // whole args object
//   if (!decoded) return reject(decoded.error());        // already wrapped for the page
//   request::Request req = std::move(decoded).value();
//   switch (req.kind()) { case request::Action::Dashboard: ... req.text(Field::server_url) }
//   if (auto s = request::check_preview(req, &previews_counter); !s) return reject(s.error());
//   auto payload = std::move(req).payload();             // consumes the request
//   if (!payload) return reject(payload.error());
//   std::string line = request::compact(*payload);       // one line for the sensor
//
// Everything here is pure: no I/O, no locks, no shared state, safe on any thread.
#include "request/schema.hpp"
#include "util/result.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvenor::request {

// One decoded field: none (absent/null optional), or a value of the field's type. Both
// integer widths are held as u64; the decoder has already checked the width.
using FieldValue = std::variant<std::monostate, std::string, std::vector<std::string>, bool, std::uint64_t,
                                GuardrailAgent, GuardrailDecision>;

class Request {
 public:
  // Fields indexed by `Field`; those the action does not declare stay none. Built by the
  // decoder; tests may build one directly.
  using Fields = std::array<FieldValue, kFieldCount>;
  Request(Action action, Fields fields) : action_(action), fields_(std::move(fields)) {}

  Action kind() const { return action_; }
  // The "action" string as the page sent it ("setup", not its sensor name).
  std::string_view action() const { return action_name(action_); }

  // False for a field that is none or that the action does not declare.
  bool has(Field field) const;
  // Typed reads. Reading a field as the wrong type, or one that is none, gives the type's
  // empty value ("" / [] / false / 0); check `has` first for optional fields.
  const std::string& text(Field field) const;
  const std::vector<std::string>& texts(Field field) const;
  bool flag(Field field) const;
  std::uint64_t number(Field field) const;  // u8 and u64 fields
  std::optional<GuardrailAgent> agent() const;
  std::optional<GuardrailDecision> decision() const;

  // The "generation" of "enrollment.preview"; none for every other action.
  std::optional<std::uint64_t> preview_generation() const;

  // Validates the fields and builds the sensor payload, or gives the refusal sentence
  // (sent to the page as is, no prefix). Consumes the request: call on an rvalue.
  util::Result<nlohmann::json> payload() &&;

 private:
  Action action_;
  Fields fields_;
};

// ---- Decoding -------------------------------------------------------------------------
//
// Every failure text below is the one the page receives, wrapped as
// "invalid args `request` for command `sensor_request`: <fault>".
//
// JSON numbers: the reader's three kinds decide. An unsigned integer or a positive signed
// integer is an integer; a negative signed integer is a negative integer; a float is a
// float. A *signed* integer zero is what the reader makes of the text `-0`, which is a
// float here (build test values with `0u`, not `0`).

// The call's whole arguments object: finds member "request" (missing, or arguments that
// are not an object: "command sensor_request missing required key request") and decodes it.
util::Result<Request> decode_sensor_request_arguments(const nlohmann::json& arguments);

// The value of the "request" argument alone.
util::Result<Request> decode_request(const nlohmann::json& value);

// The refusal for a call whose arguments arrived as raw bytes instead of JSON.
std::string bytes_payload_refusal();

// ---- Validation and payload -----------------------------------------------------------

inline constexpr std::string_view kPreviewCancelled = "The enrollment preview was cancelled.";

// Succeeds when `current` is null or its value (one atomic load) equals `requested`.
util::Status check_preview(const std::atomic<std::uint64_t>* current, std::uint64_t requested);
// Convenience for the dispatch: checks "enrollment.preview" against `current` with the
// request's generation; every other action passes.
util::Status check_preview(const Request& request, const std::atomic<std::uint64_t>* current);

// True exactly for 36 bytes 8-4-4-4-12 of ASCII hex digits (either case) with hyphens.
bool valid_alert_id(std::string_view text);

// "params" of "enrollment.preview" and "enrollment.connect".
util::Result<nlohmann::json> enrollment_params(std::string link, std::optional<std::string> ca_certificate);

// The whole payload of "proxy.test" / "proxy.save". A manual address that holds an "@"
// (credentials before the host, in any spelling) is refused like any other bad address.
util::Result<nlohmann::json> proxy_payload(std::string action, std::string mode, std::string url,
                                           std::vector<std::string> bypass, std::string username,
                                           std::optional<std::string> password);

// One compact line of JSON, keys in ascending byte order at every level. Never throws:
// text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string compact(const nlohmann::json& value);

}  // namespace halvenor::request
