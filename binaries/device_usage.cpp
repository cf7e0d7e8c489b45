// Made-up but stable usage and guardrail figures of the simulated device.
#include <array>
#include <cmath>
#include <map>
#include <utility>

#include "device.hpp"

namespace standin {
namespace {

using nlohmann::json;

struct Model {
  const char* application;
  const char* name;
  const char* effort;
  double usd_per_million;  // blended over input and output
  unsigned weight;         // share of the calls
};
// The position in this table is part of the key from which bucket draws its numbers, so reordering
// the rows changes the figures of every model that moves.
constexpr std::array<Model, 4> kModels = {{
    {"codex", "gpt-5.1-codex", "medium", 3.4, 5},
    {"claude_code", "claude-sonnet-4.5", "high", 6.0, 4},
    {"cursor", "composer-1", "none", 2.1, 2},
    {"opencode", "qwen3-coder", "low", 0.9, 1},
}};

// Running sums. In what bucket returns, `cached`, `uncached` and `output` add up to `tokens`, and
// adding field by field keeps that true for the sums.
struct Totals {
  std::uint64_t calls = 0, tokens = 0, cached = 0, uncached = 0, output = 0;
  double cost = 0;
  void add(const Totals& o) {
    calls += o.calls, tokens += o.tokens, cached += o.cached, uncached += o.uncached;
    output += o.output, cost += o.cost;
  }
};

// Rounds to four decimals, that is to hundredths of a cent: 0.012345 becomes 0.0123.
double cents(double usd) { return std::round(usd * 10000.0) / 10000.0; }

// One model's figures in one bucket; `fraction` scales the bucket still in progress.
Totals bucket(std::uint64_t seed, std::uint64_t index, std::size_t model, double scale, double fraction) {
  // With four models, `index * 31 + model` differs for each pair of bucket and model, and the
  // device's seed is mixed in on top. Nothing else enters the draw, so asking again gives the same
  // numbers.
  std::uint64_t r = mix(seed ^ mix(index * 31 + model));
  // The draw is 0 to 8, multiplied by the weight. At scale 1 the first model has at most 8 * 5 =
  // 40 calls in an hour, and a draw of 0 leaves the model out of that bucket.
  double calls = static_cast<double>(r % 9) * kModels[model].weight * scale * fraction;
  Totals t;
  // The cast drops the fraction, so a bucket in progress grows by whole calls: a draw of 3 with
  // weight 5 gives 7 calls halfway through and 15 at the end.
  t.calls = static_cast<std::uint64_t>(calls);
  // Between 2500 and 8499 tokens, taken from higher bits than the calls. It does not depend on
  // `fraction`, so a growing bucket keeps its tokens per call.
  std::uint64_t per_call = 2500 + (r >> 20) % 6000;
  t.tokens = t.calls * per_call;
  t.cached = t.tokens * 55 / 100;
  t.output = t.tokens * 12 / 100;
  // Taking the remainder makes the parts add up despite integer division: 17507 tokens split into
  // 9628 cached, 2100 output and 5779 uncached.
  t.uncached = t.tokens - t.cached - t.output;
  t.cost = static_cast<double>(t.tokens) / 1e6 * kModels[model].usd_per_million;
  return t;
}

// An empty application or model name leaves that key out of the row.
json row(const std::string& application, const std::string& model, const Totals& t) {
  json r = {{"tokens", t.tokens}, {"calls", t.calls}, {"priced_calls", t.calls}, {"cost_usd", cents(t.cost)}};
  if (!application.empty()) r["application"] = application;
  if (!model.empty()) r["model"] = model;
  return r;
}

json cost_row(const std::string& name, const Totals& t) {
  return {{"name", name}, {"calls", t.calls}, {"priced_calls", t.calls}, {"tokens", t.tokens},
          {"cost_usd", cents(t.cost)}};
}

json counters(std::uint64_t r, double scale) {
  // Each counter reads its own bits of `r` and is scaled afterwards, so with scale 22 a warn draw
  // of 0 to 3 becomes 0, 22, 44 or 66.
  auto n = [&](int shift, std::uint64_t mod) {
    return static_cast<std::uint64_t>(static_cast<double>((r >> shift) % mod) * scale);
  };
  // "completed" is the sum of these four decisions; "unavailable" is counted outside it.
  std::uint64_t allow = n(0, 60), warn = n(8, 4), ask = n(16, 3), deny = n(24, 3);
  return {{"completed", allow + warn + ask + deny}, {"allow", allow}, {"warn", warn}, {"ask", ask},
          {"deny", deny}, {"unavailable", n(32, 2)}, {"pending", 0}};
}

}  // namespace

// Draws each model's figures per time bucket and adds them up along the way by point, model and
// effort. `state` must be a JSON object, since `value` throws on other types; a missing seed falls
// back to 7.
json usage_summary(const json& state, int days, std::time_t now) {
  const bool enrolled = state.value("enrolled", false);
  const std::uint64_t seed = state.value("seed", std::uint64_t{7});
  const bool hourly = days == 1;
  // One day is shown as the hour in progress plus the 24 full hours before it. Longer periods have
  // one point per day, today included.
  const int points = hourly ? 25 : days;
  const std::time_t step = hourly ? 3600 : 86400;
  // Rounds down to the start of the hour or UTC day: with hourly steps, 1000000 becomes 997200.
  const std::time_t current = now - now % step;
  // A device that is not enrolled gets scale 0. Its series still has all its points, but with zero
  // calls and empty breakdowns.
  const double scale = enrolled ? (hourly ? 1.0 : 8.0) : 0.0;

  Totals summary;
  std::array<Totals, kModels.size()> by_model{};
  std::map<std::string, Totals> by_effort;
  json series = json::array();
  for (int i = points - 1; i >= 0; --i) {
    const std::time_t start = current - i * step;
    // Only the newest bucket is partial: 900 seconds into an hour gives 0.25.
    const double fraction = i == 0 ? static_cast<double>(now - start) / static_cast<double>(step) : 1.0;
    Totals point;
    json breakdown = json::array();
    for (std::size_t m = 0; m < kModels.size(); ++m) {
      // The index comes from absolute time, not from `i`, so a past bucket keeps its figures while
      // the window slides. Days are drawn separately and are not the sum of their hours.
      Totals t = bucket(seed, static_cast<std::uint64_t>(start / step) * (hourly ? 1 : 977), m, scale, fraction);
      if (t.calls == 0) continue;
      point.add(t);
      by_model[m].add(t);
      by_effort[kModels[m].effort].add(t);
      breakdown.push_back(row(kModels[m].application, kModels[m].name, t));
    }
    // Sums hold unrounded costs; rounding happens only on output, so the rounded points may differ
    // slightly from the summary.
    summary.add(point);
    series.push_back({{"date", hourly ? iso_time(start) : iso_date(start)},
                      {"calls", point.calls},
                      {"priced_calls", point.calls},
                      {"cost_usd", cents(point.cost)},
                      {"breakdown", breakdown}});
  }

  json models = json::array(), efforts = json::array(), breakdown = json::array();
  for (std::size_t m = 0; m < kModels.size(); ++m) {
    if (by_model[m].calls == 0) continue;
    models.push_back(cost_row(kModels[m].name, by_model[m]));
    breakdown.push_back(row(kModels[m].application, kModels[m].name, by_model[m]));
  }
  for (const auto& [effort, t] : by_effort) efforts.push_back(cost_row(effort, t));

  json reply = {
      {"days", days},
      {"timezone", "UTC"},
      {"until", iso_time(current + step)},
      {"series", series},
      {"summary", {{"calls", summary.calls}, {"priced_calls", summary.calls},
                   {"cost_usd", cents(summary.cost)}, {"tokens", summary.tokens},
                   {"cached_input_tokens", summary.cached},
                   {"uncached_input_tokens", summary.uncached},
                   {"output_tokens", summary.output}}},
      {"by_model", models},
      {"by_reasoning_effort", efforts},
      {"breakdown", breakdown},
      {"pending_exports", 0},
      {"history_incomplete", false},
      {"source", "local"},
  };
  if (hourly) reply["granularity"] = "hour";
  else reply["granularity"] = "day";
  return reply;
}

json guardrails_summary(const json& state, int days, std::time_t now) {
  const std::uint64_t seed = state.value("seed", std::uint64_t{7});
  const double scale = days == 1 ? 1.0 : 22.0;
  // The hour number is part of the key, so the counters and decisions stay the same until the next
  // full hour.
  const std::uint64_t r = mix(seed ^ static_cast<std::uint64_t>(now / 3600));
  json shadow = counters(r, scale);
  json enforce = {{"completed", 0}, {"allow", 0}, {"warn", 0}, {"ask", 0}, {"deny", 0},
                  {"unavailable", 0}, {"pending", 0}};
  json recent = json::array();
  const char* products[] = {"codex-cli", "claude-code", "cursor"};
  const char* events[] = {"PreToolUse", "UserPromptSubmit", "PostToolUse"};
  // Entry `i` lies 7 * i to 7 * i + 4 minutes back, so the list runs from newest to oldest without
  // overlap.
  for (int i = 0; i < 5; ++i) {
    std::uint64_t k = mix(r + static_cast<std::uint64_t>(i));
    const bool denied = k % 11 == 0;
    std::string id = std::to_string(k);
    // A 64-bit number has at most 20 decimal digits; padding to 32 keeps the `substr` offsets
    // below in range.
    id = (id + "00000000000000000000000000000000").substr(0, 32);
    for (char& c : id) c = "0123456789abcdef"[(c - '0') % 16];
    // Laid out as a UUID of 8-4-4-4-12 characters. The literal 4 is the version digit and takes
    // the place of the character at offset 12, which is skipped. A "deny" here is only evaluated:
    // in shadow mode the returned decision is still "allow".
    recent.push_back({{"id", id.substr(0, 8) + "-" + id.substr(8, 4) + "-4" + id.substr(13, 3) + "-" +
                                 id.substr(16, 4) + "-" + id.substr(20, 12)},
                      {"product", products[k % 3]},
                      {"hook_event", events[(k >> 8) % 3]},
                      {"created_at", iso_time(now - static_cast<std::time_t>(60 * (i * 7 + k % 5)))},
                      {"mode", "shadow"},
                      {"status", "evaluated"},
                      {"evaluated_decision", denied ? "deny" : "allow"},
                      {"returned_decision", "allow"},
                      {"failure_reason", nullptr}});
  }
  json by_agent = json::array();
  for (const char* p : products) by_agent.push_back({{"product", p}, {"last_check_at", iso_time(now - 120)}});
  // The period includes today, so 7 days start 6 days back and 1 day starts and ends on the same
  // date.
  return {{"supported", true},
          {"days", days},
          {"mode", "shadow"},
          {"since", iso_date(now - (days - 1) * 86400)},
          {"until", iso_date(now)},
          {"summary", shadow},
          {"by_mode", {{"shadow", shadow}, {"enforce", enforce}}},
          {"by_agent", by_agent},
          {"recent", recent}};
}

}  // namespace standin
