// Controller of the desktop window: holds the page state, runs one user action at a time, draws the
// view for the current page and talks to the native side through window.desktopBridge.
import {
  escapeHtml,
  healthMarkup,
  homeMarkup,
  licenseNoticesMarkup,
  licensesMarkup,
  loginMarkup,
  serverListMarkup,
  settingsMarkup,
  updateStatusMarkup,
  updatesMarkup,
} from "./presentation.js";

const REFRESH_INTERVAL_MS = 10_000;
const OUTSIDE_APP = "Open Ferrowind Mount from the installed desktop app.";
const UNHEALTHY = "The server is not reporting healthy filesystem information.";
const DRIVE_DISCONNECTED = "The mounted drive disconnected. Any failed saves remain in the cache folder.";
const UPDATE_BUSY_PHASES = ["checking", "downloading", "installing"];

let state = null;
let page = "home";
let selected = null;
let busy = false;
let connectionMessage = null;
let updateStatus = null;
let drawnView = null;
let focusBeforeAction = null;
let keyboardInput = false;

const app = document.getElementById("app");
const message = document.getElementById("message");
const settingsNav = document.getElementById("settings-nav");

const bridge = () => window.desktopBridge;
const signedIn = () => state?.authenticated === true;
const byId = (id) => document.getElementById(id);

function invoke(command, args = {}) {
  return bridge().invoke(command, args);
}

const showing = (text) => !message.hidden && message.textContent === text;

// A command rejects with its sentence; a failure raised in the page reads "Error: …". The status
// line sits inside a live region that is there from the start, so a screen reader reads each text
// the line receives; setting the text puts in a new text node, so a sentence that happens again
// (the same failure twice) is read again. The line sits below the view, so a new text is scrolled
// into sight; a text that is already showing leaves the scroll position alone.
function tell(value) {
  const text = String(value);
  const shown = showing(text);
  message.textContent = text;
  message.hidden = false;
  if (!shown) message.scrollIntoView({ block: "nearest" });
}

function setButtonsDisabled(disabled) {
  for (const button of document.querySelectorAll("button")) button.disabled = disabled;
  if (!disabled) applyUpdateButtons();
}

async function action(steps) {
  if (busy) return;
  busy = true;
  focusBeforeAction = document.activeElement;
  message.hidden = true;
  setButtonsDisabled(true);
  try {
    await steps();
  } catch (failure) {
    const wasSignedIn = signedIn();
    try {
      await update();
      if (signedIn() !== wasSignedIn) render();
    } catch {
      // The action's own failure is the one worth showing.
    }
    tell(failure);
  } finally {
    busy = false;
    setButtonsDisabled(false);
    returnFocus(focusBeforeAction);
    focusBeforeAction = null;
  }
}

// Keyboard and screen-reader users keep their place. Disabling the buttons for an action takes the
// focus from the one that started it (a disabled element holds it only until the next frame); when
// the view stays, the focus goes back to that button, or to the view's heading when the button
// cannot take it (gone, or disabled by an update phase). An update that runs for minutes (the
// download) hands the focus on with each status it paints, so it waits on the heading while the
// buttons are disabled and goes back to the button as soon as that can take it again.
const focusIsLost = () => !document.activeElement || document.activeElement === document.body
  || document.activeElement.disabled === true;

function returnFocus(element) {
  if (!element || element === document.body) return;
  const heading = app.querySelector("h2");
  const waitingOnHeading = heading !== null && document.activeElement === heading && app.contains(element);
  if (!focusIsLost() && !waitingOnHeading) return;
  if (element.isConnected && !element.disabled) focusOn(element);
  if (focusIsLost() && heading) focusOn(heading);
}

// An element that the page focuses shows the keyboard ring only when the user's last input in the
// page came from the keyboard: not after a click, and not before any input (a page shown from the
// tray menu).
function focusOn(element) {
  element.focus({ focusVisible: keyboardInput });
}

