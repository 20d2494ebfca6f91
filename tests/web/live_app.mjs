// The real capture app on a private Xvfb, for the browser tests and the
// benchmarks that need frames written as the app writes them: the screen
// painted by latency_probe (bench/latency), the app (build/dist/mirvoapp,
// automatic start) from a temporary app folder, its page server.
//
// The app ends every mirvoconsole it can see (at its start and at Stop), so
// whoever uses this runs in a private PID namespace where the system allows
// one (tests/web/private_pids.sh), and otherwise under CTest's lock of the
// page server processes.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { distDir, freePort, waitFor } from './support.mjs';

const buildDir = path.resolve(process.env.PELVAR_BUILD_DIR || path.join(distDir, '..'));
export const probePath = path.join(buildDir, 'bench/latency/latency_probe');

export const screen = { width: 1920, height: 1080 };
// Bottom left, clear of the app's window (top right) and the pointer (middle).
export const marker = { x: 96, y: 880, size: 64 };

export function missingPrograms() {
  return [probePath, path.join(distDir, 'mirvoapp'), path.join(distDir, 'mirvoconsole')]
    .filter((file) => !fs.existsSync(file));
}

// A private X server; its display number comes through -displayfd.
export async function startXvfb() {
  const child = spawn('/usr/bin/Xvfb',
    ['-displayfd', '3', '-screen', '0', `${screen.width}x${screen.height}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let text = '';
  child.stdio[3].on('data', (chunk) => { text += chunk; });
  await waitFor(() => text.includes('\n') || child.exitCode !== null, 'Xvfb to start');
  if (!text.includes('\n')) throw new Error('Xvfb did not start');
  return {
    display: `:${text.trim()}`,
    stop() { child.kill('SIGTERM'); },
  };
}

// latency_probe: paints the screen and the marker, moves the pointer, and
// reports every new frame file with the marker's colour in it
// (`frames`: {at, rgb}, `at` in ms of the wall clock).
export class Probe {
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

  // Paints the marker; resolves to the wall-clock ms when the X server had done it.
  async mark(rgb) {
    const [, , done] = await this.ask(`mark ${rgb.join(' ')}`);
    return Number(done) / 1000;
  }

  stop() { this.child.stdin.end('quit\n'); }
}

// A temporary app folder from build/dist with automatic start. `prepare`
// may change its web folder before the app starts.
export async function startApp({ display, speed, title = 'Live', prepare = () => {} }) {
  const port = await freePort();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelvar-live-'));
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'pelvar-live-run-'));
  for (const program of ['mirvoapp', 'mirvoconsole']) {
    fs.copyFileSync(path.join(distDir, program), path.join(root, program));
    fs.chmodSync(path.join(root, program), 0o755);
  }
  const web = path.join(root, 'web');
  fs.mkdirSync(web);
  for (const shipped of ['default.html', 'favicon.ico']) {
    fs.copyFileSync(path.join(distDir, 'web', shipped), path.join(web, shipped));
  }
  fs.writeFileSync(path.join(root, 'mirvo.ini'),
    `[Configuration]\r\nPort=${port}\r\nSpeed=${speed}\r\nAutomaticstart=1\r\nTitle=${title}\r\n`);
  await prepare(web);
  const log = fs.openSync(path.join(root, 'mirvoapp.log'), 'w');
  const child = spawn(path.join(root, 'mirvoapp'), [], {
    cwd: root,
    env: {
      ...process.env, DISPLAY: display, QT_QPA_PLATFORM: 'xcb', XDG_RUNTIME_DIR: runtime,
      DBUS_SESSION_BUS_ADDRESS: '', WAYLAND_DISPLAY: '', PELVAR_SCREEN_SOURCE: 'x11',
    },
    stdio: ['ignore', log, log],
  });
  fs.closeSync(log);
  const app = {
    port, root, web, child,
    url: `http://127.0.0.1:${port}/`,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');  // the app ends its page server too
        const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
        await ended;
        clearTimeout(timer);
      }
      fs.rmSync(root, { recursive: true, force: true });
      fs.rmSync(runtime, { recursive: true, force: true });
    },
  };
  try {
    await waitFor(() => fs.existsSync(path.join(web, 'desktop.jpg')) && portAnswers(port),
      `the app's page server on port ${port}`);
  } catch (error) {
    await app.stop();
    throw error;
  }
  return app;
}

function portAnswers(port) {
  return fetch(`http://127.0.0.1:${port}/favicon.ico`).then((r) => r.arrayBuffer().then(() => true), () => false);
}
