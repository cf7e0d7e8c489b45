#pragma once
// Decoding a command's arguments by name. Every refusal reaches the page, before the
// command's own code runs, as "invalid args `<key>` for command `<command>`: <text>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "shell/invoke.hpp"
#include "util/decoding_text.hpp"
#include "util/result.hpp"

namespace halvenor::shell {

// The refusal texts, shared with the sensor request's decoder.
using util::invalid_args;
using util::invalid_type;
using util::missing_required_key;

// The argument's value; absent (or arguments that are not an object) is refused with the
// wrapped missing-key text. A present null is returned as null.
util::Result<const nlohmann::json*> required_arg(const Invoke& call, std::string_view key);
// The argument's value, or null when it is absent or null.
const nlohmann::json* optional_arg(const Invoke& call, std::string_view key);

// Decodes a required argument with a decoder giving Result<T> with its bare text; the text
// is wrapped as invalid_args.
template <class T, class Decoder>
util::Result<T> decode_arg(const Invoke& call, std::string_view key, Decoder decoder) {
  auto v = required_arg(call, key);
  if (!v) return v.failure();
  util::Result<T> r = decoder(**v);
  if (!r) return util::fail(invalid_args(key, call.command, r.error()));
  return r;
}

// Decoders with their bare texts.
util::Result<bool> decode_bool(const nlohmann::json& v);          // "expected a boolean"
util::Result<double> decode_f64(const nlohmann::json& v);         // any number; "expected f64"
util::Result<std::string> decode_string(const nlohmann::json& v); // "expected a string"

util::Result<bool> bool_arg(const Invoke& call, std::string_view key);
util::Result<double> f64_arg(const Invoke& call, std::string_view key);
util::Result<std::string> string_arg(const Invoke& call, std::string_view key);
// Absent or null gives none; otherwise a boolean.
util::Result<std::optional<bool>> optional_bool_arg(const Invoke& call, std::string_view key);

// A channel of the page ("__CHANNEL__:<id>") bound to the calling window; absent or null
// gives none.
util::Result<std::optional<ProgressChannel>> channel_arg(const App& app, const Invoke& call, std::string_view key);

}  // namespace halvenor::shell
