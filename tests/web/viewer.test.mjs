// The viewer page in Debian's headless Chromium, served by the real page
// server from a temporary app folder.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import {
  AppFolder, PageServer, describeOverlaps, fetchRecorder, launchBrowser, makePicture, pageFetches,
  recordWireRequests, replaceFile, sameColour, screenshot, shownPicture, waitFor,
} from './support.mjs';

const speed = 500;  // ms; short, so that the tests see many intervals
const title = 'Class 7b - Physics';
const red = '#c83c3c', blue = '#2f62c8', green = '#2f9a52';

// One viewer: app folder, running page server, fresh browser, the page open.
async function withViewer({ memo = 'Hello World!\r\n', picture, contextOptions = {}, initScripts = [] }, body) {
  const browser = await launchBrowser(contextOptions);
  let folder, server, page;
  try {
    const first = await makePicture(browser.context, picture || { width: 480, height: 300, key: red, label: 'First' });
    folder = await AppFolder.create({ speed, title, picture: first, memo });
    server = new PageServer(folder);
    await server.start();
    page = await browser.context.newPage();
    for (const script of [fetchRecorder, ...initScripts]) await page.addInitScript(script);
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    const wire = recordWireRequests(page);
    const navigations = [];
    page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) navigations.push(frame.url()); });
    await page.goto(folder.url);
    await body({ browser, folder, server, page, navigations });
    assert.deepEqual(errors, [], 'the page raised no script error');
    // In every case: one request at a time, and every request the browser sent
    // for the picture or the memo went through the logged fetch().
    const fetches = await pageFetches(page);
    assert.deepEqual(describeOverlaps(fetches), [], 'no request overlaps another');
    const logged = new Set(fetches.map((f) => f.url));
    assert.deepEqual(wire.filter((url) => !logged.has(url)), [], 'no request outside fetch()');
  } catch (error) {
    if (page) await screenshot(page, `failed-${Date.now()}`).catch(() => {});
    // Tests of the capture app end every mirvoconsole of the user; say so when it happened.
    if (server?.unexpectedEnd) error.message += `\n${server.unexpectedEnd}`;
    throw error;
  } finally {
    if (server) await server.stop();
    await browser.close();
    if (folder) folder.remove();
  }
}

// The most of `starts` (ms) that lie within any span of `span` ms.
function mostWithin(starts, span) {
  let most = 0;
  for (let i = 0, j = 0; i < starts.length; i++) {
    while (starts[i] - starts[j] >= span) j++;
    most = Math.max(most, i - j + 1);
  }
  return most;
}

const pictureIs = (page, key) => waitFor(async () => {
  const shown = await shownPicture(page);
  return shown && sameColour(shown.rgb, key) ? shown : null;
}, `the picture with colour ${key}`);

// Records the moment (wall clock, ms) of every picture swap on the page.
const swapRecorder = () => {
  window.pictureSwaps = [];
  new MutationObserver((changes) => {
    for (const change of changes) {
      if (change.target.id === 'frame') window.pictureSwaps.push(performance.timeOrigin + performance.now());
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['src'] });
};

test('the page loads with the title filled in and the frame at its natural size', { timeout: 120000 }, async () => {
  await withViewer({}, async ({ folder, page }) => {
    const shown = await pictureIs(page, red);
    assert.equal(shown.naturalWidth, 480);
    assert.equal(shown.naturalHeight, 300);
    // Fit mode never enlarges: a picture smaller than the window shows 1:1.
    assert.ok(Math.abs(shown.box.width - 480) < 0.5 && Math.abs(shown.box.height - 300) < 0.5,
      `shown at ${shown.box.width} x ${shown.box.height}`);

    assert.equal(await page.title(), title);
    assert.equal(await page.locator('h1').textContent(), title);
    const html = await page.content();
    assert.ok(!html.includes('%%%%'), 'no placeholder is left');
    assert.equal(await page.locator('html').getAttribute('data-speed'), String(speed));
    assert.equal(await page.getAttribute('link[rel=icon]', 'href'), '/favicon.ico');
    assert.match(await page.locator('#status-text').textContent(), /^Updated /);
    assert.equal(await page.getByRole('img', { name: 'Shared screen', exact: true }).count(), 1);
    await screenshot(page, '01-loaded');

    // Save keeps exactly the bytes on screen, named after the title and the time.
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Save picture', exact: true }).click(),
    ]);
    assert.match(download.suggestedFilename(), /^Class 7b - Physics_\d{4}-\d\d-\d\d_\d{6}\.jpg$/);
    assert.deepEqual(fs.readFileSync(await download.path()), fs.readFileSync(folder.web('desktop.jpg')));

    // "f" asks the browser for full screen and leaves it again.
    await page.keyboard.press('f');
    await waitFor(() => page.evaluate(() => document.fullscreenElement?.id === 'app'), 'full screen');
    assert.equal(await page.getByRole('button', { name: 'Exit full screen', exact: true }).count(), 1);
    await screenshot(page, '01-full-screen');
    await page.keyboard.press('f');
    await waitFor(() => page.evaluate(() => document.fullscreenElement === null), 'full screen left');
    assert.equal(await page.getByRole('button', { name: 'Full screen', exact: true }).count(), 1);
  });
});

