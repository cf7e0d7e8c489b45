// Replies of the scripted sensor shared by the page tests: a connected status and good
// answers of the usage, guardrails and posture panels.
export const SENSOR = "sensor-1";
export const SERVER = "https://acme.example";

// An override of undefined leaves the field out, as a sensor that never sends it would.
export function status(overrides = {}) {
  const reply = {
    enrolled: true,
    connection_mode: "organization",
    running: true,
    service: "running",
    version: "2026.12.1",
    service_version: "2026.12.1",
    sensor_id: SENSOR,
    server_url: SERVER,
    tenant_name: "Acme",
    heartbeat: { last_success_at: new Date().toISOString() },
    telemetry: { enabled: true, queue_depth: 0, received: 10, forwarded: 10, codex_available: true, claude_available: true },
    activity: { queue_depth: 0 },
    hooks: {
      codex: { available: true, installed: true, current: true, config_exists: true, config_path: "/home/u/.codex/hooks.json", control_events: ["PreToolUse", "PostToolUse"] },
      claude: { available: true, installed: false },
    },
    ...overrides,
  };
  for (const key of Object.keys(reply)) if (reply[key] === undefined) delete reply[key];
  return reply;
}

// The status icon's setting as a desktop with a tray answers it.
export const menuBar = { value: { supported: true, enabled: true, available: true, label: "Show in system tray" } };
// An empty inbox of this sensor.
export const noAlerts = { value: { server_url: SERVER + "/", sensor_id: SENSOR, scope: "ab".repeat(32), items: [] } };

// A connected status whose agents are all set up, so that no automatic setup runs.
export function settled(overrides = {}) {
  const s = status(overrides);
  return {
    ...s,
    telemetry: { ...s.telemetry, codex_current: true, claude_current: true },
    hooks: { ...s.hooks, claude: { available: false } },
  };
}

export function usageReply(days, { until = "2026-12-12T16:00:00Z", cost = 1.5 } = {}) {
  const n = days === 1 ? 25 : 30;
  const series = Array.from({ length: n }, (_, i) => {
    const date =
      days === 1 ? new Date(Date.UTC(2026, 11, 11, 16 + i)).toISOString() : new Date(Date.UTC(2026, 10, 13 + i)).toISOString().slice(0, 10);
    const calls = i % 3 === 0 ? 0 : 4;
    const c = calls ? cost * (i % 5 + 1) : 0;
    return {
      date,
      calls,
      priced_calls: calls,
      cost_usd: c,
      breakdown: calls
        ? [
            { application: "codex", model: "gpt-x", tokens: 1000, calls: 2, priced_calls: 2, cost_usd: c * 0.6 },
            { application: "claude_code", model: "opus-qor", tokens: 800, calls: 2, priced_calls: 2, cost_usd: c * 0.4 },
          ]
        : [],
    };
  });
  const total = series.reduce((a, p) => a + p.cost_usd, 0);
  return {
    days,
    granularity: days === 1 ? "hour" : "day",
    timezone: "UTC",
    until,
    series,
    summary: { calls: 80, priced_calls: 79, cost_usd: total, tokens: 19500, cached_input_tokens: 9000, uncached_input_tokens: 3000, output_tokens: 7500 },
    by_model: [
      { name: "gpt-x", calls: 40, priced_calls: 40, tokens: 10000, cost_usd: total * 0.6 },
      { name: "opus-QOR", calls: 40, priced_calls: 39, tokens: 9500, cost_usd: total * 0.4 },
    ],
    by_reasoning_effort: [{ name: "xhigh", calls: 80, priced_calls: 79, tokens: 19500, cost_usd: total }],
    breakdown: [
      { application: "codex", model: "gpt-x", tokens: 10000, calls: 40, priced_calls: 40, cost_usd: total * 0.6 },
      { application: "claude_code", model: "opus-qor", tokens: 9500, calls: 40, priced_calls: 39, cost_usd: total * 0.4 },
    ],
    pending_exports: 0,
    history_incomplete: false,
    source: "local",
  };
}

