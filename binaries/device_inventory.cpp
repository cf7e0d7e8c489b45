// The made-up inventory of the simulated device: the coding agents it detects, a few
// components they pull in and two skills, one component with a finding that needs attention.
#include <array>

#include "device.hpp"

namespace standin {
namespace {

using nlohmann::json;

// One row of the table below. `group` must match one of the three keys that rororid_inventory
// prepares, since it is used directly as the index into the reply. `finding` and `finding_detail`
// are set together or both null, because the detail is read whenever there is a title.
struct Asset {
  const char* group;  // "apps", "components" or "skills"
  const char* id;
  const char* name;
  const char* kind;
  const char* source;
  const char* path;
  const char* version;    // may be null
  const char* publisher;  // may be null
  const char* product;    // the agent's product id, may be null
  const char* approval;   // the organization's review
  const char* description;
  const char* finding;  // title of the one finding, or null
  const char* finding_detail;
};

// The array size has to follow the number of rows: a missing row would leave an entry full of null
// pointers, and `group` and `id` are used without a null check. Within a group, the reply keeps
// the order of the rows.
constexpr std::array<Asset, 9> kAssets = {{
    {"apps", "app-codex", "Codex", "cli", "npm", "~/.codex", "0.46.0", "OpenAI", "codex-cli", "approved",
     "Coding agent in the terminal.", nullptr, nullptr},
    {"apps", "app-claude", "Claude Code", "cli", "npm", "~/.claude", "2.0.14", "Anthropic", "claude-code",
     "approved", "Coding agent in the terminal.", nullptr, nullptr},
    {"apps", "app-cursor", "Cursor", "desktop_app", "applications", "/opt/cursor", "1.7.2", nullptr, "cursor",
     "monitoring", "Code editor with an agent.", nullptr, nullptr},
    {"apps", "app-opencode", "OpenCode", "cli", "npm", "~/.opencode", "0.15.0", nullptr, "opencode", "unapproved",
     "Coding agent in the terminal.", nullptr, nullptr},
    {"components", "npm-mcp-files", "@example/mcp-files", "mcp_server", "npm", "~/.cursor/mcp.json", "1.4.2",
     "Example Tools", nullptr, "approved", "Gives agents read access to project folders.", nullptr, nullptr},
    {"components", "pypi-prompt-cache", "prompt-cache", "python_package", "pypi", "~/.venvs/agents", "0.8.1",
     "Example Labs", nullptr, "approved", "Caches model prompts on disk.", "Outdated release",
     "Version 0.9.0 fixes a path traversal in the cache folder."},
    {"components", "npm-shell-tools", "agent-shell-tools", "package", "npm", "~/.npm-global/lib/node_modules",
     "3.2.0", "Example Tools", nullptr, "monitoring", "Shell helpers for coding agents.", nullptr, nullptr},
    {"skills", "skill-release-notes", "release-notes", "skill", "claude_code",
     "~/.claude/skills/release-notes/SKILL.md", nullptr, nullptr, "claude-code", "approved",
     "Drafts release notes from merged changes.", nullptr, nullptr},
    {"skills", "skill-pdf-reader", "pdf-reader", "skill", "codex", "~/.codex/skills/pdf-reader/SKILL.md", nullptr,
     nullptr, "codex-cli", "monitoring", "Reads PDF files into the conversation.", nullptr, nullptr},
}};

// A null `const char*` must not reach the json string constructor, which would read through it; it
// becomes a JSON null instead.
json text_or_null(const char* text) { return text != nullptr ? json(text) : json(nullptr); }

}  // namespace

// Sorts the table into its groups, then wraps each group with its count. The collection time is
// `now` rounded down to a multiple of 300 seconds, so 1000 becomes 900 and calls within the same
// five minutes give the same reply.
json rororid_inventory(bool local, std::time_t now) {
  // Collected every five minutes.
  const std::string collected = iso_time(now - now % 300);
  // The keys exist from the start, so a group without any rows would still be reported, with an
  // empty list and a total of 0.
  json groups = {{"apps", json::array()}, {"components", json::array()}, {"skills", json::array()}};
  for (const Asset& a : kAssets) {
    json findings = json::array();
    // `findings` is an array, so this list of two pairs is appended as one object with a title and
    // a detail.
    if (a.finding != nullptr) findings.push_back({{"title", a.finding}, {"detail", a.finding_detail}});
    // A local inventory has no organization to review it; its own checks decide.
    const std::string approval = local ? "unavailable" : a.approval;
    // Attention follows from a finding or from the review. "prompt-cache" has a finding and is
    // marked in both kinds of inventory; "OpenCode" is marked only when `local` is false, because
    // a local one replaces its "unapproved" with "unavailable".
    groups[a.group].push_back({{"id", a.id},
                               {"name", a.name},
                               {"kind", a.kind},
                               {"source", a.source},
                               {"path", a.path},
                               {"version", text_or_null(a.version)},
                               {"publisher", text_or_null(a.publisher)},
                               {"scope", "user"},
                               {"root_status", nullptr},
                               {"product", text_or_null(a.product)},
                               {"last_seen_at", collected},
                               {"attention", !findings.empty() || approval == "unapproved"},
                               {"approval_status", approval},
                               {"assessment_status", "complete"},
                               {"metadata", {{"description", a.description}}},
                               {"findings", findings},
                               {"findings_truncated", false}});
  }
  json sources = json::array();
  for (const char* source : {"applications", "packages", "skills"}) {
    sources.push_back({{"source", source}, {"status", "ok"}, {"message", ""}, {"collected_at", collected}});
  }
  json reply = {{"schema_version", 1},
                {"collected_at", collected},
                {"coverage", {{"status", "complete"}, {"sources", sources}}},
                {"groups", json::object()}};
  // The count is taken before the items are moved out, as a moved-from json value is null and has
  // size 0. The totals come to 4 apps, 3 components and 2 skills.
  for (auto& [key, items] : groups.items()) {
    const std::size_t count = items.size();
    reply["groups"][key] = {{"items", std::move(items)}, {"total", count}, {"truncated", false}};
  }
  if (local) reply["source"] = "local";
  return reply;
}

}  // namespace standin