test('a replaced picture shows within two intervals, and no request overlaps another', { timeout: 120000 }, async () => {
  await withViewer({ initScripts: [swapRecorder] }, async ({ browser, folder, page }) => {
    await pictureIs(page, red);
    const next = await makePicture(browser.context, { width: 2400, height: 1500, key: blue, label: 'Second' });
    // Let the page run a few intervals on the unchanged picture first.
    const pictureFetches = async () => (await pageFetches(page)).filter((f) => f.url.includes('/desktop.jpg?'));
    await waitFor(async () => (await pictureFetches()).length >= 4, 'four picture requests');

    // The moments around the replacement on the page's clock, which the
    // page's logs use (the test's own clock may differ from it by a few ms).
    const pageNow = () => page.evaluate(() => performance.timeOrigin + performance.now());
    const before = await pageNow();
    replaceFile(folder.web('desktop.jpg'), next);
    const replacedAt = await pageNow();
    const testReplacedAt = Date.now();
    const shown = await pictureIs(page, blue);
    const shownAt = Date.now();
    assert.equal(shown.naturalWidth, 2400);

    // The new picture was on screen before the second request that started
    // after the replacement. (It may come with a request that started just
    // before the replacement, whose server read the file just after it, so
    // the first request after it need not be the one that brought it.)
    const swaps = await page.evaluate(() => window.pictureSwaps);
    const swapAt = swaps.find((t) => t > before);
    assert.ok(swapAt, 'the picture was swapped after the replacement');
    const after = (await pictureFetches()).filter((f) => f.start > replacedAt);
    if (after.length >= 2) assert.ok(swapAt <= after[1].start, 'swapped before the second request after the replacement');
    console.log(`picture replaced -> swapped in by the page: ${Math.round(swapAt - before)} ms, ` +
      `seen by the test: ${shownAt - testReplacedAt} ms (interval ${speed} ms)`);

    // Keep watching a little longer, then check the whole log.
    const seen = (await pageFetches(page)).length;
    await waitFor(async () => (await pageFetches(page)).length >= seen + 6, 'six more requests');
    const fetches = await pageFetches(page);
    assert.deepEqual(describeOverlaps(fetches), []);
    // No burst: in an interval the page asks at most four times (a try
    // before the regular request, the regular one, two re-asks after a run
    // of changes), so at most five requests start within any one interval.
    // Requests fired back to back would be many more. How many there are
    // depends on what the page has learned, not on the machine's speed: a
    // busy machine only delays them.
    const starts = (await pictureFetches()).map((f) => f.start);
    assert.ok(mostWithin(starts, speed) <= 5, `${mostWithin(starts, speed)} picture requests within one interval`);
    assert.ok(fetches.some((f) => f.url.includes('/memo.txt?')), 'the memo was fetched too');
    await screenshot(page, '02-replaced');

    // Fit: the large picture is scaled down into the stage, its shape kept.
    const stage = await page.locator('#stage').boundingBox();
    const fitted = (await shownPicture(page)).box;
    assert.ok(fitted.width <= stage.width + 0.5 && fitted.height <= stage.height + 0.5, 'fits the stage');
    assert.ok(Math.abs(fitted.width / fitted.height - 2400 / 1500) < 0.01, 'shape kept');

    // "1" shows it at actual size, scrollable; Space goes back to fit.
    await page.keyboard.press('1');
    await waitFor(async () => (await shownPicture(page)).box.width === 2400, 'actual size');
    assert.equal(await page.locator('#fit-toggle').getAttribute('aria-pressed'), 'true');
    assert.ok(await page.evaluate(() => {
      const s = document.getElementById('scroller');
      return s.scrollWidth > s.clientWidth && s.scrollHeight > s.clientHeight;
    }), 'the picture scrolls at actual size');
    await screenshot(page, '03-actual-size');
    await page.keyboard.press(' ');
    await waitFor(async () => (await shownPicture(page)).box.width < 2400, 'fit again');
    assert.equal(await page.locator('#fit-toggle').getAttribute('aria-pressed'), 'false');
  });
});

