#pragma once
// The simulated device behind the stand-in sensor: a self-consistent sensor whose state
// (enrolled or not, connection, guardrails per agent, proxy, alerts) lives in a JSON file
// under its own data directory, "halvenor-standin" in the XDG data home, so that what the
// console does changes what "status" reports next time.
#include <cstdint>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

namespace standin {

// Answers one request object ({"action", "params"}) with a reply object
// {"ok": true, "data": ...} or {"ok": false, "error": "..."}. `seed` gives the first state
// of a device that has none yet.
nlohmann::json handle_request(const nlohmann::json& request, const nlohmann::json& seed);

// ISO 8601 times in UTC, and calendar dates.
std::string iso_time(std::time_t t);
std::string iso_date(std::time_t t);

// Usage and guardrail figures, made up but stable: the same device and period give the
// same numbers, and the current hour or day grows as time passes.
nlohmann::json usage_summary(const nlohmann::json& state, int days, std::time_t now);
nlohmann::json guardrails_summary(const nlohmann::json& state, int days, std::time_t now);

// The inventory of AI applications, supply-chain components and skills on the pretend
// computer, without the connection's identity. A `local` inventory is assessed on this
// device; any other is reviewed by the organization.
nlohmann::json rororid_inventory(bool local, std::time_t now);

// A stable pseudo-random number for a key.
std::uint64_t mix(std::uint64_t key);

}  // namespace standin
