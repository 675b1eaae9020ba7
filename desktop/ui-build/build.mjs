// Assembles the generated front-end files in desktop/ui from the npm packages:
// theme/panel.css (reset + Bulma + our panel theme), the two fonts and their licence texts.
// Run by `npm run build:ui` after `npm ci`; the outputs are not committed.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "..", "ui");
const require = createRequire(import.meta.url);
const packageFile = (name, file) => join(dirname(require.resolve(`${name}/package.json`)), file);

function buildPanelStylesheet() {
  // Bulma's build without its own light/dark switching: the panel theme fixes the dark scheme.
  const parts = [
    packageFile("minireset.css", "minireset.css"),
    packageFile("bulma", "css/versions/bulma-no-dark-mode.css"),
    join(here, "panel-theme.css"),
  ].map((file) => readFileSync(file, "utf8").trimEnd());
  mkdirSync(join(ui, "theme"), { recursive: true });
  writeFileSync(join(ui, "theme", "panel.css"), parts.join("\n") + "\n");
}

function copyInter() {
  copyFileSync(packageFile("inter-ui", "variable/InterVariable.woff2"), join(ui, "assets", "Inter.woff2"));
  copyFileSync(packageFile("inter-ui", "LICENSE.txt"), join(ui, "assets", "Inter-LICENSE.txt"));
}

// The package ships only WOFF2; the page wants TrueType, so the variable latin face is unpacked
// with woff2_decompress.
function convertPlusJakartaSans() {
  const name = "@fontsource-variable/plus-jakarta-sans";
  const work = mkdtempSync(join(tmpdir(), "ui-build-"));
  try {
    const packed = join(work, "PlusJakartaSans.woff2");
    copyFileSync(packageFile(name, "files/plus-jakarta-sans-latin-wght-normal.woff2"), packed);
    execFileSync("woff2_decompress", [packed], { stdio: ["ignore", "ignore", "inherit"] });
    copyFileSync(join(work, "PlusJakartaSans.ttf"), join(ui, "assets", "PlusJakartaSans.ttf"));
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  copyFileSync(packageFile(name, "LICENSE"), join(ui, "assets", "PlusJakartaSans-LICENSE.txt"));
}

mkdirSync(join(ui, "assets"), { recursive: true });
buildPanelStylesheet();
copyInter();
convertPlusJakartaSans();
