// The ports the capture app will not share on (app/browser_ports.cpp, the
// Fetch standard's "bad ports") are ports Debian's Chromium refuses: each
// gives ERR_UNSAFE_PORT, while the ports beside them and 8080 do not.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

import { deadline, launchBrowser } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function refusedPortsOfTheApp() {
  const source = fs.readFileSync(path.join(here, '../../app/browser_ports.cpp'), 'utf8');
  const list = /kRefusedPorts\{([^}]*)\}/.exec(source);
  assert.ok(list, 'kRefusedPorts not found in app/browser_ports.cpp');
  return list[1].split(',').map((entry) => Number(entry.trim())).filter((port) => port > 0);
}

// The network error of opening http://127.0.0.1:PORT/, or "loaded".
async function openingError(page, port) {
  try {
    await page.goto(`http://127.0.0.1:${port}/`, { timeout: deadline });
    return 'loaded';
  } catch (error) {
    const code = /net::(ERR_[A-Z_]+)/.exec(error.message);
    return code ? code[1] : error.message;
  }
}

test('Chromium refuses every port the app refuses, and not their neighbours', async () => {
  const refused = refusedPortsOfTheApp();
  assert.ok(refused.length > 50, `only ${refused.length} ports read`);
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    const accepted = [];
    for (const port of refused) {
      if ((await openingError(page, port)) !== 'ERR_UNSAFE_PORT') accepted.push(port);
    }
    assert.deepEqual(accepted, [], 'ports the app refuses but Chromium opens');
    const neighbours = new Set([8080]);
    for (const port of refused) {
      for (const near of [port - 1, port + 1]) if (near > 0 && !refused.includes(near)) neighbours.add(near);
    }
    const alsoRefused = [];
    for (const port of neighbours) {
      if ((await openingError(page, port)) === 'ERR_UNSAFE_PORT') alsoRefused.push(port);
    }
    assert.deepEqual(alsoRefused, [], 'ports beside them that Chromium refuses too');
  } finally {
    await browser.close();
  }
});