// A view that replaces another takes the focus on its heading, which only script can focus; so does
// a view drawn again in place of the element that had the focus. The first drawing leaves the focus
// where the page starts.
function focusHeading(view, focusWasInView) {
  const changed = drawnView !== null && view !== drawnView;
  drawnView = view;
  const heading = app.querySelector("h2");
  heading.tabIndex = -1;
  if (changed || focusWasInView) focusOn(heading);
}

function on(id, steps) {
  byId(id)?.addEventListener("click", () => action(steps));
}

async function update() {
  const snapshot = await invoke("snapshot");
  state = snapshot;
  settingsNav.hidden = !signedIn();
  const text = snapshot?.connectionMessage;
  if (typeof text === "string" && text !== "") {
    // Each refresh repeats the message; only a line that does not show it yet is told (and read out).
    if (!showing(text)) tell(text);
  } else if (connectionMessage && showing(connectionMessage)) {
    message.hidden = true;
  }
  connectionMessage = snapshot?.connectionMessage ?? null;
}

// Each view by name with its drawing.
const views = new Map([
  ["login-pending", () => loginView(true)],
  ["login", () => loginView(false)],
  ["licenses", () => licensesView()],
  ["updates", () => updatesView()],
  ["settings", () => settingsView(false)],
  ["onboarding", () => settingsView(true)],
  ["servers", () => serverView()],
  ["home", () => homeView()],
]);

// The view for `page` and the snapshot: home is the mounted drive, or the server list in its place;
// any other signed-in page id shows home.
function viewName() {
  if (page === "login-pending" || page === "licenses" || page === "updates") return page;
  if (!signedIn()) return "login";
  if (page === "settings" || page === "onboarding" || page === "servers") return page;
  return state?.mounted ? "home" : "servers";
}

function render() {
  const standalone = page === "updates" || page === "licenses";
  document.body.classList.toggle("signed-out", !signedIn() && !standalone);
  app.className = signedIn() || standalone ? "mount-content" : "fwdeck-root login";
  const focusWasInView = app.contains(document.activeElement)
    || (focusIsLost() && focusBeforeAction !== null && app.contains(focusBeforeAction));
  const name = viewName();
  views.get(name)();
  // The two sign-in views bring their own button classes.
  if (name !== "login" && name !== "login-pending") {
    for (const button of app.querySelectorAll("button:not(.quill-service-card)")) {
      button.classList.add("button", "is-rounded", button.classList.contains("primary") ? "is-success" : "is-primary");
    }
    for (const input of app.querySelectorAll('input:not([type="checkbox"])')) input.classList.add("input");
  }
  focusHeading(name, focusWasInView);
}

async function browserLogin(readOnly = state?.settings?.readOnly === true) {
  const before = page === "login-pending" ? "home" : page;
  page = "login-pending";
  render();
  try {
    await invoke("login", { readOnly });
  } catch (failure) {
    await update().catch(() => {});
    page = before;
    render();
    throw failure;
  }
  try {
    await update();
  } catch (failure) {
    // Signed in, but what came of it is unknown: leave the pending page (its cancel has nothing left
    // to cancel) for home, and let the action show the snapshot's sentence.
    page = "home";
    render();
    throw failure;
  }
  selected = state?.servers?.[0]?.id ?? null;
  page = state?.mounted ? "home" : selected !== null ? "onboarding" : "home";
  render();
}

function loginView(pending) {
  app.innerHTML = loginMarkup(pending, state);
  on("browser-login", () => browserLogin(byId("login-readonly").checked));
  on("retry-session", async () => {
    await invoke("initialize", { retry: true });
    await update();
    page = "home";
    render();
  });
  byId("cancel-login")?.addEventListener("click", () => invoke("cancel_login").catch(tell));
  bindRetryRemoval();
}

function bindRetryRemoval() {
  on("retry-removal", async () => {
    await invoke("retry_revocations");
    await update();
    render();
  });
}

