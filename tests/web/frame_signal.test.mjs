// The frame signal end to end: the real capture app on a private Xvfb writes
// the frames and the signal, its page server serves them, and the viewer
// page in Debian's headless Chromium decides from the signal whether to
// download the picture. Run through tests/web/private_pids.sh (the app ends
// every page server it can see).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { Probe, marker, missingPrograms, startApp, startXvfb } from './live_app.mjs';
import {
  fetchRecorder, launchBrowser, makePicture, replaceFile, sameColour, screenshot, shownPicture, waitFor,
} from './support.mjs';

const speed = 500;
const red = [220, 40, 40], blue = [40, 80, 220];
const near = (rgb, want) => rgb.every((value, i) => Math.abs(value - want[i]) <= 40);
const signalPath = '/desktop.jpg/frame.txt';

// Records every swap of the shown picture (wall clock of the page) and the
// marker's colour in it.
function swapRecorder(spot) {
  window.pictureSwaps = [];
  const canvas = document.createElement('canvas');
  canvas.width = 1;
  canvas.height = 1;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  new MutationObserver((changes) => {
    for (const change of changes) {
      const img = change.target;
      if (img.id !== 'frame') continue;
      const entry = { at: performance.timeOrigin + performance.now(), rgb: null };
      window.pictureSwaps.push(entry);
      const read = () => {
        g.drawImage(img, spot.x, spot.y, 1, 1, 0, 0, 1, 1);
        entry.rgb = Array.from(g.getImageData(0, 0, 1, 1).data.slice(0, 3));
      };
      if (img.complete && img.naturalWidth) read();
      else img.addEventListener('load', read, { once: true });
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['src'] });
}

// The page's requests by kind, in start order.
async function requests(page) {
  const log = await page.evaluate(() => window.fetchLog);
  const of = (name) => log.filter((f) => new URL(f.url).pathname === name).sort((a, b) => a.start - b.start);
  return { signals: of(signalPath), frames: of('/desktop.jpg') };
}

// The processes whose program is `program` (this test's own page server).
function processesOf(program) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === program) found.push(Number(entry));
    } catch (error) {
      // gone, or not ours to see
    }
  }
  return found;
}

// A painted screen, the app sharing it, and the page open in Chromium.
async function withLiveViewer({ prepare = () => {} }, body) {
  const missing = missingPrograms();
  assert.deepEqual(missing, [], 'build mirvoapp, mirvoconsole, dist_web and latency_probe first');
  const xvfb = await startXvfb();
  let probe, app, browser, page;
  try {
    app = await startApp({
      display: xvfb.display, speed, title: 'Signal',
      prepare: async (web) => {
        probe = new Probe(xvfb.display, web);
        await probe.ask('scene');
        await probe.mark(red);
        await prepare(web);
      },
    });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.addInitScript(fetchRecorder);
    await page.addInitScript(swapRecorder, { x: marker.x + marker.size / 2, y: marker.y + marker.size / 2 });
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(app.url);
    await body({ app, probe, page, browser });
    assert.deepEqual(errors, [], 'the page raised no script error');
  } catch (error) {
    if (page) await screenshot(page, `failed-signal-${Date.now()}`).catch(() => {});
    throw error;
  } finally {
    if (browser) await browser.close();
    if (app) {
      const server = path.join(app.root, 'mirvoconsole');
      await app.stop();
      for (const pid of processesOf(server)) process.kill(pid, 'SIGKILL');
    }
    if (probe) probe.stop();
    xvfb.stop();
  }
}

// Waits until the page shows a picture with the marker in `rgb`; returns the swap.
function swapShowing(page, rgb, after) {
  return waitFor(async () => {
    const swaps = await page.evaluate(() => window.pictureSwaps);
    return swaps.find((swap) => swap.at > after && swap.rgb && near(swap.rgb, rgb));
  }, `the picture with the marker in ${rgb}`);
}

