import { expect, test } from "vitest";
import { identityKey } from "../../src/flows/google";

const base = { enrolled: true, sensor_id: "s1", server_url: "https://free.example/" };

test.each([
  ["free device", { ...base, connection_mode: "free" }, "free/s1/https://free.example//"],
  ["free device with an account", { ...base, connection_mode: "free", google_account: { email: "a@b.example" } }, "free/s1/https://free.example//a@b.example"],
  ["API key device without an account", { ...base, connection_mode: "api_key" }, ""],
  ["API key device with an account", { ...base, connection_mode: "api_key", google_account: {} }, "api_key/s1/https://free.example//"],
  ["organization device", { ...base, connection_mode: "organization" }, ""],
  ["disabled", { ...base, connection_mode: "free", disabled: true }, ""],
  ["being removed", { ...base, connection_mode: "free", desktop_removal: { state: "running" } }, ""],
  ["not enrolled", { connection_mode: "free" }, ""],
])("identity of a %s", (_name, status, key) => expect(identityKey(status)).toBe(key));

test("no status has no identity", () => expect(identityKey(null)).toBe(""));