// How soon each picture is asked for depends on the machine's load, so this
// test prints the waits and asserts no figure of time: the screen-to-viewer
// benchmark (bench/latency) measures them, and viewer_helpers.test.mjs checks
// the pacing against a model of the capture app.
test('a picture that changes at every tick brings about one request an interval, no burst', { timeout: 180000 }, async () => {
  await withViewer({}, async ({ browser, folder, page }) => {
    await pictureIs(page, red);
    const keys = ['#c83c3c', '#2f62c8', '#2f9a52', '#c8a02f'];
    const pictures = [];
    for (const [i, key] of keys.entries()) {
      pictures.push(await makePicture(browser.context, { width: 480, height: 300, key, label: `Tick ${i}` }));
    }
    const pictureFetches = async () => (await pageFetches(page)).filter((f) => f.url.includes('/desktop.jpg?'));
    await waitFor(async () => (await pictureFetches()).length >= 3, 'three picture requests');
    // The capture's ticks fall just after the page's requests: asked at a
    // fixed moment, every picture would wait most of an interval.
    const last = (await pictureFetches()).at(-1).start;
    const wallNow = () => performance.timeOrigin + performance.now();
    let tick = last + 40;
    while (tick < wallNow() + 50) tick += speed;
    const writes = [];
    for (let k = 0; k < 40; k++) {
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, tick - wallNow())));
      replaceFile(folder.web('desktop.jpg'), pictures[k % pictures.length]);
      writes.push(wallNow());
      tick += speed;
    }
    // How long each of the last 12 pictures waited for the request that
    // brought it: the first one that started after it was written.
    await waitFor(async () => (await pictureFetches()).some((f) => f.start > writes.at(-2)), 'a request after the last pictures');
    const starts = (await pictureFetches()).map((f) => f.start);
    const waits = writes.slice(-13, -1).map((written) => starts.find((start) => start > written) - written);
    waits.sort((a, b) => a - b);
    const middle = waits[waits.length >> 1];
    console.log(`waits of the last pictures for their request (ms): ${waits.map(Math.round).join(' ')}, median ${Math.round(middle)} (interval ${speed} ms)`);
    // About one request an interval, a few more while the page learns the
    // moment of the writes; counted against the intervals that passed, so a
    // busy machine that delays the test's writes does not change the figure.
    const during = starts.filter((start) => start > writes[0] && start <= writes.at(-1));
    const intervals = (writes.at(-1) - writes[0]) / speed;
    assert.ok(during.length <= 1.25 * intervals + 4, `${during.length} requests in ${intervals.toFixed(1)} intervals`);
    assert.ok(mostWithin(starts, speed) <= 5, `${mostWithin(starts, speed)} picture requests within one interval`);
  });
});

