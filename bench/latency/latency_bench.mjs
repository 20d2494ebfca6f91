// The delay from the presenter's screen to the viewer's page, measured whole:
// a marker square changes colour on a private 1920 x 1080 Xvfb screen, the
// real capture app (build/dist/mirvoapp, automatic start, from a temporary app
// folder) writes the frames, the real page server serves them, and the viewer
// page in Debian's headless Chromium shows them. The page reads the marker's
// colour from the picture it has just put on screen; the delay is from the
// change to the next animation frame after that swap. The changes come at
// random moments, so they fall anywhere between two capture ticks.
//
// Beside the delay it prints its parts (change to the new frame file, file to
// the page's request, the request, decoding and swap, paint) and the floor
// interval/2 + capture (grab, pointer, encode, write; timed by latency_probe
// on the same screen before the app starts) + transfer (the page's requests
// of the frame). It prints figures and asserts nothing.
//
// Run it through bench/latency/run_bench.sh: the app ends every mirvoconsole
// of the user, so it must run in a private PID namespace.
//
//   node latency_bench.mjs [--speeds 1000,100] [--changes 100]
//                          [--scenarios isolated,still,moving,after,quiet]
//
// Each speed runs its scenarios in one session, in the order given:
// - isolated: a slide deck; each change comes two to four intervals after
//   the previous one was shown, so the app never writes at two ticks in a
//   row and the page sees one change at a time on a still screen;
// - still: the screen still between the changes, each change up to an
//   interval after the previous one was shown (two ticks in a row may write);
// - moving: the pointer moving all the time (drawn into every frame, as the
//   app shows it by default);
// - after: still again, after the motion;
// - quiet: no change at all for 30 intervals; only the requests per
//   interval are printed.
// Every scenario prints the page's picture requests per interval beside
// its delays.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { distDir, fetchRecorder, freePort, launchBrowser, waitFor } from '../../tests/web/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(process.env.PELVAR_BUILD_DIR || path.join(here, '../../build'));
const probePath = path.join(buildDir, 'bench/latency/latency_probe');

const width = 1920, height = 1080;
// Bottom left, clear of the app's window (top right) and the pointer (middle).
const marker = { x: 96, y: 880, size: 64 };
const palette = [[220, 40, 40], [40, 170, 60], [40, 80, 220], [230, 200, 30], [200, 50, 200], [40, 200, 210]];
const warmUp = 3;

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const wallNow = () => performance.timeOrigin + performance.now();
const near = (rgb, want) => rgb.every((value, i) => Math.abs(value - want[i]) <= 40);
const loadAverage = () => os.loadavg().map((v) => v.toFixed(2)).join(' ');

function quantile(values, q) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}
const median = (values) => quantile(values, 0.5);
// A download of the picture (not a look at its frame signal, /desktop.jpg/frame.txt).
const isPicture = (f) => new URL(f.url).pathname === '/desktop.jpg';

// A private X server; its display number comes through -displayfd.
async function startXvfb() {
  const child = spawn('/usr/bin/Xvfb',
    ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let text = '';
  child.stdio[3].on('data', (chunk) => { text += chunk; });
  await waitFor(() => text.includes('\n') || child.exitCode !== null, 'Xvfb to start');
  if (!text.includes('\n')) throw new Error('Xvfb did not start');
  return { child, display: `:${text.trim()}` };
}

// latency_probe: paints the screen and the marker, times the capture steps,
// and reports every new frame file with the marker's colour in it.
class Probe {
  constructor(display, webFolder) {
    this.child = spawn(probePath, [webFolder, marker.x, marker.y, marker.size].map(String), {
      env: { ...process.env, DISPLAY: display },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.frames = [];
    this.waiting = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const words = line.split(' ');
      if (words[0] === 'frame') {
        this.frames.push({ at: Number(words[1]) / 1000, rgb: words.slice(2, 5).map(Number) });
      } else {
        const resolve = this.waiting.shift();
        if (resolve) resolve(words);
      }
    });
  }

  async ask(command) {
    const answer = new Promise((resolve) => this.waiting.push(resolve));
    this.child.stdin.write(command + '\n');
    const words = await answer;
    if (words[0] === 'error') throw new Error(`latency_probe: ${words.join(' ')}`);
    return words;
  }

  stop() {
    this.child.stdin.end('quit\n');
  }
}

// A temporary app folder from build/dist, with automatic start.
function makeAppFolder(speed, port) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelvar-latency-'));
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'pelvar-latency-run-'));
  for (const program of ['mirvoapp', 'mirvoconsole']) {
    fs.copyFileSync(path.join(distDir, program), path.join(root, program));
    fs.chmodSync(path.join(root, program), 0o755);
  }
  fs.mkdirSync(path.join(root, 'web'));
  for (const shipped of ['default.html', 'favicon.ico']) {
    fs.copyFileSync(path.join(distDir, 'web', shipped), path.join(root, 'web', shipped));
  }
  fs.writeFileSync(path.join(root, 'mirvo.ini'),
    `[Configuration]\r\nPort=${port}\r\nSpeed=${speed}\r\nAutomaticstart=1\r\nTitle=Latency\r\n`);
  return {
    root,
    runtime,
    web: path.join(root, 'web'),
    remove() {
      fs.rmSync(root, { recursive: true, force: true });
      fs.rmSync(runtime, { recursive: true, force: true });
    },
  };
}

