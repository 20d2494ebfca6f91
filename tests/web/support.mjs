// Helpers of the browser tests: a temporary app folder with the real page
// server, Debian's headless Chromium, test pictures, and the request log.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (error) {
  throw new Error(`playwright-core is missing in ${here}/node_modules: run scripts/deps (npm ci there)`);
}

export const distDir = path.resolve(process.env.PELVAR_DIST_DIR || path.join(here, '../../build/dist'));
// With PELVAR_WINE_DIST (the Windows app folder), the page server is the
// Windows build's mirvoconsole.exe under wine, with the web files of that folder.
const wineDist = process.env.PELVAR_WINE_DIST ? path.resolve(process.env.PELVAR_WINE_DIST) : '';
const serverName = wineDist ? 'mirvoconsole.exe' : 'mirvoconsole';
const serverDist = wineDist || distDir;
export const artifactsDir = path.resolve(process.env.PELVAR_WEB_ARTIFACTS || path.join(here, 'artifacts'));
const chromiumPath = process.env.PELVAR_CHROMIUM || '/usr/bin/chromium';

// Generous: the machines are small and shared.
export const deadline = 60000;

export async function waitFor(condition, what, timeout = deadline) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A TCP port that nothing listened on a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Replaces a file whole, as the capture app does: a temporary file in the same
// folder renamed over the target, so the server never sends half a file.
export function replaceFile(target, content) {
  const temporary = `${target}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, content);
  fs.renameSync(temporary, target);
}

// A private app folder: a copy of the built page server beside a copy of the
// shipped web files, the test's own desktop.jpg and memo.txt, a mirvo.ini with
// a free port, and a runtime folder for the single-instance lock.
export class AppFolder {
  static async create({ speed, title, picture, memo }) {
    const server = path.join(serverDist, serverName);
    if (!fs.existsSync(server)) throw new Error(`${server} is missing: build the project first`);
    const folder = new AppFolder();
    folder.root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelvar-web-'));
    folder.runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'pelvar-web-run-'));
    folder.port = await freePort();
    folder.speed = speed;
    fs.copyFileSync(server, path.join(folder.root, serverName));
    fs.chmodSync(path.join(folder.root, serverName), 0o755);
    fs.mkdirSync(folder.web(''));
    for (const shipped of ['default.html', 'favicon.ico']) {
      fs.copyFileSync(path.join(serverDist, 'web', shipped), folder.web(shipped));
    }
    fs.writeFileSync(folder.web('desktop.jpg'), picture);
    fs.writeFileSync(folder.web('memo.txt'), memo);
    fs.writeFileSync(path.join(folder.root, 'mirvo.ini'),
      `[Configuration]\r\nPort=${folder.port}\r\nSpeed=${speed}\r\nTitle=${title}\r\n`);
    return folder;
  }

  web(name) { return path.join(this.root, 'web', name); }
  get url() { return `http://127.0.0.1:${this.port}/`; }

  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
    fs.rmSync(this.runtime, { recursive: true, force: true });
  }
}

// The real page server, started from an app folder.
export class PageServer {
  constructor(folder) {
    this.folder = folder;
    this.child = null;
    this.starts = 0;
    this.unexpectedEnd = '';  // set when the server ended without stop()
  }

  async start() {
    this.starts += 1;
    const log = fs.openSync(path.join(this.folder.root, `server-${this.starts}.log`), 'w');
    const server = path.join(this.folder.root, serverName);
    const child = spawn(wineDist ? 'wine' : server, wineDist ? [server] : [], {
      cwd: this.folder.root,
      env: { ...process.env, XDG_RUNTIME_DIR: this.folder.runtime },
      stdio: ['ignore', log, log],
    });
    fs.closeSync(log);
    this.child = child;
    let exited = null;
    child.once('exit', (code, signal) => {
      exited = { code, signal };
      if (this.child === child) this.unexpectedEnd = `mirvoconsole ended by itself (${JSON.stringify(exited)})`;
    });
    await waitFor(async () => {
      if (exited) throw new Error(`mirvoconsole ended at start (${JSON.stringify(exited)}): ${this.log()}`);
      return portAnswers(this.folder.port);
    }, `mirvoconsole to listen on port ${this.folder.port}`);
  }