function serverView() {
  app.innerHTML = serverListMarkup(state);
  for (const card of app.querySelectorAll(".quill-service-card")) {
    const server = card.dataset.server;
    card.addEventListener("click", () => action(async () => {
      selected = server;
      if (state?.mounted) {
        await invoke("mount_server", { server });
        await update();
        page = "home";
      } else {
        page = "onboarding";
      }
      render();
    }));
  }
  on("refresh", async () => {
    await invoke("refresh_servers");
    await update();
    render();
  });
  on("select-another", () => browserLogin());
  on("back", () => goTo("home"));
}

async function goTo(target) {
  page = target;
  render();
}

function homeView() {
  app.innerHTML = homeMarkup(state);
  on("disconnect", disconnect);
  on("switch", () => browserLogin());
  on("open-drive", () => invoke("open_drive"));
  showHealth();
}

async function disconnect() {
  await invoke("disconnect");
  await update();
  render();
}

// Accepts a health record only when its byte counts are plain, consistent numbers.
function checkHealth(record) {
  const filesystem = record?.filesystem;
  const count = (value) => typeof value === "number" && Number.isFinite(value);
  const accepted = record?.status === "healthy"
    && filesystem !== undefined && filesystem !== null
    && typeof record.version === "string"
    && count(filesystem.total) && count(filesystem.used) && count(filesystem.available)
    && filesystem.total >= 0 && filesystem.used >= 0 && filesystem.used <= filesystem.total
    && filesystem.available >= 0 && filesystem.available <= filesystem.total - filesystem.used;
  if (!accepted) throw new Error(UNHEALTHY);
  return filesystem;
}

async function showHealth() {
  const box = byId("health");
  if (!box) return;
  try {
    const record = await invoke("health");
    if (!box.isConnected) return;
    drawChanges(box, healthMarkup(checkHealth(record)));
  } catch (failure) {
    if (box.isConnected) drawChanges(box, escapeHtml(String(failure)));
  }
}

// The health and update boxes are live regions, which read out every node put into them. So a box
// is drawn by replacing only the run of parts between the unchanged ones at its start and its end:
// a refresh that repeats the same health or status says nothing, and a new status message is read
// without the unchanged lines around it, also when the download's lines come or go next to it.
function drawChanges(box, markup) {
  const drawing = document.createElement("template");
  drawing.innerHTML = markup;
  const wanted = [...drawing.content.childNodes];
  const shown = [...box.childNodes];
  let same = 0;
  while (same < wanted.length && same < shown.length && shown[same].isEqualNode(wanted[same])) same += 1;
  let sameAtEnd = 0;
  while (sameAtEnd < wanted.length - same && sameAtEnd < shown.length - same
    && shown.at(-1 - sameAtEnd).isEqualNode(wanted.at(-1 - sameAtEnd))) sameAtEnd += 1;
  const following = shown[shown.length - sameAtEnd] ?? null;
  for (const node of shown.slice(same, shown.length - sameAtEnd)) node.remove();
  for (const node of wanted.slice(same, wanted.length - sameAtEnd)) box.insertBefore(node, following);
}

function settingsView(onboarding) {
  app.innerHTML = settingsMarkup(onboarding, state, selected);
  byId("settings").addEventListener("submit", (event) => {
    event.preventDefault();
    action(() => submitSettings(onboarding));
  });
  on("browse", async () => {
    const folder = await invoke("choose_cache");
    const field = byId("cache");
    if (typeof folder === "string" && folder !== "" && field) field.value = folder;
  });
  on("authorize-writes", () => browserLogin(false));
  on("cancel", () => goTo(onboarding ? "servers" : "home"));
  on("disconnect", disconnect);
  bindRetryRemoval();
  on("updates", () => goTo("updates"));
  on("logout", async () => {
    await invoke("logout");
    await update();
    page = "home";
    render();
  });
  on("exit", () => invoke("exit_app"));
}

