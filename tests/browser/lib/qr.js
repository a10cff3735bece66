'use strict';
// Reads the QR code that `qavix` draws in the terminal: the half-block
// drawing is turned back into modules, written as a PNG and decoded with
// zbarimg, as a phone camera would read it from the screen.
const fs = require('node:fs');
const zlib = require('node:zlib');
const { execFile } = require('node:child_process');

const UPPER = '\u2580';
const LOWER = '\u2584';
const FULL = '\u2588';

// The drawing's lines: a block of lines that start with two spaces and hold
// only block characters and spaces, all of the same width.
function extractDrawing(text) {
  const lines = text.split('\n');
  const isDrawing = (l) => l.length > 2 && l.startsWith('  ') && /^[ \u2580\u2584\u2588]+$/u.test(l) &&
                           /[\u2580\u2584\u2588]/u.test(l);
  let start = lines.findIndex(isDrawing);
  if (start < 0) throw new Error('no QR drawing in output:\n' + text);
  // The first picture line may be all light (border rows): include blank-ish
  // lines of the same width just above it.
  const width = [...lines[start]].length;
  while (start > 0 && [...lines[start - 1]].length === width && /^ +$/.test(lines[start - 1])) start--;
  const block = [];
  for (let i = start; i < lines.length; i++) {
    const l = lines[i];
    if ([...l].length !== width || !/^[ \u2580\u2584\u2588]+$/u.test(l)) break;
    block.push([...l].slice(2));
  }
  return block;
}

// Module grid (true = dark) from the drawing: each character is two rows.
function drawingToGrid(block) {
  const n = block[0].length;
  const rows = [];
  for (const chars of block) {
    const top = [];
    const bottom = [];
    for (const ch of chars) {
      top.push(ch === FULL || ch === UPPER);
      bottom.push(ch === FULL || ch === LOWER);
    }
    rows.push(top, bottom);
  }
  return { width: n, rows };
}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// An 8-bit greyscale PNG of the grid with an extra quiet zone.
function gridToPng(grid, scale = 6, quiet = 4) {
  const size = (grid.width + 2 * quiet) * scale;
  const rowsOut = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(size + 1, 255);
    row[0] = 0; // filter: none
    const my = Math.floor(y / scale) - quiet;
    for (let x = 0; x < size; x++) {
      const mx = Math.floor(x / scale) - quiet;
      const dark = my >= 0 && mx >= 0 && my < grid.rows.length && mx < grid.width && grid.rows[my][mx];
      if (dark) row[x + 1] = 0;
    }
    rowsOut.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 0;  // greyscale
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rowsOut))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The text encoded in the QR drawing found in `output`.
function decodeTerminalQr(output, pngPath) {
  const grid = drawingToGrid(extractDrawing(output));
  fs.writeFileSync(pngPath, gridToPng(grid));
  return new Promise((resolve, reject) => {
    execFile('zbarimg', ['--raw', '-q', pngPath], { timeout: 20000 }, (err, stdout) => {
      if (err) return reject(new Error('zbarimg could not read ' + pngPath + ': ' + err.message));
      resolve(stdout.replace(/\r?\n$/, ''));
    });
  });
}

module.exports = { decodeTerminalQr, extractDrawing, drawingToGrid, gridToPng };
