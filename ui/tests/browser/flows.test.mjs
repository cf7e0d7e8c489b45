// The connection flows in the built page: welcome choices, enrollment link with its preview
// and certificate, and the dialogs around them, against the scripted console library.
//
//   node tests/browser/flows.test.mjs --dist DIST --policy-tool TOOL --shots DIR [--part connecting|dialogs]
import assert from "node:assert/strict";
import { test } from "node:test";
import { SERVER, status } from "./fixtures.mjs";
import { answered, calls, openPage, pageSuite, requestKey, screenshot, suiteParts } from "./harness.mjs";

const suite = pageSuite();
const describePart = suiteParts(["connecting", "dialogs"]);
const shots = suite.shots;

const WELCOME = { enrolled: false, running: true, service: "running" };
const PREVIEW = {
  tenant: { id: "0b6f5a0e-2f7c-4d3e-9a52-0c3f9f4c1a11", name: "Acme <b>Labs</b>" },
  server_url: "https://acme.example/",
  expires_at: "2026-12-20T10:30:00Z",
};

async function start(replies, options = {}) {
  const opened = await openPage(suite, { script: { replies: { status: { value: WELCOME }, ...replies } }, ...options });
  await opened.page.waitForFunction(() => document.getElementById("setup-choices")?.hidden === false);
  return opened;
}

const sent = async (page, action) => (await calls(page)).filter((c) => requestKey(c) === action).map((c) => c.args.request);
const text = (page, id) => page.evaluate((i) => document.getElementById(i)?.textContent ?? null, id);
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i)?.hidden ?? null, id);
const disabled = (page, id) => page.evaluate((i) => document.getElementById(i)?.disabled ?? null, id);

async function chooseOrganization(page) {
  await page.click("#choose-organization");
  await page.waitForFunction(() => document.getElementById("connect-card")?.hidden === false);
}