test('a still screen costs one download, a change shows at once, and a crashed app\'s signal is let go',
  { timeout: 600000 }, async () => {
    await withLiveViewer({}, async ({ app, probe, page, browser }) => {
      const first = await swapShowing(page, red, 0);

      // A still screen: the page looks at the signal once an interval and
      // downloads the picture at most once more (the first look may find
      // the signal newer than the picture it has).
      const looks = 11;
      const still = await waitFor(async () => {
        const { signals, frames } = await requests(page);
        const after = signals.filter((s) => s.start > first.at);
        if (after.length < looks) return null;
        const end = after[looks - 1].start;
        return { frames: frames.filter((f) => f.start > first.at && f.start < end), looks: after.length };
      }, `${looks} looks at the signal`);
      console.log(`still screen: ${still.frames.length} picture downloads in ${looks - 1} intervals after the first`);
      assert.ok(still.frames.length <= 1, `at most one more download, not ${still.frames.length}`);
      const status = await page.evaluate(() => document.getElementById('status-text').textContent);
      assert.match(status, /^Updated just now/, 'the picture counts as fresh');

      // A change: on screen before the third look at the signal after the
      // new frame was written (the first look may fall between the frame's
      // write and the signal's; the second finds it).
      const written = probe.frames.length;
      const changed = await probe.mark(blue);
      const frame = await waitFor(() => probe.frames.slice(written).find((f) => near(f.rgb, blue)),
        'the new frame file');
      const swap = await swapShowing(page, blue, changed);
      const { signals, frames } = await requests(page);
      const later = signals.filter((s) => s.start > frame.at);
      console.log(`change: written ${(frame.at - changed).toFixed(0)} ms after the screen changed, ` +
        `shown ${(swap.at - frame.at).toFixed(0)} ms after the write`);
      if (later.length >= 3) assert.ok(swap.at < later[2].start, 'shown before the third look after the write');
      const downloads = frames.filter((f) => f.start > changed).length;
      assert.ok(downloads >= 1 && downloads <= 2, `one download for the change (two at most), not ${downloads}`);

      // The app ends without a word: its page server serves on, its signal
      // stops changing, and someone replaces the picture by hand. The page
      // stops trusting the signal and shows the new picture.
      app.child.kill('SIGKILL');
      await new Promise((resolve) => app.child.once('exit', resolve));
      const green = '#2f9a52';
      replaceFile(path.join(app.web, 'desktop.jpg'),
        await makePicture(browser.context, { width: 640, height: 360, key: green, label: 'By hand' }));
      await waitFor(async () => {
        const shown = await shownPicture(page);
        return shown && sameColour(shown.rgb, green);
      }, 'the picture replaced by hand');
    });
  });

test('without a signal the page downloads the picture at every request, as before', { timeout: 600000 }, async () => {
  // frame.txt is a folder: the app cannot write its signal, the page server
  // answers 404 for it.
  await withLiveViewer({ prepare: (web) => fs.mkdirSync(path.join(web, 'frame.txt')) }, async ({ page }) => {
    const first = await swapShowing(page, red, 0);
    const count = 10;
    const { frames, signals } = await waitFor(async () => {
      const all = await requests(page);
      const frames = all.frames.filter((f) => f.start > first.at);
      return frames.length >= count ? { frames: frames.slice(0, count), signals: all.signals } : null;
    }, `${count} picture requests`);
    const span = frames[count - 1].start - frames[0].start;
    const looks = signals.filter((s) => s.start > frames[0].start && s.start < frames[count - 1].start).length;
    console.log(`no signal: ${count} downloads in ${(span / speed).toFixed(1)} intervals, ${looks} looks for the signal`);
    // As before: once an interval, never a burst (the pacing's own promise
    // is at most five within one interval).
    let most = 0;
    for (let i = 0, j = 0; i < frames.length; i++) {
      while (frames[i].start - frames[j].start >= speed) j++;
      most = Math.max(most, i - j + 1);
    }
    assert.ok(most <= 5, `at most five requests within an interval, not ${most}`);
    // Looked for now and then only: every 10 s.
    assert.ok(looks <= 1 + Math.floor(span / 10000), `${looks} looks for the signal in ${span} ms`);
    const status = await page.evaluate(() => document.getElementById('status-text').textContent);
    assert.match(status, /^Updated just now/);
  });
});
