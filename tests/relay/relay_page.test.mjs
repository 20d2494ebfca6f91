// The viewer page in Debian's headless Chromium, served through a relay that
// scripts/relay started in front of the real page server.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  AppFolder, PageServer, deadline, freePort, launchBrowser, makePicture, replaceFile, sameColour, screenshot,
  shownPicture, waitFor,
} from '../web/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const relayScript = path.resolve(here, '../../scripts/relay');

// scripts/relay in front of `upstream`, with its own folder; ready once it
// names the viewers' address.
class Relay {
  static async start(upstream) {
    const relay = new Relay();
    relay.port = await freePort();
    relay.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelvar-relay-'));
    // Started by root, nginx runs its workers as "nobody", who must pass through.
    fs.chmodSync(relay.dir, 0o711);
    relay.output = '';
    relay.child = spawn(relayScript, [upstream, String(relay.port)], {
      env: { ...process.env, RELAY_DIR: path.join(relay.dir, 'relay'), PELVAR_APP_DIR: process.env.PELVAR_DIST_DIR },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    relay.child.stdout.on('data', (chunk) => { relay.output += chunk; });
    relay.child.stderr.on('data', (chunk) => { relay.output += chunk; });
    relay.exited = new Promise((resolve) => relay.child.once('exit', resolve));
    let ended = false;
    relay.exited.then(() => { ended = true; });
    await waitFor(() => {
      if (ended) throw new Error(`scripts/relay ended at start:\n${relay.output}`);
      return relay.output.includes('Press Ctrl+C to end.');
    }, 'scripts/relay to get ready');
    return relay;
  }

  get url() { return `http://127.0.0.1:${this.port}/`; }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), deadline);
      await this.exited;
      clearTimeout(timer);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

const title = 'Lecture hall 2';
const memo = 'Homework: page 12, exercises 3 to 5.\r\nSlides: https://example.org/slides\r\n';
const red = '#c83c3c', blue = '#2f62c8';

test('through a relay the page shows the picture and the memo, and stays live', { timeout: 180000 },
  async () => {
    const browser = await launchBrowser();
    let folder, server, relay, page;
    try {
      const first = await makePicture(browser.context, { width: 640, height: 400, key: red, label: 'First' });
      const second = await makePicture(browser.context, { width: 640, height: 400, key: blue, label: 'Second' });
      folder = await AppFolder.create({ speed: 1000, title, picture: first, memo });
      server = new PageServer(folder);
      await server.start();
      relay = await Relay.start(`http://127.0.0.1:${folder.port}`);

      page = await browser.context.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      const elsewhere = [];
      page.on('request', (request) => {
        const url = request.url();
        if (/^https?:/.test(url) && !url.startsWith(relay.url)) elsewhere.push(url);
      });
      await page.goto(relay.url);

      await waitFor(async () => {
        const shown = await shownPicture(page);
        return shown && sameColour(shown.rgb, red);
      }, 'the first picture');
      assert.equal(await page.title(), title);
      await waitFor(async () => (await page.locator('#memo-text').textContent()).includes('Homework: page 12'),
        'the memo');
      assert.equal(await page.locator('#memo-text a').getAttribute('href'), 'https://example.org/slides');
      assert.equal(await page.locator('#memo').isHidden(), false);

      // Ten seconds of watching the status, four times a second; a new
      // picture comes in the middle of it, through the relay.
      // The page stays live all along: "Updated just now" on a quiet machine;
      // a busy one may let a picture take a second or two more, which the
      // page honestly counts ("Updated 2 s ago"), but never stale or lost.
      const statuses = new Set();
      const states = new Set();
      let replaced = false;
      const watchUntil = Date.now() + 10000;
      while (Date.now() < watchUntil) {
        statuses.add(await page.locator('#status-text').textContent());
        states.add(await page.locator('#app').getAttribute('data-state'));
        if (!replaced && watchUntil - Date.now() < 7000) {
          replaceFile(folder.web('desktop.jpg'), second);
          replaced = true;
        }
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
      console.log(`statuses seen: ${[...statuses].join(' | ')}`);
      assert.deepEqual([...states], ['live']);
      for (const status of statuses) assert.match(status, /^Updated (just now|\d+ s ago)$/);
      await waitFor(async () => {
        const shown = await shownPicture(page);
        return shown && sameColour(shown.rgb, blue);
      }, 'the new picture');
      await screenshot(page, 'relay-viewer');

      assert.deepEqual(errors, [], 'the page raised no script error');
      assert.deepEqual(elsewhere, [], 'every request went to the relay');
    } catch (error) {
      if (page) await screenshot(page, `relay-failed-${Date.now()}`).catch(() => {});
      if (server?.unexpectedEnd) error.message += `\n${server.unexpectedEnd}`;
      throw error;
    } finally {
      if (relay) await relay.stop();
      if (server) await server.stop();
      await browser.close();
      if (folder) folder.remove();
    }
  });