describePart("connecting", "enrollment link", () => {
  test("quick typing sends one invalidation per edit and one preview; connecting sends the preview's tenant and empties the form", async () => {
    const generations = [1, 2, 3, 4, 5, 6, 7, 8].map((generation) => ({ value: { generation } }));
    const { page, problems, close } = await start({
      "enrollment.preview.invalidate": generations,
      "enrollment.preview": { value: PREVIEW },
      "enrollment.connect": { error: "The enrollment link has expired." },
    });
    await chooseOrganization(page);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "enrollment-link");
    assert.equal(await hidden(page, "setup-choices"), true);
    assert.equal(await hidden(page, "health-card"), true);
    assert.equal(await disabled(page, "connect-link"), true);

    // Every keystroke lands in one task, so no pause of a loaded machine can fall between two
    // edits and let the debounce fire early: the page sees "quick typing" every time.
    await page.evaluate((typed) => {
      const input = document.getElementById("enrollment-link");
      for (let i = 1; i <= typed.length; i += 1) {
        input.value = typed.slice(0, i);
        input.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: typed[i - 1] }));
      }
    }, "https");
    await page.waitForFunction(() => document.getElementById("link-preview")?.hidden === false);
    const previews = await sent(page, "enrollment.preview");
    assert.equal((await sent(page, "enrollment.preview.invalidate")).length, 6);
    assert.deepEqual(previews, [{ action: "enrollment.preview", link: "https", generation: 6 }]);
    assert.equal(await text(page, "link-organization"), "Acme <b>Labs</b>");
    assert.equal(await page.evaluate(() => document.querySelector("#link-organization b")), null);
    assert.equal(await text(page, "link-server"), "https://acme.example/");
    assert.equal(await text(page, "link-feedback"), "Expires Dec 20, 2026, 10:30 AM.");
    assert.equal(await disabled(page, "connect-link"), false);
    await screenshot(page, shots, "enrollment-preview.png");

    await page.click("#connect-link");
    await page.waitForFunction(() => document.getElementById("notice-message")?.textContent === "The enrollment link has expired.");
    assert.deepEqual(await sent(page, "enrollment.connect"), [
      { action: "enrollment.connect", link: "https", tenant_id: PREVIEW.tenant.id },
    ]);
    assert.equal(await page.inputValue("#enrollment-link"), "");
    assert.equal(await disabled(page, "connect-link"), true);
    assert.equal(await hidden(page, "link-preview"), true);
    assert.equal(await text(page, "link-feedback"), "Use the enrollment link from your administrator.");

    await page.click("#back-to-choices");
    await page.waitForFunction(() => document.getElementById("setup-choices")?.hidden === false);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "choose-organization");
    assert.deepEqual(problems, []);
    await close();
  });

  test("failures stand in the hint: a refused preview, a bad invalidation generation, and a stale reply is never shown", async () => {
    const { page, close } = await start({
      "enrollment.preview.invalidate": [{ value: { generation: 1 } }, { value: { generation: 2 } }, { value: { generation: 2 ** 53 } }, { value: { generation: 4 } }],
      "enrollment.preview": [{ error: "The enrollment link is not valid." }, { value: PREVIEW }],
    });
    await chooseOrganization(page);
    await page.fill("#enrollment-link", "bad");
    await page.waitForFunction(() => document.getElementById("link-feedback")?.classList.contains("error-text"));
    assert.equal(await text(page, "link-feedback"), "The enrollment link is not valid.");
    assert.equal(await disabled(page, "connect-link"), true);
    assert.equal(await page.inputValue("#enrollment-link"), "bad");

    await page.fill("#enrollment-link", "bad2");
    await page.waitForFunction(() => document.getElementById("link-feedback")?.textContent !== "Checking enrollment link…");
    assert.equal(await text(page, "link-feedback"), "Could not reset the enrollment preview. Edit the link to try again.");
    assert.equal((await sent(page, "enrollment.preview")).length, 1);

    // A preview held until the link changed again is dropped; the newer link's preview shows.
    await page.evaluate(() => window.__standIn.setReply("enrollment.preview", { hold: true }));
    await page.fill("#enrollment-link", "first");
    await page.waitForFunction(() => window.__standIn.calls.filter((c) => c.args?.request?.action === "enrollment.preview").length === 2);
    await page.evaluate(() =>
      window.__standIn.setReply("enrollment.preview", {
        value: { tenant: { id: "x", name: "" }, server_url: "https://second.example", expires_at: "2026-12-21T00:00:00Z" },
      }),
    );
    await page.fill("#enrollment-link", "second");
    await page.waitForFunction(() => document.getElementById("link-preview")?.hidden === false);
    await page.evaluate(() => window.__standIn.release("enrollment.preview", { value: { tenant: { id: "old", name: "Old" }, server_url: "https://old.example" } }));
    // The stale preview would be drawn while its answer is handled.
    await answered(page);
    assert.equal(await text(page, "link-organization"), "N/A");
    assert.equal(await text(page, "link-server"), "https://second.example");
    await close();
  });

  test("certificate file: checks in order, a chosen file rides with the preview, and another origin drops it", async () => {
    const { page, close } = await start({
      "enrollment.preview.invalidate": { value: { generation: 1 } },
      "enrollment.preview": { value: PREVIEW },
    });
    await chooseOrganization(page);
    await page.click("#certificate-options summary");
    const pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const file = (name, body) => ({ name, mimeType: "application/x-pem-file", buffer: Buffer.from(body, "latin1") });
    const feedback = () => text(page, "certificate-feedback");

    const cases = [
      { link: "", file: file("ca.pem", pem), expect: "Paste an HTTPS enrollment link before choosing its certificate." },
      { link: "http://acme.example/e", file: file("ca.pem", pem), expect: "Paste an HTTPS enrollment link before choosing its certificate." },
      { link: "https://acme.example/e", file: file("empty.pem", ""), expect: "Choose a PEM certificate file of at most 32 KiB." },
      { link: "https://acme.example/e", file: file("big.pem", "A".repeat(32769)), expect: "Choose a PEM certificate file of at most 32 KiB." },
      { link: "https://acme.example/e", file: file("latin.pem", pem + "\u00e9"), expect: "Choose an ASCII PEM certificate file." },
    ];
    for (const c of cases) {
      await page.fill("#enrollment-link", c.link);
      await page.setInputFiles("#enrollment-ca", c.file);
      await page.waitForFunction((t) => document.getElementById("certificate-feedback")?.textContent === t, c.expect);
      assert.equal(await text(page, "link-feedback"), "Choose a valid certificate or edit the enrollment link to try again.", c.file.name);
      assert.equal(await page.evaluate(() => document.getElementById("enrollment-ca").files.length), 0);
    }

    await page.fill("#enrollment-link", "https://acme.example/e");
    await page.setInputFiles("#enrollment-ca", file("full.pem", "A".repeat(32768)));
    await page.waitForFunction(() => document.getElementById("certificate-feedback")?.textContent === "full.pem selected for https://acme.example.");
    await page.waitForFunction(() => document.getElementById("link-preview")?.hidden === false);
    const last = (await sent(page, "enrollment.preview")).at(-1);
    assert.equal(last.ca_certificate.length, 32768);
    assert.equal(await hidden(page, "remove-certificate"), false);

    await page.fill("#enrollment-link", "https://acme.example/other");
    assert.equal(await feedback(), "full.pem selected for https://acme.example.");
    await page.fill("#enrollment-link", "https://elsewhere.example/e");
    assert.equal(await feedback(), "Paste your link first. PEM files only, up to 32 KiB.");
    assert.equal(await hidden(page, "remove-certificate"), true);
    await page.waitForFunction(() => document.getElementById("link-preview")?.hidden === false);
    assert.equal((await sent(page, "enrollment.preview")).at(-1).ca_certificate, undefined);
    await close();
  });
});