test('the memo shows as text, markup in it is shown and not run', { timeout: 120000 }, async () => {
  const memo = [
    'Homework: read chapter 4 <b>before</b> Friday.',
    '<img src="/nothing.png" onerror="window.memoRan = 1"><script>window.memoRan = 2</script>',
    'Slides: https://example.org/slides/(part_2)/index.html?x=1&y=2.',
    'Not links: javascript:window.memoRan=3 and ftp://example.org/file',
  ].join('\r\n') + '\r\n';
  await withViewer({ memo, contextOptions: { colorScheme: 'dark' } }, async ({ folder, page }) => {
    await pictureIs(page, red);
    const text = page.locator('#memo-text');
    await waitFor(() => text.isVisible(), 'the memo');
    assert.equal(await text.textContent(), memo.replace(/\r\n/g, '\n').trimEnd());
    assert.equal(await page.evaluate(() => window.memoRan), undefined, 'no markup of the memo ran');
    // The only elements in the memo are the links the page made.
    const elements = await text.evaluate((node) => [...node.querySelectorAll('*')].map((e) => e.tagName));
    assert.deepEqual(elements, ['A']);
    const link = text.locator('a');
    assert.equal(await link.getAttribute('href'), 'https://example.org/slides/(part_2)/index.html?x=1&y=2');
    assert.equal(await link.textContent(), 'https://example.org/slides/(part_2)/index.html?x=1&y=2');
    assert.match(await link.getAttribute('rel'), /noopener/);
    // The memo can be selected and copied as text.
    assert.notEqual(await text.evaluate((node) => getComputedStyle(node).userSelect), 'none');
    await screenshot(page, '04-memo-dark');

    // A new memo replaces the old one; an empty memo hides the panel.
    replaceFile(folder.web('memo.txt'), 'Break until 10:15\r\n');
    await waitFor(async () => (await text.textContent()) === 'Break until 10:15', 'the new memo');
    replaceFile(folder.web('memo.txt'), '\r\n');
    await waitFor(async () => !(await page.locator('#memo').isVisible()), 'the memo panel to hide');
  });
});

test('a stopped server shows the lost connection, a restarted one brings frames back without reload', { timeout: 180000 }, async () => {
  await withViewer({}, async ({ browser, folder, server, page, navigations }) => {
    await pictureIs(page, red);
    await page.evaluate(() => { window.sameDocument = true; });

    await server.stop();
    const banner = page.locator('#lost');
    await waitFor(() => banner.isVisible(), 'the lost-connection notice');
    assert.match(await banner.textContent(), /connection lost, retrying/i);
    assert.equal(await page.locator('#app').getAttribute('data-state'), 'lost');
    assert.match(await page.locator('#status-text').textContent(), /connection lost, retrying/i);
    // The last picture stays on screen meanwhile.
    assert.ok(sameColour((await shownPicture(page)).rgb, red));
    await screenshot(page, '05-lost');

    replaceFile(folder.web('desktop.jpg'), await makePicture(browser.context, { width: 640, height: 400, key: green, label: 'Back' }));
    await server.start();
    await pictureIs(page, green);
    await waitFor(async () => (await page.locator('#app').getAttribute('data-state')) === 'live', 'the live state');
    assert.ok(!(await banner.isVisible()), 'the notice is gone');
    assert.equal(await page.evaluate(() => window.sameDocument), true, 'the page was not reloaded');
    assert.equal(navigations.length, 1, 'one navigation only');
    await screenshot(page, '06-recovered');
  });
});

