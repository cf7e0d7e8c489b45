// The local runtime view inside the connection card: it asks the sensor for the runtime's
// state, has it set up Docker and the runtime, connects this device and shows the result.
// The sensor does the work; every step is one request, all of them under the page's busy flag.
import { h } from "../dom";
import { failureText } from "../transport";
import {
  DOCKER_ITEM,
  dockerActionPossible,
  dockerReady,
  LOCAL_RUNTIME_TEXTS as T,
  needsSignIn,
  PROGRESS_ITEMS,
  readCredentials,
  readRuntime,
  setupIncomplete,
  stepsFor,
  viewControls,
  viewLayout,
  type RuntimeState,
} from "./localRuntimeRules";

export interface LocalRuntimeDeps {
  card: HTMLElement;
  sensorRequest(action: string, fields?: Record<string, unknown>): Promise<unknown>;
  runExclusive<R>(job: () => Promise<R>): Promise<R>;
  // The view closed; true when it had verified the connection.
  done(connected: boolean): void;
  dashboardAddress: string;
  adminName: string;
}

export interface LocalRuntimeView {
  open(): void;
  isOpen(): boolean;
  availability(): void;
  dismiss(): void;
}

export function createLocalRuntimeView(deps: LocalRuntimeDeps): LocalRuntimeView {
  const section = h("section", { id: "local-runtime-view", class: "local-runtime-view", "aria-labelledby": "local-runtime-title", hidden: true });
  deps.card.append(section);

  let viewOpen = false;
  let viewWorking = false;
  let viewConnected = false;
  let runtimeState: RuntimeState | null = null;
  // The control whose press started the work that runs; the focus goes back to it (or to
  // the control that replaced it) when the work ends without a failure.
  let pressed = "";

  const find = <E extends HTMLElement = HTMLElement>(id: string) => section.querySelector<E>(`#${id}`);

  // The message line is a polite live region, so that progress and failures are read out
  // while the focus is elsewhere. A line that takes the focus is read out as the focused
  // element; it stops being a live region first, so that it is not read out twice.
  function setLive(line: HTMLElement, live: boolean) {
    if (live) {
      line.setAttribute("role", "status");
      line.setAttribute("aria-live", "polite");
    } else {
      line.removeAttribute("role");
      line.removeAttribute("aria-live");
    }
  }

  function setMessage(text: string, takesFocus = false) {
    const line = find("local-message");
    if (!line) return;
    setLive(line, !takesFocus);
    line.textContent = text;
  }

  function button(id: string, label: string, secondary = false): HTMLButtonElement {
    return h("button", { id, type: "button", class: secondary ? "button-secondary" : undefined }, label);
  }

  function render() {
    const layout = viewLayout(viewConnected, runtimeState);
    const parts: Node[] = [
      h("div", { class: "local-runtime-back" }, h("button", { id: "local-back", type: "button", class: "text-button" }, T.back)),
      h("h2", { id: "local-runtime-title", tabindex: "-1" }, layout.heading),
      h("p", { class: "local-runtime-text" }, layout.intro),
      h("div", { class: "local-runtime-row local-runtime-summary" }, h("span", {}, T.docker), h("strong", { id: "local-docker" }, layout.docker)),
      h("p", { id: "local-message", class: "local-runtime-text", role: "status", "aria-live": "polite", tabindex: "-1" }),
    ];
    if (layout.dockerParagraph !== null) {
      parts.push(
        h("p", { class: "local-runtime-text" }, layout.dockerParagraph),
        h("div", { id: "local-check-row", class: "local-runtime-row local-runtime-actions" }, button("local-check", T.checkAgain, true)),
      );
    }
    if (layout.signIn) {
      parts.push(
        h("p", { class: "local-runtime-text" }, T.signInBefore, h("span", { class: "mono" }, deps.adminName), T.signInAfter),
        h(
          "div",
          { class: "local-runtime-field" },
          h("label", { for: "local-password" }, T.password),
          h("input", { id: "local-password", type: "password", autocomplete: "off", maxlength: "1024", spellcheck: "false" }),
        ),
      );
    }
    if (layout.result) {
      const fact = (label: string, value: string, mono = false) =>
        h("div", { class: "local-runtime-row" }, h("dt", {}, label), h("dd", { class: mono ? "mono" : undefined }, value));
      parts.push(
        h("dl", { class: "local-runtime-facts" }, fact(T.dashboard, deps.dashboardAddress, true), fact(T.guardrails, T.shadowMode)),
        h("p", { class: "local-runtime-text" }, T.guidance),
      );
      if (layout.credentials) {
        parts.push(
          h("div", { class: "local-runtime-row local-runtime-actions" }, button("local-credentials", T.showSignIn, true)),
          h("p", { id: "local-sign-in", class: "local-runtime-sign-in mono", hidden: true }),
        );
      }
      parts.push(h("div", { class: "local-runtime-row local-runtime-actions" }, button("local-done", T.done, true), button("local-dashboard", T.openDashboard)));
    } else {
      parts.push(
        h("ol", { id: "local-progress", class: "local-runtime-progress", hidden: true }, ...PROGRESS_ITEMS.map((item) => h("li", {}, item))),
        h("div", { id: "local-start-row", class: "local-runtime-row local-runtime-actions" }, button("local-start", layout.startLabel ?? T.retrySetup)),
      );
    }
    parts.push(h("p", { class: "local-runtime-hint" }, T.hint));
    section.replaceChildren(...parts);
    availability();
  }

  function availability() {
    if (!viewOpen) return;
    const password = find<HTMLInputElement>("local-password");
    const rules = viewControls(viewWorking, runtimeState, password ? password.value : null);
    for (const b of section.querySelectorAll("button")) b.disabled = rules.buttonsDisabled;
    const startRow = find("local-start-row");
    const start = find<HTMLButtonElement>("local-start");
    if (startRow) startRow.hidden = rules.startHidden;
    if (start) start.disabled = rules.startDisabled;
    // The whole row goes, so that a hidden button leaves no empty gap behind.
    const checkRow = find("local-check-row");
    if (checkRow) checkRow.hidden = rules.checkHidden;
  }

  function showProgress(active: number) {
    const list = find("local-progress");
    if (!list) return;
    list.hidden = false;
    list.querySelectorAll("li").forEach((item, i) => {
      item.classList.toggle("active", i === active);
      if (i === active) item.setAttribute("aria-current", "step");
      else item.removeAttribute("aria-current");
    });
  }

  const focus = (id: string) => find(id)?.focus({ preventScroll: true });

  function focusable(node: HTMLElement | null): node is HTMLElement {
    if (node === null || node.getClientRects().length === 0) return false;
    if (node.id === "local-message" && node.textContent === "") return false;
    return !(node instanceof HTMLButtonElement && node.disabled);
  }

  const focusInView = () => document.activeElement instanceof HTMLElement && section.contains(document.activeElement);

  // Runs a change of the view that may remove, hide or disable the focused control. When the
  // focus was inside the view it stays there, instead of falling to the page body: on `prefer`
  // when that can take it, else where it was (or on what replaced it), else on the message
  // line when it reads something, else on the heading. Focus elsewhere on the page is left alone.
  function keepFocus(change: () => void, prefer = "") {
    const inside = focusInView();
    const was = inside ? (document.activeElement as HTMLElement).id : "";
    change();
    if (!inside || !viewOpen) return;
    for (const id of [prefer, was, "local-message", "local-runtime-title"]) {
      const node = id === "" ? null : find(id);
      if (!focusable(node)) continue;
      if (node.id === "local-message") setLive(node, false);
      if (document.activeElement !== node) node.focus({ preventScroll: true });
      return;
    }
  }

  // Ends a piece of work. A failure goes to the message line, and the focus, when it is in
  // the view, goes with it; the line is then written as a quiet one, read out once on focus.
  function finish(change: () => void, failure: string | null) {
    const takesFocus = failure !== null && focusInView();
    keepFocus(() => {
      change();
      if (failure !== null) setMessage(failure, takesFocus);
    }, failure !== null ? "local-message" : pressed);
  }

  function open() {
    if (viewOpen) return;
    viewOpen = true;
    viewWorking = false;
    viewConnected = false;
    runtimeState = null;
    pressed = "";
    section.hidden = false;
    deps.card.classList.add("runtime-open");
    render();
    focus("local-runtime-title");
    void check();
  }

  function close() {
    if (!viewOpen || viewWorking) return;
    viewOpen = false;
    section.hidden = true;
    section.replaceChildren();
    deps.card.classList.remove("runtime-open");
    const connected = viewConnected;
    viewConnected = false;
    runtimeState = null;
    deps.done(connected);
    // The focused button went with the view: give it back to the choice that opened it.
    const entry = deps.card.querySelector<HTMLElement>("#choose-local-runtime");
    if (!connected && entry && entry.getClientRects().length > 0) entry.focus({ preventScroll: true });
  }

  async function check() {
    if (!viewOpen || viewWorking) return;
    keepFocus(() => {
      viewWorking = true;
      availability();
    });
    let failure: string | null = null;
    try {
      await deps.runExclusive(async () => {
        runtimeState = readRuntime(await deps.sensorRequest("local-runtime.check"));
      });
    } catch (error) {
      failure = failureText(error);
    }
    finish(() => {
      viewWorking = false;
      render();
      if (failure === null && !dockerActionPossible(runtimeState)) setMessage(runtimeState?.message ?? "");
    }, failure);
    // An opened view goes on by itself as far as it can.
    if (failure === null) await startStep();
  }

  async function startStep() {
    if (!viewOpen || viewWorking || viewConnected) return;
    if (!dockerReady(runtimeState) && !dockerActionPossible(runtimeState)) return;
    if (needsSignIn(runtimeState) && (find<HTMLInputElement>("local-password")?.value.trim() ?? "") === "") {
      focus("local-password");
      return;
    }
    keepFocus(() => {
      viewWorking = true;
      availability();
      setMessage("");
    });
    let failure: string | null = null;
    let waitForPassword = false;
    try {
      await deps.runExclusive(async () => {
        if (!dockerReady(runtimeState)) {
          setMessage(runtimeState?.dockerAction === "install" ? T.installingDocker : T.startingDocker);
          showProgress(DOCKER_ITEM);
          runtimeState = readRuntime(await deps.sensorRequest("local-runtime.docker-setup"));
          if (!runtimeState.dockerReady) throw new Error(T.dockerStillNotReady);
          keepFocus(render);
          if (needsSignIn(runtimeState)) {
            waitForPassword = true;
            return;
          }
        }
        // Sent exactly as typed; the field never keeps it past this point.
        const field = find<HTMLInputElement>("local-password");
        const password = field?.value ?? "";
        if (field) field.value = "";
        for (const step of stepsFor(runtimeState!)) {
          setMessage(step.message);
          showProgress(step.item);
          const reply = await deps.sensorRequest(step.action, step.action === "local-runtime.connect" ? { password } : {});
          if (step.action === "setup" && setupIncomplete(reply)) throw new Error(T.setupIncomplete);
        }
        runtimeState = readRuntime(await deps.sensorRequest("local-runtime.check"));
        if (!runtimeState.connected) throw new Error(T.notVerified);
        viewConnected = true;
      });
    } catch (error) {
      failure = failureText(error);
    }
    if (viewConnected) {
      viewWorking = false;
      render();
      focus("local-runtime-title");
      return;
    }
    finish(() => {
      viewWorking = false;
      availability();
    }, failure);
    if (waitForPassword) focus("local-password");
  }

  async function openDashboard() {
    if (!viewOpen || viewWorking) return;
    await runAction(() => deps.sensorRequest("desktop.dashboard", { server_url: deps.dashboardAddress }).then(() => {}));
  }

  async function toggleSignIn() {
    if (!viewOpen || viewWorking) return;
    const line = find("local-sign-in");
    const toggle = find("local-credentials");
    if (!line || !toggle) return;
    if (!line.hidden) {
      setMessage("");
      line.textContent = "";
      line.hidden = true;
      toggle.textContent = T.showSignIn;
      return;
    }
    await runAction(async () => {
      const credentials = readCredentials(await deps.sensorRequest("local-runtime.credentials"));
      line.textContent = `${credentials.email}\n${credentials.password}`;
      line.hidden = false;
      toggle.textContent = T.hideSignIn;
    });
  }

  async function runAction(job: () => Promise<void>) {
    keepFocus(() => {
      viewWorking = true;
      availability();
      setMessage("");
    });
    let failure: string | null = null;
    try {
      await deps.runExclusive(job);
    } catch (error) {
      failure = failureText(error);
    }
    finish(() => {
      viewWorking = false;
      availability();
    }, failure);
  }

  section.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target.closest("button") : null;
    if (!target || viewWorking) return;
    pressed = target.id;
    switch (target.id) {
      case "local-back":
      case "local-done":
        return close();
      case "local-check":
        return void check();
      case "local-start":
        return void startStep();
      case "local-credentials":
        return void toggleSignIn();
      case "local-dashboard":
        return void openDashboard();
    }
  });
  section.addEventListener("input", () => availability());
  section.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && event.target instanceof HTMLInputElement && event.target.id === "local-password") {
      event.preventDefault();
      if (find<HTMLButtonElement>("local-start")?.disabled) return;
      pressed = "local-start";
      void startStep();
    }
  });

  return {
    open,
    isOpen: () => viewOpen,
    availability,
    dismiss: close,
  };
}
