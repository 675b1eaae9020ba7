// Markup builders and formatters of the desktop window. Pure functions of the values they are
// given: app.js draws their markup into the page and binds the controls by id.

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];
const DRIVE_LETTERS = "CDEFGHIJKLMNOPQRSTUVWXYZ";
const PENDING_REVOCATIONS = "A previous connection still needs removing from Linked Apps.";
const USED_ON_SERVER = "Used on server";
const DOWNLOAD_PROGRESS = "Update download";
const WINFSP_ATTRIBUTION = "WinFsp - Windows File System Proxy, Copyright (C) Bill Zissimopoulos";

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (character) => ESCAPES[character]);
}

export function bytes(number) {
  if (typeof number !== "number" || !Number.isFinite(number) || number < 0) return "Unavailable";
  let index = 0;
  while (index < UNITS.length - 1 && number >= 1024 ** (index + 1)) index += 1;
  const value = (number / 1024 ** index).toLocaleString(undefined, { maximumFractionDigits: 1 });
  return `${value} ${UNITS[index]}`;
}

export function toggle(id, label, checked, description = "") {
  const describedBy = description ? ` aria-describedby="${id}-description"` : "";
  return `<div class="mount-toggle-row">
  <div class="mount-toggle-text">
    <label id="${id}-label" for="${id}">${escapeHtml(label)}</label>${
      description ? `\n    <small id="${id}-description">${escapeHtml(description)}</small>` : ""}
  </div>
  <quill-switch>
    <input type="checkbox" id="${id}" aria-labelledby="${id}-label"${describedBy}${checked ? " checked" : ""}>
    <label class="switch-label" for="${id}" aria-hidden="true"></label>
  </quill-switch>
</div>`;
}

const brand = (classes) =>
  `<div class="${classes}"><img src="assets/ferrowind.svg" alt="Ferrowind"><span>Mount</span></div>`;

const isWindowsStyle = (snapshot) => !snapshot?.platform || snapshot.platform === "windows";

function pendingRevocations(snapshot, buttonClasses) {
  if (snapshot?.pendingRevocations !== true) return "";
  return `<p>${PENDING_REVOCATIONS}</p>
<button type="button" id="retry-removal"${buttonClasses}>Retry removal</button>`;
}

export function loginMarkup(pending, snapshot) {
  const content = pending
    ? `<h2>Check your browser</h2>
<p>Sign in and choose your server in Ferrowind. Your current drive stays connected until you approve the change.</p>
<button type="button" id="cancel-login" class="button is-primary is-rounded">Cancel sign-in</button>`
    : `<h2>Sign In</h2>
<p>Sign in securely in your browser, choose your server, and bring your files within reach.</p>
${toggle("login-readonly", "Read-only access", snapshot?.settings?.readOnly === true,
    "Browse and download without changing files.")}
<div class="login-actions">
  <div class="signin-actions primary-button"><button type="button" id="browser-login" class="button is-rounded ripple ripple-light signin-button">Sign in with Ferrowind</button></div>
  <button type="button" id="retry-session" class="button is-primary is-rounded">Retry saved connection</button>
</div>`;
  return `<div class="fw-login"><div class="container">
${brand("login-logo panel-mount-brand")}
<div class="form-ghost-container"><div class="form-container has-text-light"><div class="login-half"><div class="login-wrapper">
${content}
${pendingRevocations(snapshot, ' class="button is-primary is-small"')}
</div></div></div></div>
</div></div>`;
}

function driveControl(snapshot) {
  const saved = snapshot?.settings?.drive;
  if (!isWindowsStyle(snapshot)) {
    return `<label>Mount folder<input type="text" id="drive" value="${escapeHtml(saved ?? "")}" required></label>`;
  }
  const options = [...DRIVE_LETTERS].map((letter) => {
    const drive = `${letter}:`;
    return `<option value="${drive}"${drive === saved ? " selected" : ""}>${drive}</option>`;
  });
  return `<label>Mount as<span class="select"><select id="drive">${options.join("")}</select></span></label>`;
}