test('a phone shows the whole frame fitted, with the controls reachable', { timeout: 120000 }, async () => {
  // An iPhone-like browser: no full-screen feature for pages, so the page's own stand-in is used.
  const noFullscreen = () => {
    Object.defineProperty(Document.prototype, 'fullscreenEnabled', { get: () => false });
    delete Element.prototype.requestFullscreen;
  };
  await withViewer({
    picture: { width: 1600, height: 900, key: blue, label: 'Phone' },
    memo: 'Questions? Raise your hand.\r\n',
    contextOptions: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 },
    initScripts: [noFullscreen],
  }, async ({ page }) => {
    await pictureIs(page, blue);
    const viewport = page.viewportSize();
    const inView = (box) => box.x >= -0.5 && box.y >= -0.5 &&
      box.x + box.width <= viewport.width + 0.5 && box.y + box.height <= viewport.height + 0.5;

    const frame = (await shownPicture(page)).box;
    assert.ok(inView(frame), `the whole frame is on screen: ${JSON.stringify(frame)}`);
    assert.ok(frame.width >= 0.95 * viewport.width, `it uses the width: ${frame.width}`);
    assert.ok(Math.abs(frame.width / frame.height - 16 / 9) < 0.01, 'shape kept');
    const meta = await page.getAttribute('meta[name=viewport]', 'content');
    assert.doesNotMatch(meta, /user-scalable\s*=\s*(no|0)|maximum-scale/, 'pinch-zoom is allowed');

    for (const name of ['Actual size', 'Save picture', 'Full screen']) {
      const button = page.getByRole('button', { name, exact: true });
      const box = await button.boundingBox();
      assert.ok(box && inView(box), `${name} is on screen`);
      assert.ok(box.width >= 44 && box.height >= 44, `${name} is large enough to tap: ${box.width} x ${box.height}`);
      const onTop = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('button')?.id,
        { x: box.x + box.width / 2, y: box.y + box.height / 2 });
      assert.ok(onTop, `${name} is not covered`);
    }
    await screenshot(page, '07-phone');

    await page.getByRole('button', { name: 'Actual size', exact: true }).tap();
    await waitFor(async () => (await shownPicture(page)).box.width === 1600, 'actual size on the phone');
    await page.getByRole('button', { name: 'Actual size', exact: true }).tap();
    await waitFor(async () => (await shownPicture(page)).box.width < 1600, 'fitted again');

    await page.getByRole('button', { name: 'Full screen', exact: true }).tap();
    await waitFor(async () => /\bfull\b/.test(await page.locator('#app').getAttribute('class')), 'the in-page full screen');
    const app = await page.locator('#app').boundingBox();
    assert.deepEqual([app.x, app.y, app.width, app.height], [0, 0, viewport.width, viewport.height]);
    assert.ok(inView((await shownPicture(page)).box), 'the frame is whole in full screen');
    await screenshot(page, '08-phone-full-screen');
    await page.getByRole('button', { name: 'Exit full screen', exact: true }).tap();
    await waitFor(async () => !/\bfull\b/.test(await page.locator('#app').getAttribute('class')), 'full screen left');
  });
});

test('a hidden page stops fetching and resumes when shown again', { timeout: 120000 }, async () => {
  // Headless Chromium never hides a page by itself; the test plays the browser's part.
  const controllableVisibility = () => {
    let hidden = false;
    // Reads of `hidden` while hidden: the page's own timers ran meanwhile.
    window.hiddenReads = 0;
    Object.defineProperty(Document.prototype, 'hidden', { get: () => { if (hidden) window.hiddenReads += 1; return hidden; }, configurable: true });
    Object.defineProperty(Document.prototype, 'visibilityState', { get: () => (hidden ? 'hidden' : 'visible'), configurable: true });
    window.setPageHidden = (value) => { hidden = value; document.dispatchEvent(new Event('visibilitychange')); };
  };
  await withViewer({ initScripts: [controllableVisibility] }, async ({ page }) => {
    await pictureIs(page, red);
    const hiddenAt = await page.evaluate(() => { window.setPageHidden(true); return performance.timeOrigin + performance.now(); });
    // A request already on its way may end; none may begin while hidden.
    // The page reads `hidden` when told it changed, when its next request
    // is due, after a request that was on its way, and once a second for its
    // status line: after five reads its status line was redrawn twice or
    // more, and the next request (due within an interval and a half) was
    // due before that, on the page's own timers, however busy the machine.
    await waitFor(() => page.evaluate(() => window.hiddenReads >= 5), "the page's timers while hidden");
    const startedWhileHidden = (await pageFetches(page)).filter((f) => f.start >= hiddenAt);
    assert.deepEqual(startedWhileHidden.map((f) => f.url), [], 'no request while hidden');

    const shownAt = await page.evaluate(() => { window.setPageHidden(false); return performance.timeOrigin + performance.now(); });
    await waitFor(async () => (await pageFetches(page)).some((f) => f.url.includes('/desktop.jpg?') && f.start >= shownAt),
      'a picture request once shown');
  });
});