// Page side: every swap of the shown picture, with the marker's colour read
// from the picture element itself, the request that brought it, and the next
// animation frame.
function swapWatcher(spot) {
  window.latencySwaps = [];
  const now = () => performance.timeOrigin + performance.now();
  // The page decodes each new picture before it swaps it in; the time of
  // the last decode tells decoding apart from the rest of the swap.
  let lastDecode = {};
  const decode = HTMLImageElement.prototype.decode;
  HTMLImageElement.prototype.decode = function () {
    const entry = { start: now() };
    lastDecode = entry;
    return decode.call(this).finally(() => { entry.end = now(); });
  };
  const canvas = document.createElement('canvas');
  canvas.width = 1;
  canvas.height = 1;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  new MutationObserver((changes) => {
    for (const change of changes) {
      const img = change.target;
      if (img.id !== 'frame') continue;
      const entry = { swapped: now(), decodeStart: lastDecode.start, decodeEnd: lastDecode.end };
      const log = (window.fetchLog || []).filter((f) => new URL(f.url).pathname === '/desktop.jpg' && f.end !== null);
      const request = log[log.length - 1] || {};
      entry.requestStart = request.start;
      entry.requestEnd = request.end;
      // The colour is read after the next animation frame has begun, so that
      // reading it does not hold that frame back.
      requestAnimationFrame(() => {
        entry.painted = now();
        setTimeout(() => {
          const read = () => {
            g.drawImage(img, spot.x, spot.y, 1, 1, 0, 0, 1, 1);
            entry.rgb = Array.from(g.getImageData(0, 0, 1, 1).data.slice(0, 3));
            window.latencySwaps.push(entry);
            if (window.latencyShown) window.latencyShown(entry);
          };
          if (img.complete && img.naturalWidth) read();
          else img.addEventListener('load', read, { once: true });
        }, 0);
      });
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['src'] });
}

async function measureSpeed(speed, changes) {
  const port = await freePort();
  const folder = makeAppFolder(speed, port);
  const xvfb = await startXvfb();
  const probe = new Probe(xvfb.display, folder.web);
  let app = null, browser = null;
  try {
    await probe.ask('scene');
    await probe.ask(`mark ${palette[palette.length - 1].join(' ')}`);
    const [, grab, encode, write, capture] = (await probe.ask('cost 30')).map(Number);

    const log = fs.openSync(path.join(folder.root, 'mirvoapp.log'), 'w');
    app = spawn(path.join(folder.root, 'mirvoapp'), [], {
      cwd: folder.root,
      env: {
        ...process.env, DISPLAY: xvfb.display, QT_QPA_PLATFORM: 'xcb', XDG_RUNTIME_DIR: folder.runtime,
        DBUS_SESSION_BUS_ADDRESS: '', WAYLAND_DISPLAY: '',
      },
      stdio: ['ignore', log, log],
    });
    fs.closeSync(log);

    browser = await launchBrowser();
    const page = await browser.context.newPage();
    const shown = [];
    let onShown = () => {};
    await page.exposeFunction('latencyShown', (entry) => { shown.push(entry); onShown(); });
    await page.addInitScript(fetchRecorder);
    await page.addInitScript(swapWatcher, { x: marker.x + marker.size / 2, y: marker.y + marker.size / 2 });
    await waitFor(async () => {
      try {
        await page.goto(`http://127.0.0.1:${port}/`, { timeout: 5000 });
        return true;
      } catch (error) {
        return false;  // the app has not started the page server yet
      }
    }, 'the page server started by the app', 60000);
    await waitFor(() => shown.length > 0, 'the first picture on the page', 60000);

    // The changes, first on a screen that is still between them, then with
    // the pointer moving all the time, then still again. The page can learn
    // the moment of the capture's writes only from pictures that change tick
    // after tick; it keeps that moment while the screen is still.
    const results = [];
    for (const scenario of scenarios) {
      await probe.ask(`motion ${scenario === 'moving' ? 'on' : 'off'}`);
      // The page learns the moment of the writes while the pointer moves.
      if (scenario === 'moving') await sleep(Math.max(5000, 20 * speed));
      const load = [loadAverage()];
      const samples = [];
      let started = wallNow();
      if (scenario === 'quiet') await sleep(30 * speed);
      for (let k = -warmUp; k < (scenario === 'quiet' ? -warmUp : changes); k++) {
        await sleep((scenario === 'isolated' ? 2 + 2 * Math.random() : Math.random()) * speed);
        const colour = palette[(k + warmUp) % palette.length];
        const [, sent] = await probe.ask(`mark ${colour.join(' ')}`);
        const changed = Number(sent) / 1000;
        if (k === 0) started = wallNow();
        const seen = () => shown.find((entry) => entry.painted > changed && near(entry.rgb, colour));
        const entry = seen() || await new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error(`change ${k} not shown within ${20 * speed + 20000} ms`)),
            20 * speed + 20000);
          onShown = () => {
            const found = seen();
            if (found) { clearTimeout(timer); onShown = () => {}; resolve(found); }
          };
        });
        if (k < 0) continue;
        const file = probe.frames.find((frame) => frame.at > changed && near(frame.rgb, colour));
        samples.push({ changed, file: file ? file.at : NaN, ...entry });
      }
      load.push(loadAverage());
      const ended = wallNow();
      if (process.env.LATENCY_TRACE === 'requests') {
        const log = (await page.evaluate(() => window.fetchLog)).filter((f) => isPicture(f) && f.start >= started);
        const swaps = shown.map((e) => e.requestStart);
        let previous = log[0].start;
        console.log(log.map((f) => { const gap = f.start - previous; previous = f.start; return `${gap.toFixed(0)}${swaps.includes(f.start) ? '*' : ''}`; }).join(' '));
      }
      if (process.env.LATENCY_TRACE === 'writes') {
        const starts = (await page.evaluate(() => window.fetchLog))
          .filter(isPicture).map((f) => f.start);
        for (const frame of probe.frames.filter((f) => f.at >= started && f.at <= ended)) {
          const next = starts.find((start) => start > frame.at);
          console.log(`trace write ${(frame.at % speed).toFixed(0)} next request after ${(next - frame.at).toFixed(0)} ` +
            `requests since: ${starts.filter((x) => x > frame.at - speed && x <= frame.at + speed).map((x) => (x - frame.at).toFixed(0)).join(' ')}`);
        }
      }
      const fetched = (await page.evaluate(() => window.fetchLog))
        .filter((f) => f.end !== null && f.start >= started && f.start <= ended);
      const requests = fetched.filter(isPicture).map((f) => f.end - f.start);
      results.push({
        speed, scenario, grab, encode, write, capture, transfer: median(requests), requests: requests.length,
        looks: fetched.filter((f) => new URL(f.url).pathname === '/desktop.jpg/frame.txt').length,
        seconds: (ended - started) / 1000, samples, load,
      });
    }
    await probe.ask('motion off');
    return results;
  } finally {
    if (browser) await browser.close();
    if (app) {
      const ended = new Promise((resolve) => app.once('exit', resolve));
      app.kill('SIGTERM');  // the end of the session: the app ends its page server too
      await Promise.race([ended, sleep(10000)]);
      app.kill('SIGKILL');
    }
    probe.stop();
    xvfb.child.kill('SIGTERM');
    folder.remove();
  }
}