describePart("connecting", "welcome choices", () => {
  test("a rate-limited free setup offers an API key", async () => {
    const { page, close } = await start({ "free.connect": { error: "Free setup is rate limited. Try again tomorrow." } });
    assert.equal(await hidden(page, "use-api-key"), true);
    await page.click("#continue-free");
    await page.waitForFunction(() => document.getElementById("use-api-key")?.hidden === false);
    assert.equal((await sent(page, "free.connect")).length, 1);
    await screenshot(page, shots, "welcome-api-key.png");
    await close();
  });

  test("Google sign-in after a free setup that did not enroll in free mode explains how to finish", async () => {
    const { page, close } = await start({ "free.connect": { value: {} } });
    await page.click("#setup-google-signin");
    await page.waitForFunction(() => document.getElementById("notice-message")?.textContent?.startsWith("Free setup completed"));
    assert.equal(
      await text(page, "notice-message"),
      "Free setup completed, but Google sign-in could not start. When the sensor is available, open sensor status and select Sign in with Google to finish.",
    );
    await close();
  });

  test("the data-use dialog is modal and gives the focus back", async () => {
    const { page, close } = await start({});
    await page.click("#data-use");
    assert.equal(await page.evaluate(() => document.getElementById("data-use-dialog").open), true);
    assert.equal((await page.locator("#data-use-dialog p").count()), 3);
    await page.click("#close-data-use");
    assert.equal(await page.evaluate(() => document.getElementById("data-use-dialog").open), false);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "data-use");
    await close();
  });
});

// The shared connected status, bare: no organization name, activity or agent hooks.
const enrolled = (overrides = {}) =>
  status({ server_url: SERVER + "/", tenant_name: undefined, telemetry: { enabled: true }, activity: undefined, hooks: undefined, ...overrides });

async function startEnrolled(replies, options = {}) {
  const opened = await openPage(suite, { script: { replies: { status: { value: enrolled() }, ...replies } }, ...options });
  await opened.page.waitForFunction(() => document.getElementById("health-title")?.textContent !== "Checking sensor…");
  return opened;
}

describePart("dialogs", "network proxy", () => {
  test("the popover row opens the dialog prefilled; a save keeps a saved password, closes after the answer and refreshes the status", async () => {
    const stored = { mode: "manual", url: "http://proxy.example.com:8080", bypass: ["a.example", "*.b.example"], username: "ann", password_saved: true };
    const { page, problems, close } = await startEnrolled({
      status: { value: enrolled({ network_proxy: { mode: "manual", url: "http://proxy.example.com:8080" } }) },
      "proxy.status": { value: stored },
      "proxy.save": { hold: true },
    });
    await page.click("#sensor-status");
    await page.waitForFunction(() => document.getElementById("proxy-row")?.hidden === false);
    assert.equal(await text(page, "proxy-summary"), "Through proxy proxy.example.com:8080");
    await page.click("#proxy-settings");
    await page.waitForFunction(() => document.getElementById("proxy-dialog")?.open);
    const filled = await page.evaluate(() => ({
      manual: document.getElementById("proxy-manual").checked,
      url: document.getElementById("proxy-url").value,
      bypass: document.getElementById("proxy-bypass").value,
      auth: document.getElementById("proxy-auth").checked,
      user: document.getElementById("proxy-username").value,
      placeholder: document.getElementById("proxy-password").placeholder,
      focus: document.activeElement?.id,
    }));
    assert.deepEqual(filled, { manual: true, url: stored.url, bypass: "a.example, *.b.example", auth: true, user: "ann", placeholder: "Saved password", focus: "proxy-url" });
    await screenshot(page, shots, "proxy-dialog.png");

    await page.click("#save-proxy");
    await page.waitForFunction(() => document.getElementById("proxy-test-result")?.textContent === "Saving and restarting the sensor…");
    assert.equal(await disabled(page, "save-proxy"), true);
    assert.equal(await disabled(page, "cancel-proxy"), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => document.getElementById("proxy-dialog").open), true);
    assert.deepEqual((await sent(page, "proxy.save"))[0], {
      action: "proxy.save",
      mode: "manual",
      url: stored.url,
      bypass: ["a.example", "*.b.example"],
      username: "ann",
    });
    const statusReads = (await sent(page, "status")).length;
    await page.evaluate((s) => window.__standIn.release("proxy.save", { value: s }), stored);
    await page.waitForFunction(() => !document.getElementById("proxy-dialog").open);
    await page.waitForFunction((n) => window.__standIn.calls.filter((c) => c.args?.request?.action === "status").length > n, statusReads);
    await page.waitForFunction(() => document.activeElement?.id === "proxy-settings");
    assert.deepEqual(problems, []);
    await close();
  });

  test("page checks stop the request and focus the field; a test shows the sensor's message; a refusal stands in the error line", async () => {
    const { page, close } = await startEnrolled({
      "proxy.status": { value: { mode: "direct" } },
      "proxy.test": [{ value: { ok: false, message: "The proxy refused the connection." } }, { error: "Enter valid proxy settings." }],
    });
    await page.click("#change-connection");
    await page.click("#settings-proxy");
    await page.waitForFunction(() => document.getElementById("proxy-dialog")?.open);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "proxy-direct");
    assert.equal(await hidden(page, "proxy-fields"), true);
    assert.equal(await disabled(page, "test-proxy"), true);
    await page.check("#proxy-manual");
    await page.fill("#proxy-url", "http://ann:pw@proxy.example.com:8080");
    await page.click("#test-proxy");
    assert.equal(await text(page, "proxy-error"), "Enter the user name and password separately, not in the URL.");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "proxy-url");
    await page.fill("#proxy-url", "http://proxy.example.com:8080");
    await page.fill("#proxy-bypass", "ok.example; -bad");
    await page.click("#test-proxy");
    assert.equal(await text(page, "proxy-error"), "“-bad” is not a host name, domain, or IP address.");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "proxy-bypass");
    assert.equal((await sent(page, "proxy.test")).length, 0);

    await page.fill("#proxy-bypass", "OK.example  ok.example");
    await page.click("#test-proxy");
    await page.waitForFunction(() => document.getElementById("proxy-test-result")?.textContent === "The proxy refused the connection.");
    assert.equal(await page.evaluate(() => document.getElementById("proxy-test-result").classList.contains("error-text")), true);
    assert.deepEqual((await sent(page, "proxy.test"))[0].bypass, ["ok.example"]);
    await page.click("#test-proxy");
    await page.waitForFunction(() => document.getElementById("proxy-error")?.textContent === "Enter valid proxy settings.");
    assert.equal(await text(page, "proxy-test-result"), "");
    await page.click("#cancel-proxy");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "settings-proxy");
    await close();
  });

  test("a stored setting that cannot be read is named and cannot be saved over", async () => {
    const { page, close } = await startEnrolled({ "proxy.status": { error: "The sensor did not answer in time." } });
    await page.click("#change-connection");
    await page.click("#settings-proxy");
    await page.waitForFunction(() => document.getElementById("proxy-dialog")?.open);
    assert.equal(await text(page, "proxy-error"), "The sensor did not answer in time.");
    assert.equal(await page.evaluate(() => document.getElementById("proxy-direct").checked), true);
    assert.equal(await disabled(page, "save-proxy"), true);
    await page.keyboard.press("Enter");
    assert.equal((await sent(page, "proxy.save")).length, 0);
    await close();
  });
});

