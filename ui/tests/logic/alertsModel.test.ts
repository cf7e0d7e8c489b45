import { describe, expect, test } from "vitest";
import { alertsButton, confirmedAcknowledgement, connectionKey, newAlerts, notificationTitle, readList, unreceivedIds, type Alert } from "../../src/alerts/model";

const NOW = Date.parse("2026-12-12T12:00:00Z");
const future = "2026-12-13T00:00:00Z";
const KEY = "https://acme.example|s1";
const item = (id: string, over: Record<string, unknown> = {}) => ({ id, title: `T${id}`, expires_at: future, created_at: "2026-12-12T10:00:00Z", ...over });
const list = (items: unknown[], over = {}) => ({ server_url: "https://acme.example", sensor_id: "s1", scope: "ab".repeat(32), items, ...over });
const alertsOf = (reply: unknown, known: Alert[] = []) => {
  const o = readList(reply, KEY, known);
  if (o.kind !== "items") throw new Error(o.kind);
  return o.alerts;
};

describe("alerts model", () => {
  test.each([
    [{ enrolled: true, server_url: "https://acme.example/", sensor_id: "s1" }, KEY],
    [{ enrolled: true, server_url: "https://acme.example", sensor_id: "s1", disabled: true }, ""],
    [{ enrolled: true, server_url: "https://acme.example", sensor_id: "s1", desktop_removal: { state: "x" } }, ""],
    [{ enrolled: true, server_url: "https://acme.example" }, ""],
    [{}, ""],
  ])("connection key of %j", (status, key) => expect(connectionKey(status)).toBe(key));

  test("a reply for another sensor or without items fails; unsupported is told apart", () => {
    expect(readList(list([]), KEY, []).kind).toBe("items");
    expect(readList(list([], { sensor_id: "s2" }), KEY, []).kind).toBe("failed");
    expect(readList(list([], { server_url: "https://acme.example/" }), KEY, []).kind).toBe("items");
    expect(readList(list([], { server_url: "https://acme.example//" }), KEY, []).kind).toBe("failed");
    expect(readList({ ...list([]), items: {} }, KEY, []).kind).toBe("failed");
    expect(readList({ supported: false }, KEY, []).kind).toBe("unsupported");
  });

  test("a list without the page's receipt or acknowledgment keeps them", () => {
    const first = alertsOf(list([item("a")]));
    first[0].acknowledged_at = "2026-12-12T11:00:00Z";
    first[0].received_at = "2026-12-12T10:30:00Z";
    const again = alertsOf(list([item("a")]), first);
    expect(again[0]).toMatchObject({ acknowledged_at: "2026-12-12T11:00:00Z", received_at: "2026-12-12T10:30:00Z" });
  });

  test("new, unreceived and counted alerts leave out expired and unparsable expiries", () => {
    const alerts = alertsOf(
      list([item("a"), item("b", { received_at: "2026-12-12T11:00:00Z" }), item("old", { expires_at: "2026-12-12T11:59:59Z" }), item("bad", { expires_at: "soon" })]),
    );
    const announced = new Set<string>();
    expect(newAlerts(alerts, announced, NOW).map((a) => a.id)).toEqual(["a"]);
    announced.add("a");
    expect(newAlerts(alerts, announced, NOW)).toEqual([]);
    expect(unreceivedIds(alerts, NOW)).toEqual(["a"]);
    expect(notificationTitle(alerts.slice(0, 1))).toBe("Ta");
    expect(notificationTitle(alerts.slice(0, 2))).toBe("2 new security alerts");
    expect(alertsButton(alerts.slice(0, 2))).toEqual({ label: "Alerts (2)", name: "Alerts, 2 awaiting acknowledgment", danger: true });
    expect(alertsButton([])).toEqual({ label: "Alerts", name: "Alerts", danger: false });
  });

  test("an acknowledgment counts only with this alert's non-empty time", () => {
    expect(confirmedAcknowledgement({ items: [{ alert_id: "a", acknowledged_at: "t1", received_at: "t0" }] }, "a")).toEqual({ acknowledged_at: "t1", received_at: "t0" });
    expect(confirmedAcknowledgement({ items: [{ alert_id: "b", acknowledged_at: "t1" }] }, "a")).toBeNull();
    expect(confirmedAcknowledgement({ items: [{ alert_id: "a", acknowledged_at: "" }] }, "a")).toBeNull();
    expect(confirmedAcknowledgement(null, "a")).toBeNull();
  });
});