function report(result) {
  const { speed, samples } = result;
  const perInterval = (result.requests / result.seconds * speed / 1000).toFixed(2);
  const looks = (result.looks / result.seconds * speed / 1000).toFixed(2);
  if (samples.length === 0) {
    console.log(`Speed ${speed} ms, screen still without a change for ${result.seconds.toFixed(0)} s: ` +
      `${perInterval} picture downloads and ${looks} looks at the frame signal per interval`);
    console.log(`  load average (1, 5, 15 min) before: ${result.load[0]}, after: ${result.load[1]}`);
    return;
  }
  const delays = samples.map((s) => s.painted - s.changed);
  const part = (f) => median(samples.map(f).filter(Number.isFinite)).toFixed(1);
  const floor = speed / 2 + result.capture + result.transfer;
  const f1 = (v) => v.toFixed(1);
  const still = {
    isolated: 'still, one change at a time (a slide deck)',
    still: 'still between the changes',
    moving: 'pointer moving all the time',
    after: 'still again, after the motion',
  }[result.scenario];
  console.log(`Speed ${speed} ms, screen ${still}: ${samples.length} changes, ${perInterval} picture downloads and ` +
    `${looks} looks at the frame signal per interval`);
  console.log(`  load average (1, 5, 15 min) before: ${result.load[0]}, after: ${result.load[1]}`);
  console.log(`  capture, median of 30 calls: grab ${f1(result.grab)}, encode ${f1(result.encode)}, ` +
    `write ${f1(result.write)}, whole ${f1(result.capture)} ms`);
  console.log(`  transfer (page request of the frame), median: ${f1(result.transfer)} ms`);
  console.log(`  floor = interval/2 + capture + transfer = ${f1(floor)} ms`);
  console.log(`  screen to viewer: median ${f1(median(delays))} ms, 95th percentile ${f1(quantile(delays, 0.95))} ms,` +
    ` min ${f1(Math.min(...delays))}, max ${f1(Math.max(...delays))}`);
  console.log(`  targets: median <= ${speed / 2 + 60} ms, 95th percentile <= ${speed + 100} ms`);
  console.log(`  parts, medians: change to frame file ${part((s) => s.file - s.changed)}, ` +
    `file to request ${part((s) => s.requestStart - s.file)}, request ${part((s) => s.requestEnd - s.requestStart)}, ` +
    `request end to swap ${part((s) => s.swapped - s.requestEnd)} (decoding ${part((s) => s.decodeEnd - s.decodeStart)}), ` +
    `swap to next frame ${part((s) => s.painted - s.swapped)} ms`);
  if (process.env.LATENCY_SAMPLES) {
    for (const s of samples) {
      console.log(['', s.file - s.changed, s.requestStart - s.file, s.requestEnd - s.requestStart,
        s.swapped - s.requestEnd, s.decodeEnd - s.decodeStart, s.painted - s.swapped, s.painted - s.changed].map((v) => v.toFixed ? v.toFixed(1) : v).join('\t'));
    }
  }
}

if (!process.env.PELVAR_PRIVATE_PIDS) {
  console.error('Run this through bench/latency/run_bench.sh (a private PID namespace).');
  process.exit(2);
}
for (const needed of [probePath, path.join(distDir, 'mirvoapp'), path.join(distDir, 'mirvoconsole')]) {
  if (!fs.existsSync(needed)) {
    console.error(`${needed} is missing: build mirvoapp, mirvoconsole, dist_web and latency_probe first`);
    process.exit(2);
  }
}
const speeds = option('speeds', '1000,100').split(',').map(Number);
const changes = Number(option('changes', '100'));
const scenarios = option('scenarios', 'isolated,still,moving,after,quiet').split(',');
for (const scenario of scenarios) {
  if (!['isolated', 'still', 'moving', 'after', 'quiet'].includes(scenario)) {
    console.error(`unknown scenario ${scenario}`);
    process.exit(2);
  }
}
console.log(`Screen to viewer on a ${width} x ${height} Xvfb, ${os.cpus().length} cores`);
for (const speed of speeds) for (const result of await measureSpeed(speed, changes)) report(result);