describePart("dialogs", "settings and removal", () => {
  test("on this platform no removal control shows, whatever the status says", async () => {
    const { page, close } = await startEnrolled({
      status: { value: enrolled({ desktop_removal: { state: "complete" } }) },
      "desktop.capabilities": { value: { removal_supported: false, native_uninstaller: false } },
    });
    // The removal controls follow the status and the capabilities answers, whichever comes last.
    await answered(page);
    const visible = await page.evaluate(() =>
      ["remove-app", "resume-app", "trash-app", "delete-data-label", "removal-actions"].filter((id) => {
        const node = document.getElementById(id);
        return node && node.offsetParent !== null;
      }),
    );
    assert.deepEqual(visible, []);
    await close();
  });

  test("Settings without a readable status has no connection card; closing empties the link and sends an invalidation", async () => {
    const { page, close } = await openPage(suite, {
      script: { replies: { status: { error: "The sensor did not answer." }, "enrollment.preview.invalidate": { value: { generation: 1 } } } },
    });
    await page.waitForFunction(() => document.getElementById("health-title")?.textContent !== "Checking sensor…");
    await page.click("#change-connection");
    const shown = await page.evaluate(() => ({
      open: document.getElementById("connection-dialog").open,
      card: document.getElementById("connect-card").hidden,
      proxy: document.getElementById("settings-proxy")?.closest("dialog")?.id,
    }));
    assert.deepEqual(shown, { open: true, card: true, proxy: "connection-dialog" });
    await page.evaluate(() => {
      document.getElementById("enrollment-link").value = "https://left.example/behind";
    });
    const before = (await sent(page, "enrollment.preview.invalidate")).length;
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.getElementById("connection-dialog").open);
    assert.equal(await page.inputValue("#enrollment-link"), "");
    assert.equal((await sent(page, "enrollment.preview.invalidate")).length, before + 1);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "change-connection");
    await close();
  });

  test("with removal supported: delete data and move to Trash, a refusal in the dialog, then only the move remains", async () => {
    const complete = enrolled({ desktop_removal: { state: "complete" } });
    const { page, close } = await startEnrolled({
      status: { value: complete },
      "desktop.capabilities": { value: { removal_supported: true, native_uninstaller: false } },
      "desktop.trash": { error: "The local folder is in use." },
    });
    await page.waitForFunction(() => document.getElementById("trash-app")?.hidden === false);
    assert.equal(await hidden(page, "remove-app"), true);
    await page.evaluate(() => {
      const box = document.getElementById("delete-data");
      box.checked = true;
      box.dispatchEvent(new Event("change"));
    });
    assert.equal(await text(page, "trash-app"), "Delete data and move to Trash");
    await page.evaluate(() => document.getElementById("trash-app").click());
    await page.waitForFunction(() => document.getElementById("remove-dialog").open);
    assert.equal(await text(page, "remove-title"), "Delete local data?");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "cancel-remove");
    await page.click("#confirm-remove");
    await page.waitForFunction(() => document.getElementById("remove-error")?.hidden === false);
    assert.equal(await text(page, "remove-error"), "The local folder is in use.");
    assert.equal(await text(page, "confirm-remove"), "Delete data and move to Trash");
    const [first] = await calls(page).then((all) => all.filter((c) => requestKey(c) === "desktop.trash"));
    assert.equal(first.args.request.delete_data, true);
    assert.match(String(first.args.onProgress), /^__CHANNEL__:/);

    await page.evaluate((s) => window.__standIn.setReply("status", { value: s }), { ...complete, desktop_removal: { state: "complete", data_deleted: true } });
    await page.evaluate(() => window.__standIn.setReply("desktop.trash", { error: "Trash is not available." }));
    await page.click("#confirm-remove");
    await page.waitForFunction(() => document.getElementById("remove-title")?.textContent === "Local data deleted");
    assert.equal(await text(page, "remove-description"), "Local cleanup finished. Retry moving Halvenor to Trash.");
    assert.equal(await text(page, "confirm-remove"), "Move app to Trash");
    await page.click("#confirm-remove");
    await page.waitForFunction(() => window.__standIn.calls.filter((c) => c.args?.request?.action === "desktop.trash").length === 3);
    const third = (await sent(page, "desktop.trash"))[2];
    assert.equal(third.delete_data, undefined);
    await close();
  });
});

