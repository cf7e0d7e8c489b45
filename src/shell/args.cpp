/*
 * Turns named members of a call's JSON arguments into typed values, or into a refusal text for the
 * page. Each typed reader looks its key up, passes the value to a decoder and wraps the decoder's
 * bare text with the key and the command. The lookups return pointers into call.args, so they hold
 * only while that call lives unchanged.
 */
#include "shell/args.hpp"

namespace halvenor::shell {

util::Result<const nlohmann::json*> required_arg(const Invoke& call, std::string_view key) {
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    if (it != call.args.end()) return &*it;
  }
  return util::fail(invalid_args(key, call.command, missing_required_key(call.command, key)));
}

const nlohmann::json* optional_arg(const Invoke& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return nullptr;
  return &*it;
}

util::Result<bool> decode_bool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get_ref<const bool&>();
  return util::fail(invalid_type(v, "a boolean"));
}

// Integers are widened to double, so magnitudes above 2^53 may round: 9007199254740993 becomes
// 9007199254740992.
util::Result<double> decode_f64(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float: return v.get_ref<const double&>();
    case nlohmann::json::value_t::number_integer: return static_cast<double>(v.get_ref<const std::int64_t&>());
    case nlohmann::json::value_t::number_unsigned: return static_cast<double>(v.get_ref<const std::uint64_t&>());
    default: return util::fail(invalid_type(v, "f64"));
  }
}

util::Result<std::string> decode_string(const nlohmann::json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  return util::fail(invalid_type(v, "a string"));
}

util::Result<bool> bool_arg(const Invoke& call, std::string_view key) { return decode_arg<bool>(call, key, decode_bool); }
util::Result<double> f64_arg(const Invoke& call, std::string_view key) { return decode_arg<double>(call, key, decode_f64); }
util::Result<std::string> string_arg(const Invoke& call, std::string_view key) {
  return decode_arg<std::string>(call, key, decode_string);
}

// The outer result carries a refusal, the inner optional an absence, so an explicit false stays
// distinct from no argument.
util::Result<std::optional<bool>> optional_bool_arg(const Invoke& call, std::string_view key) {
  const nlohmann::json* v = optional_arg(call, key);
  if (!v) return std::optional<bool>();
  auto b = decode_bool(*v);
  if (!b) return util::fail(invalid_args(key, call.command, b.error()));
  return std::optional<bool>(*b);
}

util::Result<std::optional<ProgressChannel>> channel_arg(const App& app, const Invoke& call, std::string_view key) {
  const nlohmann::json* v = optional_arg(call, key);
  if (!v) return std::optional<ProgressChannel>();
  std::optional<std::uint64_t> id;
  // A value that is not a string leaves id empty, so it shares the refusal of a malformed
  // reference: "__CHANNEL__:7" gives 7, while "__CHANNEL__:7x" and a plain 7 are refused.
  if (v->is_string()) id = parse_channel_reference(v->get_ref<const std::string&>());
  if (!id) {
    return util::fail(invalid_args(key, call.command, invalid_type(*v, "a channel reference \"__CHANNEL__:<id>\"")));
  }
  return std::optional<ProgressChannel>(app.open_channel(call.window_label, *id));
}

}  // namespace halvenor::shell