export function settingsMarkup(onboarding, snapshot, selected) {
  const settings = snapshot?.settings ?? {};
  const windowsStyle = isWindowsStyle(snapshot);
  const server = (snapshot?.servers ?? []).find((entry) => entry.id === selected);
  const introduction = onboarding
    ? `Connect ${escapeHtml(server ? server.name : selected ?? "")} with a cache folder on your PC.`
    : "Disconnect before changing settings. New mounts use your saved choices.";
  const writeAccess = !onboarding && snapshot?.writeAuthorized === false
    ? `<p>This connection has read-only access.</p>
    <button type="button" id="authorize-writes">Approve write access</button>`
    : "";
  const mounted = snapshot?.mounted
    ? `<p class="caption">Your drive is connected. Disconnect it before saving these settings.</p>
<button type="button" id="disconnect">Disconnect drive</button>`
    : "";
  const accountActions = onboarding
    ? ""
    : `<div class="actions">
  <button type="button" id="updates">Updates</button>
  <button type="button" id="logout">Sign out</button>
  <button type="button" id="exit">Exit Ferrowind Mount</button>
</div>`;
  return `<h2>${onboarding ? "Mount Settings" : "Settings"}</h2>
<p>${introduction}</p>
<form id="settings" class="mount-form stack">
  <label><span id="cache-label">Cache folder</span><div class="row"><input type="text" id="cache" aria-labelledby="cache-label" value="${escapeHtml(settings.cacheDirectory ?? "")}" required><button type="button" id="browse">Browse…</button></div></label>
  <small>A separate folder is kept for each server. Failed saves remain here for recovery.</small>
  <div class="row">${driveControl(snapshot)}</div>
  <div class="stack mount-preferences">
    ${onboarding ? "" : toggle("readonly", "Read-only mount", settings.readOnly === true)}
    ${toggle("startup", windowsStyle ? "Start with Windows" : "Start when I sign in", settings.startWithWindows === true)}
    ${toggle("auto-mount", "Reconnect my last server automatically", settings.autoMount === true)}
  </div>
  <small>App access is protected by your ${windowsStyle ? "Windows account" : "system keyring"}. Remove Ferrowind Mount from Account → Linked Apps in Ferrowind to revoke it.</small>
  ${writeAccess}
  <div class="actions">
    <button type="button" id="cancel">Back</button>
    <button type="submit" class="primary">${onboarding ? "Mount server" : "Save settings"}</button>
  </div>
</form>
${mounted}
${pendingRevocations(snapshot, "")}
${accountActions}`;
}

const SERVER_ICON = `<svg class="server-icon" viewBox="0 0 24 24" aria-hidden="true">
<rect x="3" y="3" width="18" height="7" rx="2"/><rect x="3" y="14" width="18" height="7" rx="2"/><path d="M7 6h1M7 17h1"/></svg>`;

function serverCard(server) {
  return `<button type="button" class="quill-service-card" data-server="${escapeHtml(server.id)}">
  <div class="quill-service-card-body">
    <div class="quill-service-card-icon-box">${SERVER_ICON}</div>
    <div class="quill-service-card-status-label">${escapeHtml(server.host)}</div>
    <div class="quill-service-card-status-title">${escapeHtml(server.name)}</div>
  </div>
  <div class="quill-service-card-footer">Mount Server<span class="arrow" aria-hidden="true">→</span></div>
</button>`;
}

export function serverListMarkup(snapshot) {
  const mounted = Boolean(snapshot?.mounted);
  const servers = snapshot?.servers ?? [];
  const cards = servers.length
    ? servers.map(serverCard).join("\n")
    : `<div class="card">No servers are available on this account.</div>`;
  return `<h2>${mounted ? "Switch Server" : "Select Server"}</h2>
<p>Select the server you want to mount.${mounted ? " Your current drive will disconnect after its edits finish saving." : ""}</p>
<div id="servers" class="stack">
${cards}
</div>
<div class="actions">
  <button type="button" id="refresh">Refresh server</button>
  <button type="button" id="select-another">Switch server</button>${mounted ? `
  <button type="button" id="back">Back to drive</button>` : ""}
</div>`;
}