describePart("dialogs", "about", () => {
  test("notices, the support failure text, backdrop closing and a fresh state on reopening", async () => {
    const { page, problems, close } = await startEnrolled({ "desktop.support": { error: "Could not open your email app." } });
    await page.click("#show-about");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "about-title");
    assert.equal(await page.getAttribute("#show-about", "aria-expanded"), "true");
    await page.click("#show-licenses");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "licenses-title");
    const entries = await page.$$eval("#about-licenses details", (all) => all.map((d) => [d.querySelector("summary").textContent, d.querySelector("pre").textContent.length > 500]));
    assert.deepEqual(entries.map((e) => e[0]), ["Geist fonts", "osquery (macOS)", "Apache License 2.0", "osquery Python bindings (macOS)", "osquery Python patent grant (macOS)"]);
    assert.deepEqual(entries.filter((e) => e[0] !== "osquery (macOS)" && !e[1]).map((e) => e[0]), [], "licences shown without their text");
    await page.click("#about-licenses [role=listitem]:nth-child(3) summary");

    await page.click("#contact-support");
    await page.waitForFunction(() => document.getElementById("about-support-error")?.hidden === false);
    const address = await page.evaluate(() => document.getElementById("contact-support").getAttribute("href").slice("mailto:".length));
    assert.equal(await text(page, "about-support-error"), `Could not open your email app. Email ${address} for support.`);
    assert.equal(page.url().startsWith("mailto:"), false);
    await screenshot(page, shots, "about-licenses.png");

    // Inside the box, its margins included, nothing closes; the backdrop closes.
    const box = await page.locator("#about-dialog").boundingBox();
    await page.mouse.click(box.x + 3, box.y + 3);
    assert.equal(await page.evaluate(() => document.getElementById("about-dialog").open), true);
    await page.mouse.click(2, box.y + 10);
    assert.equal(await page.evaluate(() => document.getElementById("about-dialog").open), false);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "show-about");

    await page.click("#show-about");
    const reopened = await page.evaluate(() => ({
      error: document.getElementById("about-support-error").hidden,
      section: document.getElementById("about-licenses").hidden,
      toggle: document.getElementById("show-licenses").getAttribute("aria-expanded"),
      entryOpen: document.querySelectorAll("#about-licenses details")[2].open,
    }));
    assert.deepEqual(reopened, { error: true, section: true, toggle: "false", entryOpen: true });
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.getElementById("show-about").getAttribute("aria-expanded") === "false");
    assert.deepEqual(problems, []);
    await close();
  });
});

