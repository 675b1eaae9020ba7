// Draws images/pixelbg.png, the panel's dialog texture: a faint grid of dots with scattered
// pixel blocks on a transparent ground. Run by hand when the artwork changes; the PNG is committed.
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const WIDTH = 757;
const HEIGHT = 749;
const GRID = 8;
const BLOCK = 4;

function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const framed = Buffer.alloc(body.length + 8);
  framed.writeUInt32BE(data.length, 0);
  body.copy(framed, 4);
  framed.writeUInt32BE(crc32(body), body.length + 4);
  return framed;
}

// Small deterministic generator so the file is the same on every run.
function random(seed) {
  let value = seed;
  return () => {
    value = (Math.imul(value, 1103515245) + 12345) >>> 0;
    return value / 2 ** 32;
  };
}

const pixels = Buffer.alloc(WIDTH * HEIGHT * 2); // grey + alpha
const paint = (x, y, grey, alpha) => {
  const at = (y * WIDTH + x) * 2;
  pixels[at] = grey;
  pixels[at + 1] = alpha;
};
for (let y = 0; y < HEIGHT; y += GRID) for (let x = 0; x < WIDTH; x += GRID) paint(x, y, 255, 10);
const next = random(20240517);
for (let block = 0; block < 900; block += 1) {
  const x0 = Math.floor(next() * (WIDTH / BLOCK)) * BLOCK;
  const y0 = Math.floor(next() * (HEIGHT / BLOCK)) * BLOCK;
  const alpha = 6 + Math.floor(next() * 10);
  for (let y = y0; y < Math.min(y0 + BLOCK, HEIGHT); y += 1) {
    for (let x = x0; x < Math.min(x0 + BLOCK, WIDTH); x += 1) paint(x, y, 255, alpha);
  }
}

const rows = Buffer.alloc(HEIGHT * (WIDTH * 2 + 1));
for (let y = 0; y < HEIGHT; y += 1) pixels.copy(rows, y * (WIDTH * 2 + 1) + 1, y * WIDTH * 2, (y + 1) * WIDTH * 2);
const header = Buffer.alloc(13);
header.writeUInt32BE(WIDTH, 0);
header.writeUInt32BE(HEIGHT, 4);
header[8] = 8; // bit depth
header[9] = 4; // grey + alpha
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk("IHDR", header),
  chunk("IDAT", deflateSync(rows, { level: 9 })),
  chunk("IEND", Buffer.alloc(0)),
]);
writeFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "ui", "images", "pixelbg.png"), png);