function fileManager(platform) {
  if (platform === "macos") return "Finder";
  if (platform === "linux") return "your file manager";
  return "Windows Explorer";
}

export function homeMarkup(snapshot) {
  const mounted = snapshot.mounted;
  return `<h2>${escapeHtml(mounted.server)}</h2>
<p>Your files are available at ${escapeHtml(mounted.drive)} in ${fileManager(snapshot.platform)}.</p>
<section class="quill-service-card mount-health">
  <div id="health" aria-live="polite">Checking server health…</div>
  <small>Cache: ${escapeHtml(mounted.cacheDirectory)}</small>
</section>
<div class="actions">
  <button type="button" id="disconnect">Disconnect</button>
  <button type="button" id="switch">Switch server</button>
  <button type="button" id="open-drive" class="primary">Open drive</button>
</div>`;
}

// `filesystem` of an accepted health record: total, used and available byte counts. The box is a
// live region that reads out the server's state; the figures, which move while files are written,
// are there to be read on demand, not announced with every refresh.
export function healthMarkup({ total, used, available }) {
  return `<span class="badge">Server healthy</span>
<div class="capacity" aria-live="off">
  <div><small>${USED_ON_SERVER}</small><strong>${bytes(used)}</strong></div>
  <div><small>Total capacity</small><strong>${bytes(total)}</strong></div>
</div>
<progress max="${total === 0 ? 1 : total}" value="${used}" aria-label="${USED_ON_SERVER}" aria-live="off"></progress>
<p class="caption" aria-live="off">${bytes(available)} available</p>`;
}

export function updatesMarkup() {
  return `<h2>Updates</h2>
<section class="quill-service-card"><div id="update-status" aria-live="polite">Checking update status…</div></section>
<p>Update checks run quietly in the background. Installing an update finishes saves, closes temporary sessions and restarts Ferrowind Mount. Your sign-in and settings are kept.</p>
<div class="actions">
  <button type="button" id="update-back">Back</button>
  <button type="button" id="check-updates">Check for updates</button>
  <button type="button" id="install-update" class="primary" hidden>Install update and restart</button>
</div>`;
}

const knownSize = (total) => typeof total === "number" && total !== 0;

// The status box is a live region that reads out each new message; the download's progress, which
// changes up to four times a second, is there to be read on demand, not announced.
export function updateStatusMarkup(status) {
  const parts = [
    `<p>Installed version: ${escapeHtml(status.current)}</p>`,
    `<p>${escapeHtml(status.message)}</p>`,
  ];
  if (status.phase === "downloading") {
    const sized = knownSize(status.total);
    const bar = sized ? ` max="${status.total}" value="${escapeHtml(status.downloaded)}"` : "";
    parts.push(`<progress${bar} aria-label="${DOWNLOAD_PROGRESS}" aria-live="off"></progress>`);
    parts.push(`<p aria-live="off">${bytes(status.downloaded)}${sized ? ` of ${bytes(status.total)}` : ""}</p>`);
  }
  if (status.previousResult) parts.push(`<p class="caption">${escapeHtml(status.previousResult)}</p>`);
  return parts.join("\n");
}

export function licensesMarkup() {
  return `<h2>Open-source licences</h2>
<p>The components that help bring your server files to your PC.</p>
<div id="license-list" class="stack">Loading bundled notices…</div>
<div class="actions">
  <button type="button" id="licenses-back">Back</button>
</div>`;
}

function licenseNotice(notice) {
  const attribution = notice.id === "winfsp" ? `${WINFSP_ATTRIBUTION}<br>` : "";
  const linkText = notice.id === "mount" ? "Source code (.tar.xz)" : escapeHtml(notice.website);
  return `<details class="license-notice">
  <summary>${escapeHtml(notice.title)}</summary>
  <p>${attribution}<a href="${escapeHtml(notice.website)}" data-license="${escapeHtml(notice.id)}">${linkText}</a></p>
  <pre>${escapeHtml(notice.text)}</pre>
</details>`;
}

export function licenseNoticesMarkup(notices) {
  return notices.map(licenseNotice).join("\n");
}