async function submitSettings(onboarding) {
  const choices = {
    cacheDirectory: byId("cache").value,
    drive: byId("drive").value,
    readOnly: onboarding ? state?.settings?.readOnly === true : byId("readonly").checked,
    startWithWindows: byId("startup").checked,
    autoMount: byId("auto-mount").checked,
  };
  await invoke("save_settings", choices);
  if (onboarding && selected !== null) await invoke("mount_server", { server: selected });
  await update();
  page = "home";
  render();
  if (onboarding) await invoke("complete_onboarding");
}

function updatesView() {
  updateStatus = null;
  app.innerHTML = updatesMarkup();
  on("update-back", () => goTo("home"));
  on("check-updates", () => invoke("check_updates"));
  on("install-update", () => invoke("install_update"));
  invoke("update_status").then(paintUpdate, tell);
}

function paintUpdate(status) {
  const box = byId("update-status");
  if (!box) return;
  updateStatus = status;
  drawChanges(box, updateStatusMarkup(status));
  applyUpdateButtons();
  if (busy) returnFocus(focusBeforeAction);
}

// The update buttons follow the last painted status, also after an action re-enables the page.
function applyUpdateButtons() {
  const check = byId("check-updates");
  const install = byId("install-update");
  if (!check || !install || !updateStatus) return;
  const working = UPDATE_BUSY_PHASES.includes(updateStatus.phase);
  check.disabled = working;
  install.hidden = !updateStatus.version;
  install.disabled = working;
}

function licensesView() {
  app.innerHTML = licensesMarkup();
  on("licenses-back", () => goTo("home"));
  const list = byId("license-list");
  invoke("license_notices").then((notices) => {
    if (!list.isConnected) return;
    list.innerHTML = licenseNoticesMarkup(notices);
    for (const link of list.querySelectorAll("a[data-license]")) {
      link.addEventListener("click", (event) => {
        event.preventDefault();
        invoke("open_license_link", { id: link.dataset.license }).catch(tell);
      });
    }
  }, tell);
}

const handlers = [
  ["navigate", ({ payload }) => {
    if (busy || !state) return;
    if (payload === "servers") {
      action(() => browserLogin());
      return;
    }
    page = payload;
    render();
  }],
  ["mount-error", async ({ payload }) => {
    tell(payload);
    try {
      await update();
      render();
    } catch {
      // The error text stays on screen; the next refresh draws the page.
    }
  }],
  ["update-state", ({ payload }) => paintUpdate(payload)],
  ["connection-state", async () => {
    if (busy || !state) return;
    const wasSignedIn = signedIn();
    const mountedServer = state.mounted?.server ?? null;
    try {
      await update();
    } catch (failure) {
      tell(failure);
      return;
    }
    if (busy) return;
    if (signedIn() !== wasSignedIn || (page === "home" && (state.mounted?.server ?? null) !== mountedServer)) render();
  }],
];

async function refreshMountedDrive() {
  if (busy || page !== "home" || !state?.mounted) return;
  try {
    await update();
  } catch (failure) {
    tell(failure);
    return;
  }
  if (!state.mounted) {
    render();
    tell(DRIVE_DISCONNECTED);
  } else {
    await showHealth();
  }
}

document.addEventListener("keydown", (event) => {
  if (!event.altKey && !event.ctrlKey && !event.metaKey) keyboardInput = true;
}, true);
document.addEventListener("pointerdown", () => { keyboardInput = false; }, true);
settingsNav.addEventListener("click", () => {
  if (!busy) goTo("settings");
});
byId("licenses-nav").addEventListener("click", () => {
  if (!busy && state) goTo("licenses");
});

async function start() {
  if (!bridge()) {
    tell(OUTSIDE_APP);
    return;
  }
  for (const [event, handler] of handlers) await bridge().listen(event, handler);
  let initializeFailure;
  let initializeFailed = false;
  try {
    await invoke("initialize", { retry: false });
  } catch (failure) {
    initializeFailure = failure;
    initializeFailed = true;
  }
  await update();
  render();
  if (initializeFailed) tell(initializeFailure);
  setInterval(refreshMountedDrive, REFRESH_INTERVAL_MS);
}

start().catch(tell);
