/*
 * Typed read access to the field slots of a request, and the one-line text form of a JSON value. A
 * slot that is empty or holds another type reads as a neutral value (empty text or list, false, 0,
 * nullopt), so a caller that must tell absent from default asks has() first.
 */
#include "request/request.hpp"

namespace halvenor::request {
bool Request::has(Field field) const {
  return !std::holds_alternative<std::monostate>(fields_[static_cast<std::size_t>(field)]);
}

const std::string& Request::text(Field field) const {
  // Static because a reference to it is returned and must outlive the call.
  static const std::string empty;
  const auto* v = std::get_if<std::string>(&fields_[static_cast<std::size_t>(field)]);
  return v ? *v : empty;
}

const std::vector<std::string>& Request::texts(Field field) const {
  static const std::vector<std::string> empty;
  const auto* v = std::get_if<std::vector<std::string>>(&fields_[static_cast<std::size_t>(field)]);
  return v ? *v : empty;
}

bool Request::flag(Field field) const {
  const auto* v = std::get_if<bool>(&fields_[static_cast<std::size_t>(field)]);
  return v ? *v : false;
}

std::uint64_t Request::number(Field field) const {
  const auto* v = std::get_if<std::uint64_t>(&fields_[static_cast<std::size_t>(field)]);
  return v ? *v : 0;
}

std::optional<GuardrailAgent> Request::agent() const {
  const auto* v = std::get_if<GuardrailAgent>(&fields_[static_cast<std::size_t>(Field::agent)]);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<GuardrailDecision> Request::decision() const {
  const auto* v = std::get_if<GuardrailDecision>(&fields_[static_cast<std::size_t>(Field::decision)]);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<std::uint64_t> Request::preview_generation() const {
  if (action_ != Action::EnrollmentPreview || !has(Field::generation)) return std::nullopt;
  return number(Field::generation);
}

std::string compact(const nlohmann::json& value) {
  // Indent -1 keeps everything on one line. The replace handler puts U+FFFD in place of invalid
  // UTF-8, where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace halvenor::request
