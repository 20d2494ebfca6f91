// What a lecture costs the viewers' network: bytes on the wire per viewer,
// with the viewer page before the frame signal (every request downloads the
// picture) and after it (the signal first, the picture only when it
// changed), straight at the page server and through one relay each.
//
// The real capture app shares a private 1920 x 1080 Xvfb showing an office
// screen (painted by bench/latency's latency_probe) at the default Speed of
// 1000 ms. The lecture: 20 s still, then a slide change every 10 s for 40 s
// (a marker square changes colour: a new frame of the same kind), then 10 s
// of moving content (the pointer moving, drawn into every frame). Four
// groups of simulated viewers watch it at the same time: before and after,
// each straight at the page server and through a relay of its own
// (scripts/relay, nginx). Each simulated viewer asks exactly as the page
// does, by the page's own code (web/viewer.js: the pacing, the signal's
// decisions, the memo every 5 s), with the request head that Chromium sends
// to a LAN address (taken from Debian's Chromium at the start), one request
// at a time; it only skips the decoding. Bytes are counted on each viewer's
// sockets (request and response, heads included); the TCP/IP headers are
// added by a model (below). A counting proxy in front of the page server
// shows what each relay fetched from upstream.
//
// Run it through bench/lecture/run_bench.sh (a private PID namespace: the app
// ends every page server it can see).
//
//   node lecture_bench.mjs [--viewers 30] [--speed 1000]

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Probe, missingPrograms, startApp, startXvfb } from '../../tests/web/live_app.mjs';
import { distDir, freePort, launchBrowser, waitFor } from '../../tests/web/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const require = createRequire(import.meta.url);
const page = require('../../web/viewer.js');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}
const viewersPerGroup = Number(option('viewers', '30'));
// Which groups watch: before-straight, after-straight, before-relay,
// after-relay. One group alone shows the page server's CPU per viewer.
const chosenGroups = option('groups', 'before-straight,after-straight,before-relay,after-relay').split(',');
const speed = Number(option('speed', '1000'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The lecture, in seconds from its start.
// The first 5 s, when every viewer loads the page and its first picture, are
// shown apart from the still screen after them.
const phases = [
  { name: 'loading', from: 0, to: 5 },
  { name: 'still', from: 5, to: 20 },
  { name: 'slides', from: 20, to: 60 },
  { name: 'moving', from: 60, to: 70 },
];
const slideChanges = [20, 30, 40, 50];
const palette = [[220, 40, 40], [40, 170, 60], [40, 80, 220], [230, 200, 30], [200, 50, 200]];

// ---- The request head of Chromium --------------------------------------------
// What Debian's Chromium sends for the page's fetch (cache "no-store") to an
// address of the LAN: a plain-HTTP address that is not loopback gets no
// Sec-Fetch-* or client hints. Taken from a real request to this machine's
// first non-loopback IPv4 address (loopback where there is none), from a
// page that sends no referrer, as the viewer page does.
async function chromiumHead() {
  const address = Object.values(os.networkInterfaces()).flat()
    .find((i) => i && i.family === 'IPv4' && !i.internal)?.address || '127.0.0.1';
  let head = null;
  const server = net.createServer((socket) => {
    let text = '';
    socket.on('data', (chunk) => {
      text += chunk.toString('latin1');
      if (!text.includes('\r\n\r\n')) return;
      const request = text.slice(0, text.indexOf('\r\n\r\n'));
      const body = request.startsWith('GET /probe') ? 'x' :
        '<!DOCTYPE html><meta name="referrer" content="no-referrer"><script>fetch("/probe?1", { cache: "no-store" });</script>';
      if (request.startsWith('GET /probe')) head = request;
      socket.end(`HTTP/1.1 200 OK\r\nContent-Length: ${body.length}\r\nContent-Type: text/html\r\n` +
        'Connection: close\r\n\r\n' + body);
      text = '';
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, address, resolve));
  const browser = await launchBrowser();
  try {
    const tab = await browser.context.newPage();
    await tab.goto(`http://${address}:${server.address().port}/`);
    await waitFor(() => head, 'the probe request');
  } finally {
    await browser.close();
    server.close();
  }
  // Name and value of every field but Host, in order.
  const fields = head.split('\r\n').slice(1).map((line) => {
    const colon = line.indexOf(':');
    return [line.slice(0, colon), line.slice(colon + 1).trim()];
  }).filter(([name]) => name.toLowerCase() !== 'host');
  return { address, fields, text: head };
}

// ---- One simulated viewer ----------------------------------------------------
// Bytes it sent and received (heads included), per phase; connections; and
// requests by kind.
class Viewer {
  constructor({ port, signal, fields, clock, keepAlive }) {
    this.port = port;
    this.useSignal = signal;
    this.fields = fields;
    this.clock = clock;
    this.agent = new http.Agent({ keepAlive, maxSockets: 1 });
    this.keepAlive = keepAlive;
    this.counter = Date.now();
    this.shown = null;
    this.sig = page.signalStart();
    this.pace = null;
    this.memoDue = 0;
    this.bytes = phases.map(() => ({ sent: 0, received: 0, connections: 0 }));
    this.frames = phases.map(() => 0);
    this.wasted = phases.map(() => 0);  // downloads of the bytes already shown
    this.reasons = {};  // why the picture was downloaded (after the phase of loading)
    this.requests = phases.map(() => 0);
    this.failures = 0;
    this.stopped = false;
    this.counted = new WeakSet();
  }

  phaseIndex() {
    const t = this.clock() / 1000;
    const i = phases.findIndex((p) => t < p.to);
    return i < 0 ? phases.length - 1 : i;
  }

  // One GET, one at a time; `judge(headers)` may stop the body (a frame that
  // is not the one expected). Resolves {status, body, stopped}.
  get(pathname, judge = () => false) {
    const phase = this.phaseIndex();
    this.requests[phase] += 1;
    const headers = { Host: `127.0.0.1:${this.port}` };
    for (const [name, value] of this.fields) headers[name] = value;
    return new Promise((resolve, reject) => {
      const request = http.request({ host: '127.0.0.1', port: this.port, path: pathname, agent: this.agent, headers });
      request.setTimeout(15000, () => request.destroy(new Error('timeout')));
      request.on('socket', (socket) => {
        if (this.counted.has(socket)) return;
        this.counted.add(socket);
        const bucket = this.bytes[phase];
        bucket.connections += 1;
        // A socket's bytes are counted when it closes, in the phase it opened;
        // a kept-alive one is counted at every request instead (below).
        socket.sentBase = 0;
        socket.receivedBase = 0;
        socket.once('close', () => this.account(socket));
      });
      request.on('response', (response) => {
        const chunks = [];
        if (judge(response.headers)) {
          request.destroy();
          resolve({ status: response.statusCode, body: null, stopped: true });
          return;
        }
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('end', () => {
          if (this.keepAlive && request.socket) this.account(request.socket);
          resolve({ status: response.statusCode, body: Buffer.concat(chunks), stopped: false });
        });
        response.on('error', reject);
      });
      request.on('error', reject);
      request.end();
    });
  }

  account(socket) {
    const bucket = this.bytes[this.phaseIndex()];
    bucket.sent += socket.bytesWritten - socket.sentBase;
    bucket.received += socket.bytesRead - socket.receivedBase;
    socket.sentBase = socket.bytesWritten;
    socket.receivedBase = socket.bytesRead;
  }

  // The page's picture request (fetchPicture), without the decoding.
  async pictureStep() {
    let expect = null;
    if (this.useSignal && page.signalDue(this.sig, this.clock(), speed)) {
      const asked = this.clock();
      const answer = await this.get(page.signalPath + '?' + (++this.counter));
      const text = answer.body.toString('latin1');
      const read = page.signalRead(this.sig, answer.status === 200 ? text : answer.status === 404 ? 'absent' : 'error',
        asked, speed, this.shown);
      if (!read.download) return false;
      expect = read.expect;
      if (this.clock() >= phases[0].to * 1000) {
        const reason = answer.status !== 200 ? `status ${answer.status}` : expect ? 'a new frame named' :
          page.parseSignal(text)?.frame ? 'signal not trusted' : 'signal names none';
        this.reasons[reason] = (this.reasons[reason] || 0) + 1;
      }
    }
    const shownLength = this.shown ? this.shown.length : 0;
    const got = await this.get('/desktop.jpg?' + (++this.counter),
      (headers) => page.signalLengthDiffers(expect, headers['content-length'] ?? null, shownLength));
    if (got.stopped) {
      page.signalChecked(this.sig, expect, new Uint8Array(0));
      return false;
    }
    if (got.status !== 200) throw new Error(`status ${got.status}`);
    this.frames[this.phaseIndex()] += 1;
    if (this.useSignal) page.signalChecked(this.sig, expect, got.body);
    const changed = !(this.shown && this.shown.equals(got.body));
    if (!changed) this.wasted[this.phaseIndex()] += 1;
    if (changed) this.shown = got.body;
    return changed;
  }

  async run(until) {
    while (!this.stopped && this.clock() < until) {
      const started = this.clock();
      let changed = false, ok = true;
      try {
        changed = await this.pictureStep();
        if (this.clock() >= this.memoDue) {
          await this.get('/memo.txt?' + (++this.counter));
          this.memoDue = this.clock() + Math.max(5000, speed);
        }
      } catch (error) {
        ok = false;
        this.failures += 1;
      }
      const now = this.clock();
      if (!ok) {
        await sleep(Math.min(speed, 1000));
        continue;
      }
      const next = page.pacingNext(this.pace || page.pacingStart(started, speed), { started, ended: now, changed }, speed);
      this.pace = next.pace;
      await sleep(Math.max(0, next.at - this.clock()));
    }
    this.agent.destroy();
  }
}

// ---- A counting proxy in front of the page server ------------------------------
function countingProxy(targetPort) {
  const counts = { connections: 0, sent: 0, received: 0 };
  const server = net.createServer((client) => {
    counts.connections += 1;
    const upstream = net.connect(targetPort, '127.0.0.1');
    client.on('data', (chunk) => { counts.received += chunk.length; });
    upstream.on('data', (chunk) => { counts.sent += chunk.length; });
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () =>
    resolve({ port: server.address().port, counts, close: () => server.close() })));
}

// ---- A relay (scripts/relay) ---------------------------------------------------
async function startRelay(upstreamPort) {
  const port = await freePort();
  const child = spawn(path.join(root, 'scripts/relay'), [`http://127.0.0.1:${upstreamPort}`, String(port)], {
    env: { ...process.env, PELVAR_APP_DIR: distDir },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  await waitFor(() => output.includes('Press Ctrl+C') || child.exitCode !== null, 'the relay');
  if (child.exitCode !== null) throw new Error(`the relay ended: ${output}`);
  return {
    port,
    async stop() {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      process.kill(-child.pid, 'SIGTERM');
      await ended;
    },
  };
}

// ---- The page server's CPU ------------------------------------------------------
const ticksPerSecond = 100;  // USER_HZ on Linux
function serverPid(appRoot) {
  const program = path.join(appRoot, 'mirvoconsole');
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === program) return Number(entry);
    } catch (error) {
      // gone
    }
  }
  return null;
}
function cpuTicks(pid) {
  if (!pid) return 0;
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime, stime
}

// ---- TCP/IP on the wire, a model ------------------------------------------------
// Ethernet-sized packets: 1448 bytes of data each (MSS 1460 less TCP
// timestamps), 66 bytes of Ethernet, IP and TCP headers per packet, a pure
// ACK for every second data packet, and per connection 3 packets to open and
// 4 to close. Wi-Fi's own framing adds more; the model leaves it out.
function wireBytes({ sent, received, connections }, requests) {
  const packets = (bytes) => Math.ceil(bytes / 1448);
  // Each request's and answer's data go in packets of their own.
  const dataPackets = packets(sent) + packets(received) + requests;
  const acks = Math.ceil(dataPackets / 2);
  return sent + received + 66 * (dataPackets + acks + 7 * connections);
}

// ---- The lecture -----------------------------------------------------------------
async function main() {
  const missing = missingPrograms();
  if (missing.length) throw new Error(`missing: ${missing.join(', ')} (build mirvoapp, mirvoconsole, dist_web, mirvoinfo and latency_probe)`);
  const head = await chromiumHead();
  console.log(`Chromium's request head to ${head.address} (Host left out here):\n  ` +
    head.fields.map(([n, v]) => `${n}: ${v}`).join('\n  '));

  const xvfb = await startXvfb();
  let probe, app, relays = [], proxies = [];
  try {
    app = await startApp({
      display: xvfb.display, speed, title: 'Lecture',
      prepare: async (web) => {
        probe = new Probe(xvfb.display, web);
        await probe.ask('scene');
        await probe.mark(palette[0]);
      },
    });
    // Wait until the app names its first frame.
    await waitFor(async () => {
      const r = await fetch(`http://127.0.0.1:${app.port}${page.signalPath}`).catch(() => null);
      return r && r.ok && page.parseSignal(await r.text())?.frame;
    }, 'the first frame signal');
    for (let i = 0; i < 2; i++) {
      const proxy = await countingProxy(app.port);
      proxies.push(proxy);
      relays.push(await startRelay(proxy.port));
    }
    const frameSize = (await (await fetch(`http://127.0.0.1:${app.port}/desktop.jpg`)).arrayBuffer()).byteLength;
    console.log(`App at Speed ${speed} ms on a 1920 x 1080 Xvfb; first frame ${frameSize} bytes; ` +
      `${viewersPerGroup} viewers in each of four groups; load average ${os.loadavg().map((v) => v.toFixed(1)).join(' ')}`);
    for (const proxy of proxies) Object.assign(proxy.counts, { connections: 0, sent: 0, received: 0 });

    const start = performance.now() + 2000;  // everybody loads the page within the first 2 s
    const clock = () => performance.now() - start;
    const groups = [
      { key: 'before-straight', name: 'before, straight', signal: false, port: app.port, keepAlive: false },
      { key: 'after-straight', name: 'after, straight', signal: true, port: app.port, keepAlive: false },
      { key: 'before-relay', name: 'before, one relay', signal: false, port: relays[0].port, keepAlive: true, proxy: 0 },
      { key: 'after-relay', name: 'after, one relay', signal: true, port: relays[1].port, keepAlive: true, proxy: 1 },
    ].filter((group) => chosenGroups.includes(group.key));
    const end = phases[phases.length - 1].to * 1000;
    const runs = [];
    for (const group of groups) {
      group.viewers = [];
      for (let v = 0; v < viewersPerGroup; v++) {
        const viewer = new Viewer({ ...group, fields: head.fields, clock });
        group.viewers.push(viewer);
        runs.push(sleep(2000 * Math.random()).then(() => viewer.run(end)));
      }
    }
    // The presenter: slides, then motion.
    const presenter = (async () => {
      for (let k = 0; k < slideChanges.length; k++) {
        await sleep(Math.max(0, slideChanges[k] * 1000 - clock()));
        await probe.mark(palette[(k + 1) % palette.length]);
      }
      await sleep(Math.max(0, phases[phases.length - 1].from * 1000 - clock()));
      await probe.ask('motion on');
    })();
    // The page server's CPU (user + system, in clock ticks) and the proxies'
    // counts at the start and the end of each phase.
    const server = serverPid(app.root);
    const proxyAt = [proxies.map((p) => ({ ...p.counts }))];
    const cpuAt = [];
    const proxyWatch = (async () => {
      await sleep(Math.max(0, -clock()));
      cpuAt.push(cpuTicks(server));
      for (const phase of phases) {
        await sleep(Math.max(0, phase.to * 1000 - clock()));
        proxyAt.push(proxies.map((p) => ({ ...p.counts })));
        cpuAt.push(cpuTicks(server));
      }
    })();
    await Promise.all([...runs, presenter, proxyWatch]);
    await probe.ask('motion off');

    // ---- Report ----
    const framesWritten = (from, to) => probe.frames.filter((f) => {
      const t = f.at - (performance.timeOrigin + start);
      return t >= from * 1000 && t < to * 1000;
    }).length;
    console.log(`\nFrames the app wrote: ${phases.map((p) => `${p.name} ${framesWritten(p.from, p.to)}`).join(', ')}`);
    console.log('Per viewer, mean of the group: bytes on the wire per interval (HTTP heads and bodies; with the TCP/IP model in brackets), picture downloads in the phase, requests per interval');
    const kb = (v) => (v / 1000).toFixed(v < 10000 ? 2 : 1);
    for (const group of groups) {
      const cells = phases.map((phase, i) => {
        const intervals = (phase.to - phase.from) * 1000 / speed;
        let http = 0, wire = 0, frames = 0, requests = 0, wasted = 0;
        for (const viewer of group.viewers) {
          const b = viewer.bytes[i];
          http += b.sent + b.received;
          wire += wireBytes(b, viewer.requests[i]);
          frames += viewer.frames[i];
          wasted += viewer.wasted[i];
          requests += viewer.requests[i];
        }
        const n = group.viewers.length;
        return `${phase.name}: ${kb(http / n / intervals)} KB (${kb(wire / n / intervals)}), ` +
          `${(frames / n).toFixed(1)} frames (${(wasted / n).toFixed(1)} the same again), ${(requests / n / intervals).toFixed(2)} req`;
      });
      const failures = group.viewers.reduce((s, v) => s + v.failures, 0);
      console.log(`  ${group.name}: ${cells.join('; ')}${failures ? `; ${failures} failed requests` : ''}`);
      const reasons = {};
      for (const viewer of group.viewers) for (const [k, v] of Object.entries(viewer.reasons)) reasons[k] = (reasons[k] || 0) + v;
      if (group.signal) console.log(`    downloads after the loading, by what the signal said: ${JSON.stringify(reasons)}`);
      if (group.proxy !== undefined) {
        const marks = proxyAt.map((m) => m[group.proxy]);
        const parts = phases.map((phase, k) => {
          const a = marks[k], b = marks[k + 1];
          const intervals = (phase.to - phase.from) * 1000 / speed;
          return `${phase.name} ${((b.connections - a.connections) / intervals).toFixed(2)} req, ` +
            `${kb((b.sent + b.received - a.sent - a.received) / intervals)} KB`;
        });
        console.log(`    its relay from the page server, per interval: ${parts.join('; ')}`);
      }
    }
    const straight = groups.filter((g) => !g.keepAlive).length * viewersPerGroup;
    if (server && straight) {
      const parts = phases.map((phase, k) =>
        `${phase.name} ${((cpuAt[k + 1] - cpuAt[k]) * 1000 / ticksPerSecond / (phase.to - phase.from) / 10).toFixed(2)} %`);
      console.log(`The page server's CPU (share of one core) with ${straight} viewers straight at it ` +
        `(and the relays' fetches): ${parts.join('; ')}`);
    }
  } finally {
    for (const relay of relays) await relay.stop().catch(() => {});
    for (const proxy of proxies) proxy.close();
    if (app) await app.stop();
    if (probe) probe.stop();
    xvfb.stop();
  }
}

if (!process.env.PELVAR_PRIVATE_PIDS) {
  console.error('Run this through bench/lecture/run_bench.sh (a private PID namespace).');
  process.exit(2);
}
await main();
process.exit(0);