describePart("dialogs", "device simulation", () => {
  test("absent on this platform; where enabled a refused start needs attention, a refused stop stays running, a failed read keeps the counts", async () => {
    {
      // The button and the timer of later reads would come with the answer to the first read;
      // once it is handled, more than a read period of the page's time passes.
      const { page, close } = await startEnrolled({ "simulation.status": { value: { enabled: false } } }, { clock: "installed" });
      await answered(page);
      await page.clock.runFor(2300);
      await answered(page);
      assert.equal(await page.$("#show-simulation"), null);
      assert.equal((await sent(page, "simulation.status")).length, 1);
      await close();
    }
    const running = { enabled: true, state: "running", configured: true, destination: "https://test.example", enrolled: 100, records_sent: 5000, errors: 0 };
    const { page, close } = await startEnrolled({
      "simulation.status": { value: { enabled: true, state: "stopped", configured: true, destination: "https://test.example" } },
      "simulation.start": { error: "Device simulation is unavailable in this build." },
    });
    await page.waitForSelector("#show-simulation");
    assert.equal(await page.getAttribute("#show-simulation", "title"), "Simulate 100 devices");
    await page.click("#show-simulation");
    await page.click("#simulation-action");
    await page.waitForFunction(() => document.getElementById("simulation-state")?.textContent === "Needs attention");
    assert.equal(await text(page, "simulation-error"), "Device simulation is unavailable in this build.");
    // The next status read still says "stopped": it tells nothing new, and the answer to the
    // click stays on screen instead of vanishing with the first poll.
    const reads = (await sent(page, "simulation.status")).length;
    await page.waitForFunction((n) => window.__standIn.calls.filter((c) => c.args?.request?.action === "simulation.status").length > n, reads);
    await answered(page);
    assert.equal(await text(page, "simulation-state"), "Needs attention");
    assert.equal(await text(page, "simulation-error"), "Device simulation is unavailable in this build.");

    await page.evaluate((r) => window.__standIn.setReply("simulation.status", { value: r }), running);
    await page.waitForFunction(() => document.getElementById("simulation-state")?.textContent === "Running");
    assert.equal(await text(page, "simulation-counts"), "100/100 enrolled · 5,000 records sent · 0 errors");
    assert.equal(await page.evaluate(() => document.getElementById("show-simulation").classList.contains("simulation-running")), true);
    await page.evaluate(() => window.__standIn.setReply("simulation.stop", { error: "The simulation did not stop." }));
    await page.click("#simulation-action");
    await page.waitForFunction(() => document.getElementById("simulation-error")?.textContent === "The simulation did not stop.");
    assert.equal(await text(page, "simulation-state"), "Running");

    await page.evaluate(() => window.__standIn.setReply("simulation.status", { error: "No answer." }));
    await page.waitForFunction(() => document.getElementById("simulation-error")?.textContent === "Cannot read simulation status. Try Stop or reopen the panel.");
    assert.equal(await text(page, "simulation-counts"), "100/100 enrolled · 5,000 records sent · 0 errors");
    await page.click("#simulation-close");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "show-simulation");
    await close();
  });
});

