// Snapshots, health records and update states as the native side answers them, built from
// defaults that a test overrides where its case differs.

export const studio = { id: "srv-1", name: "Studio Files", host: "studio.ferrowind.test" };
export const archive = { id: "srv-2", name: "Archive", host: "archive.ferrowind.test" };

export const mountedStudio = {
  server: "Studio Files",
  drive: "M:",
  cacheDirectory: "C:\\Users\\ada\\AppData\\Local\\Ferrowind Mount\\cache\\srv-1",
};

export function settings(overrides = {}) {
  return {
    cacheDirectory: "C:\\Users\\ada\\AppData\\Local\\Ferrowind Mount\\cache",
    drive: "M:",
    readOnly: false,
    startWithWindows: true,
    autoMount: true,
    lastServer: "srv-1",
    onboardingComplete: true,
    ...overrides,
  };
}

export function snapshot(overrides = {}) {
  return {
    platform: "windows",
    authenticated: true,
    servers: [studio],
    settings: settings(),
    drives: [{ path: "C:\\", available: 1024 }],
    mounted: null,
    connectionMessage: null,
    writeAuthorized: true,
    pendingRevocations: false,
    ...overrides,
  };
}

export const signedOut = (overrides = {}) =>
  snapshot({ authenticated: false, servers: [], writeAuthorized: false, ...overrides });

export const mounted = (overrides = {}) => snapshot({ mounted: mountedStudio, ...overrides });

export function health(filesystem = {}, overrides = {}) {
  return {
    status: "healthy",
    version: "2.4.1",
    filesystem: { total: 2 * 1024 ** 4, used: 750 * 1024 ** 3, available: 1298 * 1024 ** 3, ...filesystem },
    ...overrides,
  };
}

export function updateStatus(overrides = {}) {
  return {
    current: "0.3.4",
    version: null,
    phase: "idle",
    message: "Updates have not been checked yet.",
    downloaded: 0,
    total: null,
    previousResult: null,
    ...overrides,
  };
}

export const notices = [
  { id: "winfsp", title: "WinFsp (Windows File System Proxy)", website: "https://winfsp.example/repo", text: "GPLv3 text" },
  { id: "mount", title: "Ferrowind mount program", website: "https://ferrowind.example/mount-src.tar.xz", text: "Source notice" },
  { id: "desktop", title: "Desktop components (including the framework and Bulma)", website: "https://framework.example", text: "MIT" },
];
