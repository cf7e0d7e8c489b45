// Strict decoding of the page's request: nothing is coerced, the first fault in a fixed
// order is reported, and every long text is generated from the schema tables.
#include "request/request.hpp"
#include "util/decoding_text.hpp"
#include "util/utf8.hpp"

#include <span>

namespace halvenor::request {
namespace {

using nlohmann::json;
using util::invalid_args;
using util::invalid_type;
using util::missing_required_key;

// Both names end up in every refusal through invalid_args. kArgument is also the key looked up in
// the arguments object, so changing it changes what is accepted as well as the texts.
constexpr std::string_view kCommand = "sensor_request";
constexpr std::string_view kArgument = "request";

// Short names of the two integer types in decoder texts.
constexpr std::string_view kU8Name = "u8";
constexpr std::string_view kU64Name = "u64";

constexpr std::string_view kExpectRequest = "internally tagged enum Request";
constexpr std::string_view kExpectIdentifier = "variant identifier";
constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectBoolean = "a boolean";
constexpr std::string_view kExpectSequence = "a sequence";
constexpr std::string_view kExpectStringOrMap = "string or map";
constexpr std::string_view kExpectUnit = "unit";
// A whole fault text, unlike the kExpect texts above, which only fill the "expected" part of a
// type fault. It answers an object with no key as well as one with several.
constexpr std::string_view kSingleKeyMap = "invalid value: map, expected map with a single key";

// Quotes a name for a fault text. Keys and values may come straight from the request, so they pass
// through replace_invalid_utf8 before they are quoted.
std::string tick(std::string_view s) {
  std::string out = "`";
  out += util::replace_invalid_utf8(s);
  out += '`';
  return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Names>
std::string name_list(const Names& names) {
  std::string out;
  const std::size_t n = std::size(names);
  if (n == 1) return tick(names[0]);
  if (n == 2) return tick(names[0]) + " or " + tick(names[1]);
  // An empty list would also get here and yield a bare "one of ", so decode_object words the case
  // of an action without fields itself.
  out = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

const std::string& action_list() {
  // Built on the first call and kept. The views in `names` are needed only until name_list has
  // copied their text into the string.
  static const std::string list = [] {
    std::vector<std::string_view> names;
    for (const auto& a : actions()) names.push_back(a.name);
    return name_list(names);
  }();
  return list;
}

// Lists the keys in schema order, which need not be the byte order in which decode_object visits
// the members.
std::string field_list(const ActionSpec& a) {
  std::vector<std::string_view> names;
  for (const auto& f : a.fields) names.push_back(field_key(f.field));
  return name_list(names);
}

std::string invalid_integer(std::string_view digits, std::string_view expected) {
  return "invalid value: integer `" + std::string(digits) + "`, expected " + std::string(expected);
}

std::string unknown_variant(std::string_view value, const std::string& expected) {
  return "unknown variant " + tick(value) + ", expected " + expected;
}

std::string missing_field(std::string_view key) { return "missing field " + tick(key); }

std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// The reader's integer kinds, as the decoder sees them.
enum class Number { none, non_negative, negative };
// An integer split by sign, so that the whole unsigned 64-bit range fits beside negative numbers.
// `kind` says which of the two values counts; the other stays 0.
struct IntegerView {
  Number kind = Number::none;
  std::uint64_t magnitude = 0;  // for non_negative
  std::int64_t negative = 0;    // for negative
};

IntegerView integer_of(const json& v) {
  // The unsigned test has to come first: is_number_integer is true for unsigned numbers too, and
  // taking a signed reference to one of those would throw.
  if (v.is_number_unsigned()) return {Number::non_negative, v.get_ref<const json::number_unsigned_t&>(), 0};
  if (v.is_number_integer()) {
    const auto i = v.get_ref<const json::number_integer_t&>();
    if (i > 0) return {Number::non_negative, static_cast<std::uint64_t>(i), 0};
    if (i < 0) return {Number::negative, 0, i};
    // Signed zero comes only from the text `-0`: a float.
  }
  return {};
}

using Fault = std::optional<std::string>;

// Separates a wrong range from a wrong type. For a u8 field 255 is stored, 256 and -1 give
// "invalid value: integer `256`, expected u8" and its like with `-1`, while 1.5 or "7" is a type
// fault. Both widths are stored as a 64-bit number, which is what Request::number reads.
Fault decode_integer(const json& v, std::uint64_t max, std::string_view name, FieldValue& out) {
  const IntegerView i = integer_of(v);
  switch (i.kind) {
    case Number::non_negative:
      if (i.magnitude > max) return invalid_integer(std::to_string(i.magnitude), name);
      out = i.magnitude;
      return std::nullopt;
    case Number::negative:
      return invalid_integer(std::to_string(i.negative), name);
    case Number::none:
      break;
  }
  return invalid_type(v, name);
}

// Accepts a variant as a string or as an object with that name as its single key and null or {} as
// its value, so "x" and {"x": null} decode alike. The name is checked before the value: an unknown
// variant is reported even when its content is wrong too.
template <class Enum>
Fault decode_enum(const json& v, std::optional<Enum> (*from)(std::string_view), const std::string& expected,
                  FieldValue& out) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    const auto e = from(s);
    if (!e) return unknown_variant(s, expected);
    out = *e;
    return std::nullopt;
  }
  if (v.is_object()) {
    if (v.size() != 1) return std::string(kSingleKeyMap);
    const auto member = v.items().begin();
    const auto e = from(member.key());
    if (!e) return unknown_variant(member.key(), expected);
    const json& unit = member.value();
    if (!(unit.is_null() || (unit.is_object() && unit.empty()))) return invalid_type(unit, kExpectUnit);
    out = *e;
    return std::nullopt;
  }
  return invalid_type(v, kExpectStringOrMap);
}

Fault decode_field(const FieldSpec& f, const json& v, FieldValue& out) {
  // An explicit null stores the same empty value as an absent optional field. For a field that is
  // not optional, null goes on to the type check and is refused there, even if the field has a
  // default.
  if (f.optional && v.is_null()) {
    out = std::monostate{};
    return std::nullopt;
  }
  switch (f.type) {
    case FieldType::text:
      if (!v.is_string()) return invalid_type(v, kExpectString);
      out = v.get_ref<const std::string&>();
      return std::nullopt;
    case FieldType::flag:
      if (!v.is_boolean()) return invalid_type(v, kExpectBoolean);
      out = v.get_ref<const json::boolean_t&>();
      return std::nullopt;
    case FieldType::u8:
      return decode_integer(v, 255, kU8Name, out);
    case FieldType::u64:
      return decode_integer(v, UINT64_MAX, kU64Name, out);
    case FieldType::texts: {
      if (!v.is_array()) return invalid_type(v, kExpectSequence);
      std::vector<std::string> list;
      list.reserve(v.size());
      for (const auto& e : v) {
        // The first element that is not a string ends the decoding, and the fault describes that
        // element, not the list: ["a", 3] is refused for the 3.
        if (!e.is_string()) return invalid_type(e, kExpectString);
        list.push_back(e.get_ref<const std::string&>());
      }
      out = std::move(list);
      return std::nullopt;
    }
    case FieldType::agent: {
      // Static because the list is passed on every call but read only when a variant is unknown.
      static const std::string expected = name_list(guardrail_agent_names());
      return decode_enum<GuardrailAgent>(v, &guardrail_agent_from, expected, out);
    }
    case FieldType::decision: {
      static const std::string expected = name_list(guardrail_decision_names());
      return decode_enum<GuardrailDecision>(v, &guardrail_decision_from, expected, out);
    }
  }
  return invalid_type(v, kExpectString);
}

// The value of a field that was not sent. Optional is tested first, so an optional text stays
// empty and has() is false for it, while a defaulted text becomes "" and has() is true.
FieldValue default_value(const FieldSpec& f) {
  if (f.optional) return std::monostate{};
  switch (f.type) {
    case FieldType::text: return std::string{};
    case FieldType::texts: return std::vector<std::string>{};
    case FieldType::flag: return false;
    default: return std::monostate{};
  }
}

// The enumerator's number is the index into the slots. The accessors of Request use the same cast,
// so both sides must keep to it.
FieldValue& slot(Request::Fields& fields, Field f) { return fields[static_cast<std::size_t>(f)]; }

// The action member (object form) or first element (array form).
util::Result<const ActionSpec*> read_action(const json& v) {
  if (!v.is_string()) return util::fail(invalid_type(v, kExpectIdentifier));
  const auto& name = v.get_ref<const std::string&>();
  const auto a = action_from_name(name);
  if (!a) return util::fail(unknown_variant(name, action_list()));
  return &action_spec(*a);
}

// Fixes the order of faults for the object form: the action first, wherever it stands, then
// unknown or badly typed members in key order, and missing fields last, in schema order. A wrong
// type is therefore reported before an absent required field.
util::Result<Request> decode_object(const json& value) {
  const auto found = value.find("action");
  if (found == value.end()) return util::fail(missing_field("action"));
  auto action = read_action(*found);
  if (!action) return action.failure();
  const ActionSpec& a = **action;

  Request::Fields fields;
  // Presence is recorded apart from the slots, because an optional field sent as null leaves its
  // slot as empty as one that was not sent.
  std::array<bool, kFieldCount> given{};
  // Members in ascending byte order of their keys (the object keeps them sorted).
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "action") continue;
    const FieldSpec* f = nullptr;
    for (const auto& candidate : a.fields) {
      if (field_key(candidate.field) == it.key()) f = &candidate;
    }
    if (!f) {
      if (a.fields.empty()) return util::fail("unknown field " + tick(it.key()) + ", there are no fields");
      return util::fail("unknown field " + tick(it.key()) + ", expected " + field_list(a));
    }
    if (auto fault = decode_field(*f, it.value(), slot(fields, f->field))) return util::fail(std::move(*fault));
    given[static_cast<std::size_t>(f->field)] = true;
  }
  for (const auto& f : a.fields) {
    if (given[static_cast<std::size_t>(f.field)]) continue;
    if (!f.optional && !f.has_default) return util::fail(missing_field(field_key(f.field)));
    slot(fields, f.field) = default_value(f);
  }
  return Request(a.action, std::move(fields));
}