describePart("connecting", "google sign-in and API key", () => {
  const free = () => enrolled({ connection_mode: "free", server_url: "https://free.example/" });
  const linked = () => ({ ...free(), google_account: { email: "ann@example.com" } });

  test("a pending poll, then approval: the first poll at once, the next after five seconds, then one connect and the console link", async () => {
    const { page, problems, close } = await startEnrolled({
      status: { value: free() },
      "google.start": { value: { status: "pending" } },
      "google.poll": [{ value: { status: "pending" } }, { value: { status: "approved" } }],
      "google.connect": { value: {} },
    });
    await page.click("#sensor-status");
    await page.waitForFunction(() => document.getElementById("google-connection")?.hidden === false);
    // Status reads sent while the sign-in waits are held until the approval has been acted on:
    // however slow the machine, none of them names the account before the approval poll.
    await answered(page);
    await page.evaluate(() => window.__standIn.setReply("status", { hold: true }));
    await page.click("#google-signin");
    await page.waitForFunction(() => document.getElementById("google-message")?.textContent === "Finish Google sign-in and confirm this device in your browser.");
    assert.equal(await hidden(page, "google-cancel"), false);
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.args?.request?.action === "google.connect"), null, { timeout: 10000 });
    await page.evaluate((s) => {
      window.__standIn.setReply("status", { value: s });
      while (window.__standIn.release("status", { value: s }));
    }, linked());
    await page.waitForFunction(() => document.getElementById("google-console")?.hidden === false);
    const all = await calls(page);
    const at = (action) => all.filter((c) => requestKey(c) === action).map((c) => c.at);
    const [started] = at("google.start");
    const polls = at("google.poll");
    assert.equal(polls.length, 2);
    // At once means not after the five-second interval; the margin is for a busy machine.
    assert.ok(polls[0] - started < 2500, `first poll at once, not ${polls[0] - started} ms later`);
    assert.ok(polls[1] - polls[0] >= 4900, `next poll ${polls[1] - polls[0]} ms later`);
    assert.equal(at("google.connect").length, 1);
    assert.equal(await hidden(page, "google-signin"), true);
    assert.equal(await hidden(page, "google-message"), true);
    assert.deepEqual(problems, []);
    await close();
  });

  test("a status read still out when the connect answers: the link is judged by a read sent after the connect", async () => {
    // The page's clock stands still, so no timed read comes to put right what the page shows.
    const { page, problems, close } = await startEnrolled(
      {
        status: { value: free() },
        "google.start": { value: { status: "pending" } },
        "google.poll": { value: { status: "approved" } },
        "google.connect": { value: {} },
      },
      { clock: "paused" },
    );
    await page.click("#sensor-status");
    await page.waitForFunction(() => document.getElementById("google-connection")?.hidden === false);
    await answered(page);
    // A read of the state before the sign-in, still out while the connect runs.
    await page.evaluate(() => window.__standIn.setReply("status", { hold: true }));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.held && c.args?.request?.action === "status"));
    await page.click("#google-signin");
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.answered && c.args?.request?.action === "google.connect"));
    await page.evaluate(([before, after]) => {
      window.__standIn.setReply("status", { value: after });
      window.__standIn.release("status", { value: before });
    }, [free(), linked()]);
    await answered(page);
    const seen = await page.evaluate(() => ({
      console: document.getElementById("google-console").hidden === false,
      signIn: document.getElementById("google-signin").hidden === false,
      message: document.getElementById("google-message").textContent,
    }));
    assert.deepEqual(seen, { console: true, signIn: false, message: "" }, "the account linked by the connect is shown, not a failed link");
    const order = (await calls(page)).map(requestKey).filter((k) => k === "status" || k === "google.connect");
    assert.equal(order.slice(order.indexOf("google.connect")).filter((k) => k === "status").length, 1, `one status read after the connect: ${order}`);
    assert.deepEqual(problems, []);
    await close();
  });

  test("start failures show the page's own texts; cancel ignores a late poll answer", async () => {
    const { page, close } = await startEnrolled({
      status: { value: free() },
      "google.start": [{ error: "Invalid Google sign-in address." }, { value: { status: "expired" } }, { value: { status: "pending" } }],
      "google.poll": { hold: true },
    });
    await page.click("#sensor-status");
    await page.click("#google-signin");
    await page.waitForFunction(() => document.getElementById("google-message")?.textContent === "Could not start Google sign-in. Try again.");
    await page.click("#google-signin");
    await page.waitForFunction(() => document.getElementById("google-message")?.textContent === "Sign-in expired. Start again from this app.");
    assert.equal((await sent(page, "google.poll")).length, 0);
    await page.click("#google-signin");
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.args?.request?.action === "google.poll"));
    await page.click("#google-cancel");
    assert.equal(await text(page, "google-message"), "Sign-in paused. Select Sign in with Google to resume.");
    await page.evaluate(() => window.__standIn.release("google.poll", { value: { status: "approved" } }));
    // A connect would be asked for while the late answer is handled.
    await answered(page);
    assert.equal(await text(page, "google-message"), "Sign-in paused. Select Sign in with Google to resume.");
    assert.equal((await sent(page, "google.connect")).length, 0);
    await close();
  });

  test("organization devices never show the sign-in", async () => {
    const { page, close } = await startEnrolled({});
    assert.equal(await hidden(page, "google-connection"), true);
    await close();
  });

  test("API key: spaces keep Connect disabled, the key goes trimmed, a refusal leaves an empty focused field", async () => {
    const { page, close } = await start({
      "free.connect": { error: "Free setup is rate limited. Try again tomorrow." },
      "api-key.connect": { error: "Enter a valid Kestrivane API key." },
    });
    await page.click("#continue-free");
    await page.waitForFunction(() => document.getElementById("use-api-key")?.hidden === false);
    await page.click("#use-api-key");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "api-key");
    await page.fill("#api-key", "   ");
    assert.equal(await disabled(page, "connect-api-key"), true);
    await page.fill("#api-key", "  hv-key-1  ");
    assert.equal(await disabled(page, "connect-api-key"), false);
    await page.press("#api-key", "Enter");
    await page.waitForFunction(() => document.getElementById("api-key-error")?.hidden === false);
    assert.equal(await text(page, "api-key-error"), "Enter a valid Kestrivane API key.");
    assert.deepEqual(await sent(page, "api-key.connect"), [{ action: "api-key.connect", api_key: "hv-key-1" }]);
    await page.waitForFunction(() => document.activeElement?.id === "api-key");
    assert.equal(await page.inputValue("#api-key"), "");
    assert.equal(await page.evaluate(() => document.getElementById("api-key-dialog").open), true);
    await page.click("#cancel-api-key");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "use-api-key");
    await close();
  });
});

