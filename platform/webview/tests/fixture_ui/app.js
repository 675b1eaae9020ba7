// The fixture page's module: records every event it listens to in window.received.
window.moduleRan = true;
window.received = [];
const events = ['second-instance', 'menu-clicked', 'window-hidden', 'progress', 'ping'];
window.unlisteners = {};
Promise.all(events.map((name) => window.desktopBridge.listen(name, (message) => {
  window.received.push(message);
}).then((unlisten) => { window.unlisteners[name] = unlisten; }))).then(() => {
  document.getElementById('status').textContent = 'ready';
  window.listening = true;
});