// The positional form: element 0 is the action and element i + 1 is field i of its schema.
// Trailing fields may be left out only if they have a default; being optional is not enough here,
// unlike in decode_object.
util::Result<Request> decode_array(const json& value) {
  if (value.empty()) return util::fail(missing_field("action"));
  auto action = read_action(value[0]);
  if (!action) return action.failure();
  const ActionSpec& a = **action;

  // The action is not counted, here or in the length texts. The array is known to hold at least
  // one element, so the subtraction cannot wrap.
  const std::size_t given = value.size() - 1;
  Request::Fields fields;
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    const FieldSpec& f = a.fields[i];
    if (i < given) {
      if (auto fault = decode_field(f, value[i + 1], slot(fields, f.field))) return util::fail(std::move(*fault));
    } else if (f.has_default) {
      slot(fields, f.field) = default_value(f);
    } else {
      return util::fail("invalid length " + std::to_string(given) + ", expected struct variant Request::" +
                        std::string(a.variant) + " with " + elements(a.fields.size()));
    }
  }
  // Surplus is checked after the fields, so a badly typed field is reported first. Three values
  // for two fields give "invalid length 3, expected 2 elements in sequence".
  if (given > a.fields.size()) {
    return util::fail("invalid length " + std::to_string(given) + ", expected " + elements(a.fields.size()) +
                      " in sequence");
  }
  return Request(a.action, std::move(fields));
}