  async stop() {
    const child = this.child;
    if (!child) return;
    this.child = null;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    // Under wine the process is ended outright, as KillTask's TerminateProcess does.
    child.kill(wineDist ? 'SIGKILL' : 'SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), deadline);
    await ended;
    clearTimeout(timer);
  }

  log() {
    return fs.readFileSync(path.join(this.folder.root, `server-${this.starts}.log`), 'utf8');
  }
}

// Debian's Chromium with a fresh profile folder; no browser is downloaded.
export async function launchBrowser(contextOptions = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pelvar-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--disable-quic',
    ],
    viewport: { width: 1280, height: 800 },
    ...contextOptions,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Draws a small desktop-like test picture in the browser and returns its JPEG
// bytes. The middle of the picture is `key`, so a test can tell pictures apart.
export async function makePicture(context, { width, height, key, label }) {
  const page = await context.newPage();
  try {
    const base64 = await page.evaluate(async ({ width, height, key, label }) => {
      const canvas = new OffscreenCanvas(width, height);
      const g = canvas.getContext('2d');
      g.fillStyle = key;
      g.fillRect(0, 0, width, height);
      const bar = Math.max(12, Math.round(height / 14));
      g.fillStyle = '#20242c';
      g.fillRect(0, 0, width, bar);
      g.fillStyle = '#ffffff';
      g.font = `${Math.round(bar * 0.6)}px sans-serif`;
      g.textBaseline = 'middle';
      g.fillText(label, bar * 0.5, bar / 2);
      g.fillStyle = 'rgba(255,255,255,0.85)';
      g.font = `bold ${Math.round(height / 9)}px sans-serif`;
      g.textAlign = 'center';
      g.fillText(label, width / 2, height * 0.3);
      const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 });
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let text = '';
      for (const byte of bytes) text += String.fromCharCode(byte);
      return btoa(text);
    }, { width, height, key, label });
    return Buffer.from(base64, 'base64');
  } finally {
    await page.close();
  }
}

// What the page shows: the frame's natural size, its box on screen and the
// colour at the middle of the picture; null before the first picture.
export function shownPicture(page) {
  return page.evaluate(() => {
    const img = document.getElementById('frame');
    if (!img || img.hidden || !img.complete || !img.naturalWidth) return null;
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const g = canvas.getContext('2d');
    g.drawImage(img, img.naturalWidth >> 1, img.naturalHeight >> 1, 1, 1, 0, 0, 1, 1);
    const [r, gr, b] = g.getImageData(0, 0, 1, 1).data;
    const box = img.getBoundingClientRect();
    return {
      naturalWidth: img.naturalWidth,
      naturalHeight: img.naturalHeight,
      box: { x: box.x, y: box.y, width: box.width, height: box.height },
      rgb: [r, gr, b],
    };
  });
}

export function rgbOf(hex) {
  return [1, 3, 5].map((i) => Number.parseInt(hex.slice(i, i + 2), 16));
}

// JPEG moves colours a little; the test colours lie far apart.
export function sameColour(rgb, hex) {
  const want = rgbOf(hex);
  return rgb.every((value, i) => Math.abs(value - want[i]) <= 24);
}

// Init script: logs every fetch of the page with its start and the moment its
// body was read (or the request failed), in wall-clock ms of the page's clock.
// That is when the page is done with a request; the network layer's own end
// stamp can trail it by tens of ms on a busy machine.
export function fetchRecorder() {
  window.fetchLog = [];
  const original = window.fetch;
  const now = () => performance.timeOrigin + performance.now();
  window.fetch = function (input, init) {
    const entry = { url: new URL(input instanceof Request ? input.url : String(input), location.href).href, start: now(), end: null };
    window.fetchLog.push(entry);
    const done = () => { if (entry.end === null) entry.end = now(); };
    return original.call(this, input, init).then((response) => {
      for (const reader of ['arrayBuffer', 'text', 'blob', 'json', 'formData']) {
        const read = response[reader].bind(response);
        response[reader] = () => read().finally(done);
      }
      return response;
    }, (error) => { done(); throw error; });
  };
}

export const isPageFile = (url) => ['/desktop.jpg', '/memo.txt'].includes(new URL(url).pathname);

// The page's fetches of the picture and the memo, in start order.
export async function pageFetches(page) {
  const log = await page.evaluate(() => window.fetchLog);
  return log.filter((entry) => isPageFile(entry.url)).sort((a, b) => a.start - b.start);
}

// The URLs of all requests the browser sent for the picture and the memo, as
// its network layer reports them: proof that no request bypassed fetch().
export function recordWireRequests(page) {
  const urls = [];
  page.on('request', (request) => { if (isPageFile(request.url())) urls.push(request.url()); });
  return urls;
}

// Pairs of fetches that ran at the same time; a fetch whose body was never
// read counts as running still.
export function overlaps(fetches) {
  const found = [];
  for (let i = 1; i < fetches.length; i++) {
    const previous = fetches[i - 1];
    if (previous.end === null || fetches[i].start < previous.end) found.push([previous, fetches[i]]);
  }
  return found;
}

export const describeOverlaps = (fetches) =>
  overlaps(fetches).map(([a, b]) => `${a.url} [${a.start}, ${a.end}] / ${b.url} [${b.start}]`);

export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`) });
}