function counters(shadow, enforce) {
  const sum = {};
  for (const k of Object.keys(shadow)) sum[k] = shadow[k] + enforce[k];
  return sum;
}

export function guardrailsReply(days = 1, overrides = {}) {
  const shadow = { completed: 10, allow: 6, warn: 1, ask: 1, deny: 2, unavailable: 1, pending: 0 };
  const enforce = { completed: 0, allow: 0, warn: 0, ask: 0, deny: 0, unavailable: 0, pending: 0 };
  return {
    supported: true,
    days,
    sensor_id: SENSOR,
    server_url: SERVER + "/",
    mode: "shadow",
    since: "2026-12-11T16:00:00Z",
    until: "2026-12-12T16:00:00Z",
    summary: counters(shadow, enforce),
    by_mode: { shadow, enforce },
    by_agent: [{ product: "codex-cli", last_check_at: "2026-12-12T15:30:00Z" }],
    recent: [
      { id: "a", product: "codex-cli", hook_event: "PreToolUse", created_at: "2026-12-12T15:30:00Z", mode: "shadow", status: "evaluated", evaluated_decision: "deny", returned_decision: "allow", failure_reason: null },
      { id: "b", product: "other-tool", hook_event: "PreToolUse", created_at: "2026-12-12T15:00:00Z", mode: "shadow", status: "unavailable", evaluated_decision: null, returned_decision: null, failure_reason: "timeout" },
    ],
    ...overrides,
  };
}

export function asset(id, overrides = {}) {
  return {
    id,
    name: `asset-${id}`,
    kind: "package",
    source: "npm",
    path: null,
    version: "1.0.0",
    publisher: "Example",
    scope: null,
    root_status: null,
    product: null,
    last_seen_at: "2026-12-12T10:00:00Z",
    attention: false,
    approval_status: "approved",
    assessment_status: "complete",
    metadata: {},
    findings: [],
    findings_truncated: false,
    ...overrides,
  };
}

export function rororidReply(overrides = {}) {
  const components = Array.from({ length: 14 }, (_, i) => asset(`c${i}`, i === 2 ? { attention: true, findings: [{ title: "Known vulnerable", detail: "<b>not html</b>" }] } : {}));
  return {
    sensor_id: SENSOR,
    server_url: SERVER,
    scope: "a".repeat(64),
    supported: true,
    schema_version: 1,
    collected_at: "2026-12-12T10:00:00Z",
    source: "local",
    coverage: { status: "partial", sources: [{ source: "npm", status: "ok", message: "", collected_at: "2026-12-12T10:00:00Z" }] },
    groups: {
      apps: { items: [asset("a1", { name: "Codex", product: "codex-cli", kind: "app" })], total: 1, truncated: false },
      components: { items: components, total: 14, truncated: false },
      skills: { items: [], total: 0, truncated: false },
    },
    assessments: {
      enabled: false,
      state: "disabled",
      billing: { status: "active", available: "12.5", reserved: "0", used: "1", resets_at: null, checked_at: "2026-12-12T10:00:00Z" },
      usage: { credits_charged: "3", credits_reserved: "0", unknown_attempts: 0 },
    },
    ...overrides,
  };
}

// A free plan 10.5 of 200 credits into its week, read five seconds ago.
export function creditsReply(now = Date.now()) {
  return {
    sensor_id: SENSOR,
    server_url: SERVER,
    plan: "free",
    policy: "google_weekly",
    usage: {
      status: "active",
      checked_at: new Date(now - 5_000).toISOString(),
      used: "10.5",
      reserved: "0",
      available: "189.5",
      allowance: "200",
      starts_at: new Date(now - 86_400_000).toISOString(),
      resets_at: new Date(now + 49 * 3_600_000 + 60_000).toISOString(),
    },
  };
}

// In the page: whether the status popover's credit block is done loading (or not there). It asks
// for its figures as the popover opens and changes the popover when they come, so a test that
// looks at the popover waits for this first.
export function creditsSettled() {
  const message = document.getElementById("free-plan-message");
  return document.getElementById("free-plan")?.hidden !== false || message?.hidden !== false || message.textContent !== "Loading credit usage…";
}