// Titles a presenter may well type, several of which hold markup: the
// heading shows the title as markup, the tab its text, and whatever the
// title opens or leaves open stays in the heading: the picture shows and
// updates, the memo shows and the page's own script runs.
test('titles with markup show in the heading and leave the page working', { timeout: 900000 }, async () => {
  // heading: what the heading's text content must be; tab: the document's title.
  const titles = [
    { title: 'HTML forms: the <textarea> element', heading: 'HTML forms: the  element', tab: 'HTML forms: the',
      element: 'textarea' },
    { title: 'Today: the <script> tag', heading: 'Today: the  tag', tab: 'Today: the', element: 'script' },
    { title: 'CSS: the <style> element', heading: 'CSS: the  element', tab: 'CSS: the', element: 'style' },
    { title: 'Draft <!-- do not share', heading: 'Draft ', tab: 'Draft' },
    { title: '<b>Bold</b> & more', heading: 'Bold & more', tab: 'Bold & more', element: 'b' },
    { title: '</title></h1>', heading: '', tab: 'Shared screen' },
    { title: '<select> and <option>', heading: ' and ', tab: 'Shared screen', element: 'select' },
    { title: '</title></h1><script>window.titleRan = 1</script>', heading: 'window.titleRan = 1', tab: 'Shared screen',
      element: 'script' },
    { title: 'Klasse 7b – Physik', heading: 'Klasse 7b – Physik', tab: 'Klasse 7b – Physik' },
  ];
  const browser = await launchBrowser();
  const failures = [];
  try {
    const first = await makePicture(browser.context, { width: 480, height: 300, key: green, label: 'Title' });
    const next = await makePicture(browser.context, { width: 480, height: 300, key: blue, label: 'Next' });
    for (const c of titles) {
      const folder = await AppFolder.create({ speed, title: c.title, picture: first, memo: 'Memo under the title\r\n' });
      const server = new PageServer(folder);
      const page = await browser.context.newPage();
      try {
        await server.start();
        const errors = [];
        page.on('pageerror', (error) => errors.push(error.message));
        await page.goto(folder.url);
        await pictureIs(page, green);
        replaceFile(folder.web('desktop.jpg'), next);
        await pictureIs(page, blue);
        await waitFor(async () => (await page.locator('#memo-text').textContent()) === 'Memo under the title',
          'the memo');
        assert.match(await page.locator('#status-text').textContent(), /^Updated /);
        const heading = page.locator('h1#title');
        assert.equal(await heading.textContent(), c.heading, 'the heading');
        if (c.element) assert.equal(await heading.locator(c.element).count(), 1, `the title's ${c.element} in the heading`);
        assert.equal(await page.title(), c.tab, 'the tab');
        // The title's markup stays in the heading: the page's own parts are whole.
        assert.equal(await page.locator('#app > header.bar').count(), 1);
        assert.equal(await page.locator('#memo').count(), 1);
        assert.equal(await page.evaluate(() => window.titleRan), undefined, 'script in the title does not run');
        assert.deepEqual(errors, [], 'the page raised no script error');
        if (c.element === 'b') {
          const weight = await heading.locator('b').evaluate((b) => Number(getComputedStyle(b).fontWeight));
          assert.ok(weight >= 700, `<b> is bold (font-weight ${weight})`);
          assert.equal(await heading.locator('b').textContent(), 'Bold');
        }
      } catch (error) {
        // Every title is tried; the failures are reported together.
        await screenshot(page, `failed-title-${Date.now()}`).catch(() => {});
        failures.push(`${c.title}: ${error.message}`);
      } finally {
        await page.close();
        await server.stop();
        folder.remove();
      }
    }
  } finally {
    await browser.close();
  }
  assert.deepEqual(failures, []);
});
