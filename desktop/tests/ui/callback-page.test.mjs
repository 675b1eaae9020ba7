// The browser's sign-in callback page, filled in from oauth-callback.html the way the loopback
// server fills its own copy: the three stylesheets inlined with the fonts and logo as data addresses.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { startBrowser, UI_DIR } from "./support/harness.mjs";

const SCRIPT = "history.replaceState(null, '', '/callback');";
const OUTPUT = resolve(UI_DIR, "../../build/ui-screenshots");

const read = (file) => readFileSync(join(UI_DIR, file));
const dataAddress = (type, file) => `data:${type};base64,${read(file).toString("base64")}`;

function callbackPage(title, message) {
  const styles = ["theme/panel.css", "app.css", "fonts.css"].map((file) => read(file).toString("utf8")).join("\n")
    .replaceAll("assets/Inter.woff2", dataAddress("font/woff2", "assets/Inter.woff2"))
    .replaceAll("assets/PlusJakartaSans.ttf", dataAddress("font/ttf", "assets/PlusJakartaSans.ttf"));
  return read("oauth-callback.html").toString("utf8")
    .replaceAll("{{styles}}", styles)
    .replaceAll("{{logo}}", dataAddress("image/svg+xml", "assets/ferrowind.svg"))
    .replaceAll("{{title}}", title)
    .replaceAll("{{message}}", message);
}

const policy = () => `default-src 'none'; img-src data:; font-src data:; style-src 'unsafe-inline'; script-src 'sha256-${
  createHash("sha256").update(SCRIPT).digest("base64")}'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'`;

let browser;
before(async () => {
  browser = await startBrowser();
  mkdirSync(OUTPUT, { recursive: true });
});
after(() => browser.close());

test("the template's inline script is exactly the hashed text", () => {
  const scripts = [...read("oauth-callback.html").toString("utf8").matchAll(/<script>([^<]*)<\/script>/g)];
  assert.deepEqual(scripts.map((match) => match[1]), [SCRIPT]);
});

const cases = [
  { name: "callback-success", title: "Back to your files.", message: "Return to Ferrowind Mount to finish connecting your server." },
  { name: "callback-failure", title: "Sign-in cancelled.",
    message: "Access wasn’t approved. Return to Ferrowind Mount whenever you’re ready to try again." },
];

for (const { name, title, message } of cases) {
  test(`${name}: renders under its own policy and drops the query from the address`, async () => {
    for (const [size, suffix] of [[{ width: 880, height: 740 }, ""], [{ width: 480, height: 740 }, "-narrow"]]) {
      const page = await browser.context.newPage();
      await page.setViewportSize(size);
      await page.addInitScript(() => {
        window.violations = [];
        document.addEventListener("securitypolicyviolation", (event) => window.violations.push(event.violatedDirective));
      });
      await page.route(`${browser.origin}/callback?**`, (route) => route.fulfill({
        status: 200,
        headers: { "Content-Type": "text/html; charset=utf-8", "Content-Security-Policy": policy() },
        body: callbackPage(title, message),
      }));
      await page.goto(`${browser.origin}/callback?code=abc&state=xyz`);
      await page.waitForFunction(() => location.search === "");
      assert.equal(new URL(page.url()).pathname, "/callback");
      await page.evaluate(() => document.fonts.ready);
      assert.equal(await page.locator("h2").textContent(), title);
      assert.equal(await page.locator(".login-wrapper p").first().textContent(), message);
      assert.equal(await page.evaluate(() => document.fonts.check('30px "Plus Jakarta Sans"')), true);
      assert.deepEqual(await page.evaluate(() => window.violations), []);
      await page.screenshot({ path: join(OUTPUT, `${name}${suffix}.png`) });
      await page.close();
    }
  });
}