util::Result<Request> decode_unwrapped(const json& value) {
  if (value.is_object()) return decode_object(value);
  if (value.is_array()) return decode_array(value);
  return util::fail(invalid_type(value, kExpectRequest));
}

}  // namespace

// The refusal for a call that arrived as bytes and so has no JSON to decode. It is wrapped by
// invalid_args like the decoding faults.
std::string bytes_payload_refusal() {
  std::string fault = "command ";
  fault += kCommand;
  fault += " expected a value for key ";
  fault += kArgument;
  fault += " but the IPC call used a bytes payload";
  return invalid_args(kArgument, kCommand, fault);
}

// The one place that wraps decoding faults with the command and argument names; the functions
// above return the bare text.
util::Result<Request> decode_request(const json& value) {
  auto decoded = decode_unwrapped(value);
  if (!decoded) return util::fail(invalid_args(kArgument, kCommand, decoded.error()));
  return decoded;
}

// Arguments that are not an object get the same text as an object without the key. A key that is
// present with null is passed on and refused as a type fault. Other keys are ignored.
util::Result<Request> decode_sensor_request_arguments(const json& arguments) {
  if (arguments.is_object()) {
    const auto found = arguments.find(kArgument);
    if (found != arguments.end()) return decode_request(*found);
  }
  return util::fail(invalid_args(kArgument, kCommand, missing_required_key(kCommand, kArgument)));
}

}  // namespace halvenor::request