describePart("dialogs", "alerts inbox", () => {
  const SCOPE = "ab".repeat(32);
  const ID1 = "11111111-1111-4111-8111-111111111111";
  const ID2 = "22222222-2222-4222-8222-222222222222";
  const later = new Date(Date.now() + 86_400_000).toISOString();
  const alert = (id, over = {}) => ({ id, title: `Update needed ${id.slice(0, 1)}`, message: "Please update <now>.", created_at: "2026-12-12T10:00:00Z", expires_at: later, ...over });
  const listed = (items) => ({ value: { server_url: "https://acme.example/", sensor_id: "sensor-1", scope: SCOPE, items } });

  test("two new alerts: one notification naming the first, a receipt, the first alert opened; acknowledging it confirmed or not", async () => {
    const { page, problems, close } = await startEnrolled({
      "alerts.list": listed([alert(ID1, { command: "sudo upgrade-sensor", installed_version: "1.0", required_version: "1.2", sender_name: "Sec team" }), alert(ID2)]),
      "alerts.received": { value: { items: [{ alert_id: ID1, received_at: "2026-12-12T10:01:00Z" }, { alert_id: ID2, received_at: "2026-12-12T10:01:00Z" }] } },
      "plugin:notification|is_permission_granted": { value: true },
      "plugin:notification|notify": { value: null },
      "alerts.acknowledge": [{ value: { items: [] } }, { value: { items: [{ alert_id: ID1, acknowledged_at: "2026-12-12T10:05:00Z" }] } }],
    });
    await page.waitForFunction(() => document.getElementById("endpoint-alert")?.open);
    assert.equal(await text(page, "alert-title"), "Update needed 1");
    assert.equal(await text(page, "alert-message"), "Please update <now>.");
    assert.equal(await text(page, "alert-command-title"), "Upgrade command");
    assert.equal(await text(page, "open-alerts"), "Alerts (2)");
    const receipts = await sent(page, "alerts.received");
    assert.deepEqual(receipts, [{ action: "alerts.received", ids: [ID1, ID2], scope: SCOPE }]);
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "plugin:notification|notify"));
    const notify = (await calls(page)).filter((c) => c.cmd === "plugin:notification|notify");
    assert.equal(notify.length, 1);
    assert.deepEqual(notify[0].args.options, {
      title: "2 new security alerts",
      body: "Your security team sent instructions. Open Halvenor to review them.",
      extra: { scope: SCOPE, alert_id: ID1 },
    });
    await screenshot(page, shots, "alert-dialog.png");

    await page.click("#acknowledge-alert");
    await page.waitForFunction(() => document.getElementById("alert-action-error")?.hidden === false);
    assert.equal(await text(page, "alert-action-error"), "Acknowledgement was not confirmed. Try again.");
    await page.click("#acknowledge-alert");
    await page.waitForFunction(() => document.getElementById("acknowledge-alert")?.textContent === "Done");
    assert.deepEqual((await sent(page, "alerts.acknowledge"))[1], { action: "alerts.acknowledge", id: ID1, scope: SCOPE });
    assert.equal(await text(page, "alert-receipt-note"), "Receipt acknowledged. Follow the instructions above.");
    assert.equal(await text(page, "open-alerts"), "Alerts (1)");
    await page.click("#acknowledge-alert");
    // The dialog's close event, which returns the focus, comes on a later task.
    await page.waitForFunction(() => document.activeElement?.id === "open-alerts");

    // From the inbox and back to it.
    await page.click("#open-alerts");
    await page.waitForFunction(() => document.querySelectorAll("#alerts-list .alert-row").length === 2);
    const rows = await page.$$eval("#alerts-list .alert-row span", (all) => all.map((s) => s.textContent));
    assert.deepEqual(rows, ["Dec 12, 2026, 10:00 AM · Acknowledged", "Dec 12, 2026, 10:00 AM · Not acknowledged"]);
    await page.click(`#alerts-list [data-alert-id="${ID2}"]`);
    await page.waitForFunction(() => document.getElementById("endpoint-alert")?.open);
    assert.equal(await hidden(page, "alert-command-section"), true);
    await page.click("#close-alert-footer");
    await page.waitForFunction(() => document.getElementById("alerts-inbox")?.open);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "alerts-title");
    assert.deepEqual(problems, []);
    await close();
  });

  test("a list for another sensor is refused in the inbox and keeps the button; without notifications the inbox says so", async () => {
    const { page, close } = await startEnrolled({
      "alerts.list": { value: { server_url: "https://other.example", sensor_id: "sensor-1", scope: SCOPE, items: [] } },
    });
    await page.waitForFunction(() => document.getElementById("open-alerts")?.hidden === false);
    await page.click("#open-alerts");
    await page.waitForFunction(() => document.getElementById("alerts-error")?.textContent === "Could not read alerts. Try again.");
    assert.equal(await hidden(page, "alerts-empty"), true);
    await page.evaluate((items) => window.__standIn.setReply("alerts.list", items), listed([alert(ID1)]));
    await page.evaluate(() => window.__standIn.setReply("plugin:notification|is_permission_granted", { value: false }));
    await page.evaluate(() => window.__standIn.setReply("plugin:notification|request_permission", { value: "denied" }));
    await page.click("#refresh-alerts");
    await page.waitForFunction(() => document.getElementById("alerts-notification")?.textContent === "System notifications are off. Alerts remain available here.");
    assert.equal(await hidden(page, "alerts-error"), true);
    await close();
  });
});
