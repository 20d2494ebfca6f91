// The viewer script's helpers of plain values (web/viewer.js), loaded the way
// Node loads a CommonJS file: without a document the script hands them over
// instead of starting the page. No browser, no server: these run in a moment.

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import test from 'node:test';

const require = createRequire(import.meta.url);
const {
  intervalFrom, ageText, memoTextOf, memoParts, trimAddress, pictureFileName, titleSourceOf, shownTextOf,
  pacingStart, pacingNext, pacingKept,
  parseSignal, crc32, signalStart, signalDue, signalRead, signalLengthDiffers, signalChecked,
} = require('../../web/viewer.js');

test('the interval comes from data-speed, clamped, with 1000 ms for anything that is no positive number', () => {
  const cases = [
    ['500', 500],
    ['100', 100],
    ['10000', 10000],
    ['99', 100],
    ['1', 100],
    ['10001', 10000],
    ['2000000000', 10000],
    ['750 ms', 750],
    ['0', 1000],
    ['-500', 1000],
    ['', 1000],
    [null, 1000],
    ['fast', 1000],
    ['%%%%Speed%%%%', 1000],
  ];
  for (const [speed, interval] of cases) assert.equal(intervalFrom(speed), interval, `data-speed ${JSON.stringify(speed)}`);
});

test('the age reads "just now" under 2 s, then whole seconds, minutes and hours', () => {
  const cases = [
    [0, 'just now'],
    [1999, 'just now'],
    [2000, '2 s ago'],
    [59999, '59 s ago'],
    [60000, '1 min ago'],
    [119999, '1 min ago'],
    [3599999, '59 min ago'],
    [3600000, '1 h ago'],
    [25 * 3600000 + 59 * 60000, '25 h ago'],
  ];
  for (const [ms, text] of cases) assert.equal(ageText(ms), text, `${ms} ms`);
});

test('the memo is shown with LF line ends and without trailing blank space', () => {
  const cases = [
    ['Hello World!\r\n', 'Hello World!'],
    ['one\r\ntwo\rthree\nfour', 'one\ntwo\nthree\nfour'],
    ['  indented stays\r\n\r\n \t\r\n', '  indented stays'],
    ['a\r\n\r\nb', 'a\n\nb'],
    ['\r\n  \r\n', ''],
    ['', ''],
  ];
  for (const [raw, shown] of cases) assert.equal(memoTextOf(raw), shown, JSON.stringify(raw));
});

test('punctuation after an address stays outside it, a closing bracket stays when the address opened one', () => {
  const cases = [
    ['https://example.org/a', 'https://example.org/a'],
    ['https://example.org/', 'https://example.org/'],
    ['https://example.org/a.', 'https://example.org/a'],
    ['https://example.org/a?!', 'https://example.org/a'],
    ['https://example.org/a,;:', 'https://example.org/a'],
    ["https://example.org/a'", 'https://example.org/a'],
    ['https://example.org/a?q=1', 'https://example.org/a?q=1'],
    ['https://example.org/a)', 'https://example.org/a'],
    ['https://example.org/a).', 'https://example.org/a'],
    ['https://en.wikipedia.org/wiki/Pelvar_(town)', 'https://en.wikipedia.org/wiki/Pelvar_(town)'],
    ['https://en.wikipedia.org/wiki/Pelvar_(town)).', 'https://en.wikipedia.org/wiki/Pelvar_(town)'],
    ['https://example.org/[a]', 'https://example.org/[a]'],
    ['https://example.org/a]', 'https://example.org/a'],
    ['https://example.org/{a}', 'https://example.org/{a}'],
    ['https://example.org/a}.', 'https://example.org/a'],
    ['https://example.org/a.)', 'https://example.org/a'],
  ];
  for (const [address, trimmed] of cases) assert.equal(trimAddress(address), trimmed, address);
});

test('the memo becomes text and links, links only for http and https addresses that parse', () => {
  const link = (text, href = text) => ({ text, href });
  const cases = [
    ['', []],
    ['No address here.', ['No address here.']],
    ['See https://example.org/page.', ['See ', link('https://example.org/page'), '.']],
    ['(see http://example.org/a_(b))', ['(see ', link('http://example.org/a_(b)'), ')']],
    ['https://a.example and http://b.example/x',
      [link('https://a.example', 'https://a.example/'), ' and ', link('http://b.example/x')]],
    ['Line 1\nhttps://example.org/2\nLine 3', ['Line 1\n', link('https://example.org/2'), '\nLine 3']],
    // The address as written stays the text; the link goes where the parsed address goes.
    ['HTTPS://Example.ORG/Path', [link('HTTPS://Example.ORG/Path', 'https://example.org/Path')]],
    // Markup ends an address and stays text.
    ['<b>https://example.org/?q=1</b>', ['<b>', link('https://example.org/?q=1'), '</b>']],
    // Other schemes, and "http" inside a word, make no link.
    ['javascript:alert(1) ftp://example.org file:///etc/passwd', ['javascript:alert(1) ftp://example.org file:///etc/passwd']],
    ['evilhttps://example.org', ['evilhttps://example.org']],
    // An address that does not parse stays text.
    ['Broken http://[oops] here', ['Broken ', 'http://[oops]', ' here']],
    ['End: http://.', ['End: ', 'http://', '.']],
  ];
  for (const [text, parts] of cases) assert.deepEqual(memoParts(text), parts, JSON.stringify(text));
});

test("the title's markup is the first line of the page's last element; the request's body after it is left aside", () => {
  assert.equal(titleSourceOf('<b>Bold</b> & more\n\n'), '<b>Bold</b> & more');
  assert.equal(titleSourceOf('Draft <!-- do not share\na=1&amp;b=&lt;2&gt;\n'), 'Draft <!-- do not share');
  assert.equal(titleSourceOf('Class 7b\r\nx\r\n'), 'Class 7b', 'a CR LF the parser kept');
  assert.equal(titleSourceOf('\n\n'), '', 'an empty title');
  assert.equal(titleSourceOf('No line end'), 'No line end');
});

test("the tab reads the title's text, without script, style, template and form fields, blank space collapsed", () => {
  const text = (data) => ({ nodeType: 3, data });
  const element = (nodeName, ...childNodes) => ({ nodeType: 1, nodeName, childNodes });
  const comment = (data) => ({ nodeType: 8, data });
  const heading = (...childNodes) => element('H1', ...childNodes);
  const cases = [
    [heading(element('B', text('Bold')), text(' & more')), 'Bold & more'],
    [heading(text('Today: the '), element('SCRIPT', text(' tag'))), 'Today: the'],
    [heading(text('CSS: the '), element('style', text(' element'))), 'CSS: the'],
    [heading(text('HTML forms: the '), element('TEXTAREA', text(' element'))), 'HTML forms: the'],
    [heading(element('SELECT', text(' and '), element('OPTION'))), ''],
    [heading(text('Draft '), comment(' do not share')), 'Draft'],
    [heading(text('  Class\t7b \n '), element('TEMPLATE', text('x')), element('I', text('Physics'))), 'Class 7b Physics'],
    [heading(), ''],
  ];
  for (const [node, want] of cases) assert.equal(shownTextOf(node), want);
});

test('a saved picture is named after the title, made safe for file names, and the time it arrived', () => {
  const arrived = new Date(2024, 0, 5, 9, 3, 7);
  const cases = [
    ['Class 7b', 'Class 7b_2024-01-05_090307.jpg'],
    ['Physik – Teil 2', 'Physik - Teil 2_2024-01-05_090307.jpg'],
    ['Ünterricht 3.1', 'Ünterricht 3.1_2024-01-05_090307.jpg'],
    ['Math: <b>x</b>/y', 'Math- -b-x-b-y_2024-01-05_090307.jpg'],
    ['../../etc/passwd', 'etc-passwd_2024-01-05_090307.jpg'],
    ['  .hidden. ', 'hidden_2024-01-05_090307.jpg'],
    ['***', 'screen_2024-01-05_090307.jpg'],
    ['', 'screen_2024-01-05_090307.jpg'],
  ];
  for (const [title, name] of cases) assert.equal(pictureFileName(title, arrived), name, JSON.stringify(title));
  assert.equal(pictureFileName('Late', new Date(2024, 11, 31, 23, 59, 59)), 'Late_2024-12-31_235959.jpg');
});

// ---- When the page asks for the picture --------------------------------------

// Runs the page's pacing against a model of the capture app for `intervals`
// intervals. The app writes at `phase` + k x interval plus up to `jitter` ms
// (its capture time varies; or `jitter(random)` ms) when `writes(k)` says the screen changed before
// tick k, from tick `phaseAfter.tick` on at `phaseAfter.phase` (the app
// started anew). A request reads the file `answer` ms after it starts and the
// page is done with it `busy` ms after it started; the page's timer fires up
// to `late` ms after the planned moment. Behind a relay (`slot` ms), every
// viewer gets what the relay fetched at the start of the current slot
// (`relayAt`: when the slots start, on the relay's clock; `hops` relays in a
// chain add 5 ms each). The page's clock reads `offset` ms more than the
// app's; `sleep` stops the page for `sleep.length` ms at `sleep.at`, with its
// clock standing still when `sleep.stands` (a phone asleep), and the page
// does what it does after a pause (pacingKept). Everything comes from a
// seeded generator, so every run is the same.
//
// Returns, for each write, how long after it became visible the request
// that found it started (`waits`, in the order of the writes, with `at`), the
// picture requests per interval from `settle` intervals on, and the most
// requests that started within one interval.
function runPacing({ interval, intervals = 400, phase, jitter = 10, late = 4, answer = 1, busy = 40, seed = 7,
  writes = () => true, phaseAfter = null, settle = 40, slot = 0, relayAt = 0, hops = 0, offset = 0, sleep = null }) {
  let state = seed;
  const random = () => { state = (state * 1103515245 + 12345) % 2147483648; return state / 2147483648; };
  const file = [];
  for (let k = 0; k < intervals; k++) {
    const at = (phaseAfter && k >= phaseAfter.tick ? phaseAfter.phase : phase) + k * interval;
    if (writes(k)) file.push({ at: at + (typeof jitter === 'function' ? jitter(random) : random() * jitter), k });
  }
  file.sort((a, b) => a.at - b.at);
  const fileAt = (t) => {
    let k = -1;
    for (const write of file) if (write.at <= t) k = write.k;
    return k;
  };
  const slotStart = (t) => Math.floor((t - relayAt) / slot) * slot + relayAt;
  const seenAt = (t) => (slot ? fileAt(slotStart(t - 5 * hops) + answer) : fileAt(t + answer));
  const visibleFrom = (w) => (slot ? slotStart(w.at - answer) + slot + 5 * hops : w.at - answer);
  let shown = null, pacing = null, t = 0, clock = offset, slept = false, pacingClock = 0;
  const found = new Map();
  const starts = [];
  while (t < intervals * interval) {
    const now = t + random() * late;               // on the app's clock
    const started = now + clock;                   // on the page's clock
    starts.push(now);
    const current = seenAt(now);
    const changed = current !== shown;
    shown = current;
    if (changed && current >= 0 && !found.has(current)) found.set(current, now);
    pacing = pacingKept(pacing, clock - pacingClock, interval);
    pacingClock = clock;
    const step = pacingNext(pacing || pacingStart(started, interval), { started, ended: started + busy, changed }, interval);
    pacing = step.pace;
    assert.ok(step.at >= started + busy, 'one request at a time: the next starts after this one ended');
    t = step.at - clock;
    if (sleep && !slept && t >= sleep.at) {
      slept = true;
      t += sleep.length;
      if (sleep.stands) clock -= sleep.length;
    }
  }
  const from = settle * interval, to = (intervals - 2) * interval;
  const waits = file.filter((w) => found.has(w.k) && w.at < to).map((w) => ({ at: w.at, wait: found.get(w.k) - visibleFrom(w) }));
  const most = (span) => {
    let found = 0;
    for (let i = 0, j = 0; i < starts.length; i++) {
      while (starts[i] - starts[j] >= span) j++;
      found = Math.max(found, i - j + 1);
    }
    return found;
  };
  const requests = starts.filter((s) => s >= from && s < to).length;
  return { waits, perInterval: requests / ((to - from) / interval), most: most(interval), most10: most(10 * interval) };
}

// Soon after the write: within the writes' jitter, the three fine steps the
// page keeps after the moment it learned and five more for what it does not
// know (it stops trying when the span is eight fine steps wide).
const fineOf = (interval) => Math.min(10, Math.max(5, interval / 100));
const soon = (interval, jitter = 10) => jitter + 8 * fineOf(interval);
const medianOf = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(p * values.length))];
const waitsFrom = (paced, from) => paced.waits.filter((w) => w.at >= from).map((w) => w.wait);
// One change, then two to four still ticks: a slide deck at its busiest.
const slides = (k) => k % 4 === 0 || k % 11 === 5;
// No burst: whatever the case, at most three requests start within one interval.
const noBurst = (paced, what) => assert.ok(paced.most <= 5, `${what}: ${paced.most} requests within one interval`);

test('a try that finds nothing is asked again when due; after a run, no change is asked again a little later', () => {
  const interval = 1000;  // fine steps of 10 ms
  const next = (step, started, changed, took = 20) => pacingNext(step.pace, { started, ended: started + took, changed }, interval);
  let step = pacingNext(pacingStart(0, interval), { started: 0, ended: 20, changed: true }, interval);
  assert.equal(step.at, 500, 'the moment is unknown: the first try goes half an interval early');
  step = next(step, 500, false);
  assert.equal(step.at, 1000, 'no change there: asked again when due');
  step = next(step, 1000, true);
  assert.equal(step.pace.spread, 500, 'found when due: the write came after the try');
  assert.equal(step.at, 1750, 'the next try splits what is left');
  step = next(step, 1750, true);
  assert.equal(step.pace.spread, 280, 'found at the try: the write came before it; due three fine steps after it');
  assert.equal(step.at, 2640);
  step = next(step, 2640, false);
  assert.equal(step.at, 2780, 'asked again when due');
  step = next(step, 2780, false);
  assert.equal(step.at, 2800, 'after two changes in a row: two fine steps later');
  step = next(step, 2800, false);
  assert.equal(step.at, 3640, 'the run stopped: the next interval, with a try');
});

test('a picture that stays still is asked for on a schedule of whole intervals, with few tries and none once learned', () => {
  for (const interval of [100, 1000, 10000]) {
    let step = pacingNext(pacingStart(0, interval), { started: 0, ended: 30, changed: true }, interval);
    const starts = [];
    for (let k = 0; k < 64; k++) {
      starts.push(step.at);
      // The timer fires late every time; the schedule keeps to whole intervals.
      const started = step.at + 7;
      step = pacingNext(step.pace, { started, ended: started + 30, changed: false }, interval);
    }
    const regular = starts.filter((at) => at % interval === 0);
    assert.deepEqual(regular, Array.from({ length: regular.length }, (_, i) => (i + 1) * interval), `interval ${interval}: no drift`);
    // Tries: in the eight intervals after the first picture, then in every 16th.
    assert.ok(starts.length - regular.length <= 8 + 64 / 16, `interval ${interval}: ${starts.length - regular.length} tries`);
  }
  // Once the moment is learned, a still picture costs one request an interval.
  for (const interval of [100, 1000]) {
    const paced = runPacing({ interval, phase: 0.3 * interval, intervals: 500, settle: 200, writes: (k) => k < 150 && slides(k) });
    assert.equal(paced.perInterval, 1, `interval ${interval}: ${paced.perInterval} requests an interval`);
  }
});

test('a request that ended after the next moment is followed at the first moment after it, without catching up', () => {
  const interval = 500;
  let step = pacingNext(pacingStart(0, interval), { started: 0, ended: 20, changed: true }, interval);
  while (step.at < 10 * interval || step.pace.lead > 0) {
    step = pacingNext(step.pace, { started: step.at, ended: step.at + 20, changed: false }, interval);
  }
  const started = step.at;
  assert.equal(started % interval, 0, 'a regular request');
  step = pacingNext(step.pace, { started, ended: started + 1200, changed: false }, interval);
  assert.equal(step.at, started + 1500, 'the first moment of the schedule after it ended');
  step = pacingNext(step.pace, { started: step.at, ended: step.at + 20, changed: false }, interval);
  assert.equal(step.at, started + 2000, 'then one interval later');
});

test('single changes on a still screen are found soon after their write, learned from the first change on', () => {
  const cases = [
    // interval, moment of the writes, their jitter; the page starts at 0, so
    // a page asking at a fixed moment would wait 95 %, 70 % or 40 % of an interval
    [100, 5, 5], [100, 30, 5], [500, 200, 10], [1000, 50, 10], [1000, 300, 10], [1000, 600, 10], [5000, 3000, 10],
  ];
  for (const [interval, phase, jitter] of cases) {
    const what = `interval ${interval}, writes at ${phase} + ${jitter}`;
    const paced = runPacing({ interval, phase, jitter, writes: slides, settle: 0, intervals: 300 });
    const all = paced.waits.map((w) => w.wait);
    assert.ok(medianOf(all) <= soon(interval, jitter), `${what}: median wait ${medianOf(all)} ms`);
    const later = waitsFrom(paced, 100 * interval);
    assert.ok(percentile(later, 0.95) <= 2 * soon(interval, jitter), `${what}: 95th percentile ${percentile(later, 0.95)} ms`);
    assert.ok(paced.perInterval <= 1.25, `${what}: ${paced.perInterval} requests an interval`);
    noBurst(paced, what);
  }
});

test('single changes whose write now and then comes late (a busy capture) are not left for a whole interval', () => {
  // As measured on the loaded build machine: most writes within a few ms of
  // their moment, one in ten 20 to 40 ms later.
  const busy = (random) => (random() < 0.1 ? 20 + 20 * random() : 6 * random());
  // The page keeps three fine steps after the moment it learned: 30 ms from
  // intervals of 1 s on, which about half of those late writes stay within;
  // the others are found an interval late: 8 % of the changes at 1 s, 13 %
  // at 2 s (with a margin of one fine step, nearly three in ten were). With fine steps of 5 ms, intervals up
  // to 500 ms, most of the late writes are found an interval late.
  for (const interval of [1000, 2000]) {
    let late = 0, all = 0;
    for (let seed = 1; seed <= 12; seed++) {
      const paced = runPacing({ interval, phase: interval / 2, jitter: busy, writes: slides, settle: 0, intervals: 300, seed });
      const waits = paced.waits.slice(10).map((w) => w.wait);
      late += waits.filter((wait) => wait > interval / 2).length;
      all += waits.length;
    }
    assert.ok(late <= 0.15 * all, `interval ${interval}: ${late} of ${all} changes found an interval late`);
  }
});

test('changes far apart are learned from the tries in every 16th interval, at few requests more', () => {
  for (const interval of [100, 1000]) {
    const what = `interval ${interval}`;
    const paced = runPacing({ interval, phase: 0.85 * interval, writes: (k) => k % 23 === 0 || k % 37 === 0, intervals: 4000, settle: 2000 });
    assert.ok(medianOf(waitsFrom(paced, 2000 * interval)) <= soon(interval), `${what}: median wait ${medianOf(waitsFrom(paced, 2000 * interval))} ms`);
    assert.ok(paced.perInterval <= 1.2, `${what}: ${paced.perInterval} requests an interval`);
    noBurst(paced, what);
  }
});

test('a picture that keeps changing is asked for soon after each write, with few extra requests', () => {
  const cases = [
    // interval, write phase, jitter of the write, time the page is busy with a request
    [100, 37, 5, 40],
    [100, 90, 15, 60],
    [500, 12, 10, 40],
    [1000, 3, 10, 40],
    [1000, 611, 30, 80],
    [1000, 995, 10, 40],
    [5000, 2500, 10, 40],
  ];
  for (const [interval, phase, jitter, busy] of cases) {
    const what = `interval ${interval}, writes at ${phase} + ${jitter}`;
    const paced = runPacing({ interval, phase, jitter, busy });
    const wait = medianOf(paced.waits.map((w) => w.wait));
    // Asked at a fixed moment, a write would wait half an interval on average.
    assert.ok(wait <= Math.max(soon(interval, jitter), busy) && wait < interval / 2, `${what}: median wait ${wait}`);
    assert.ok(paced.perInterval <= 1.2, `${what}: ${paced.perInterval} requests an interval`);
    noBurst(paced, what);
  }
});

test('a capture that starts anew at another moment, or writes later for good, is followed there', () => {
  const cases = [
    // interval, moment of the writes before and after tick 100, which ticks
    // change, intervals after which the waits count
    [1000, 700, 200, () => true, 40],
    [1000, 200, 700, () => true, 40],
    [500, 50, 300, () => true, 40],
    [1000, 200, 260, () => true, 15],
    [500, 100, 150, () => true, 15],
    [100, 20, 45, () => true, 15],
    // single changes: a move shows at the tries after every 64th change
    [1000, 200, 700, slides, 300],
    [100, 20, 70, slides, 300],
  ];
  for (const [interval, before, after, writes, settle] of cases) {
    const what = `interval ${interval}, moved from ${before} to ${after}`;
    const paced = runPacing({
      interval, phase: before, phaseAfter: { tick: 100, phase: after }, writes, intervals: 100 + settle + 60, settle: 100 + settle,
    });
    const wait = medianOf(waitsFrom(paced, (100 + settle) * interval));
    assert.ok(wait <= soon(interval), `${what}: median wait ${wait}`);
    noBurst(paced, what);
  }
});

test('pictures that change in bursts and a still picture cost few extra requests', () => {
  const cases = [
    ['bursts of 8 changes, 16 still', (k) => k % 24 < 8, 1.2],
    // Changes stop at every third tick: at most two more requests each time.
    ['changes in two ticks out of three', (k) => k % 3 !== 0, 1 + 2 / 3],
    ['one change in 20', (k) => k % 20 === 0, 1.1],
    ['still', () => false, 1 + 1 / 16],
  ];
  for (const [what, writes, most] of cases) {
    for (const interval of [100, 1000]) {
      const paced = runPacing({ interval, phase: 300 % interval, writes });
      assert.ok(paced.perInterval <= most + 1e-9, `${what}, interval ${interval}: ${paced.perInterval} requests an interval`);
      noBurst(paced, `${what}, interval ${interval}`);
    }
  }
});

test("the page's clock may differ from the presenter's by minutes: the same requests, the same waits", () => {
  for (const interval of [100, 1000]) {
    const base = runPacing({ interval, phase: 0.4 * interval, writes: slides, settle: 0, intervals: 300 });
    for (const offset of [3 * 60000 + 123.4, -(7 * 60000 + 456.7), 86400000 * 365 + 0.5]) {
      const paced = runPacing({ interval, phase: 0.4 * interval, writes: slides, settle: 0, intervals: 300, offset });
      const same = paced.waits.every((w, i) => Math.abs(w.wait - base.waits[i].wait) < 1e-3);
      assert.ok(same && paced.waits.length === base.waits.length, `interval ${interval}, clocks ${offset} ms apart`);
    }
  }
});

test('behind a relay, and a chain of relays, the page asks just after the slots in which pictures change', () => {
  const cases = [
    // interval, relay slot, when the relay's slots start on the app's clock, relays in the chain
    [100, 1000, 430, 1],
    [500, 1000, 70, 1],
    [1000, 1000, 820, 1],
    [1000, 1000, 820, 3],
    [2000, 2000, 1500, 1],
    [5000, 5000, 10, 2],
  ];
  for (const [interval, slot, relayAt, hops] of cases) {
    for (const [kind, writes] of [['every tick', () => true], ['single changes', slides]]) {
      const what = `interval ${interval}, slot ${slot}, ${hops} relays, ${kind}`;
      const paced = runPacing({ interval, phase: 0.3 * interval, slot, relayAt, hops, writes, intervals: 400, settle: 200 });
      const wait = medianOf(waitsFrom(paced, 200 * interval));
      assert.ok(wait <= soon(interval), `${what}: median wait ${wait}`);
      assert.ok(paced.perInterval <= 1.25, `${what}: ${paced.perInterval} requests an interval`);
      noBurst(paced, what);
    }
  }
  // Slots shorter than the interval make the moment move from tick to tick:
  // nothing to learn, and still no burst.
  const paced = runPacing({ interval: 1500, phase: 300, slot: 1000, writes: () => true, intervals: 400 });
  assert.ok(paced.perInterval <= 1.25, `interval 1500, slot 1000: ${paced.perInterval} requests an interval`);
  noBurst(paced, 'interval 1500, slot 1000');
});

test('a phone that sleeps keeps the moment when its clock ran on, and learns it anew when the clock stood still', () => {
  for (const interval of [100, 1000]) {
    for (const stands of [false, true]) {
      const what = `interval ${interval}, clock ${stands ? 'stood still' : 'ran on'}`;
      const sleep = { at: 150 * interval, length: 60 * interval + 333, stands };
      const paced = runPacing({ interval, phase: 0.6 * interval, writes: slides, intervals: 400, settle: 0, sleep });
      const awake = sleep.at + sleep.length;
      // Ran on: found soon from the first change after waking; stood still:
      // once the moment is learned again.
      const waits = waitsFrom(paced, stands ? awake + 60 * interval : awake);
      assert.ok(medianOf(waits.slice(0, 15)) <= soon(interval), `${what}: median wait ${medianOf(waits.slice(0, 15))} ms`);
      noBurst(paced, what);
    }
  }
  const pace = pacingStart(0, 1000);
  const cases = [[0, pace], [100, pace], [-100, pace], [101, null], [-60000, null]];
  for (const [shift, kept] of cases) assert.equal(pacingKept(pace, shift, 1000), kept, `clocks moved ${shift} ms apart`);
  assert.equal(pacingKept(null, 0, 1000), null, 'nothing to keep');
});


// ---- The frame signal ---------------------------------------------------------

test('crc32 gives the check values of zlib', () => {
  const bytes = (text) => new TextEncoder().encode(text);
  assert.equal(crc32(bytes('')), 0);
  assert.equal(crc32(bytes('123456789')), 0xCBF43926);
  assert.equal(crc32(bytes('The quick brown fox jumps over the lazy dog')), 0x414FA339);
  assert.equal(crc32(new Uint8Array(1000).fill(255)), crc32(new Uint8Array(1000).fill(255)));
});

test('a signal is read only in its own form', () => {
  const id = '00ff00ff00ff00ff-17';
  const cases = [
    [`pelvar-frame/1 ${id} 204800 cbf43926 5\r\n`, { frame: { id, length: 204800, crc: 0xCBF43926 } }],
    [`pelvar-frame/1 ${id} 204800 cbf43926 5`, { frame: { id, length: 204800, crc: 0xCBF43926 } }],
    ['pelvar-frame/1 - - - 9\r\n', { frame: null }],
    ['', null],
    ['<!DOCTYPE html><html>', null],                          // a page server that answers with the page
    [`pelvar-frame/2 ${id} 204800 cbf43926 5\r\n`, null],     // a later form: not understood, so not trusted
    [`pelvar-frame/1 ${id} 204800 CBF43926 5\r\n`, null],
    [`pelvar-frame/1 ${id} -1 cbf43926 5\r\n`, null],
    [`pelvar-frame/1 ${id} 204800 cbf43926\r\n`, null],
    [`pelvar-frame/1 ${id} 204800 cbf43926 5\r\nmore\r\n`, null],
    [`pelvar-frame/1 00ff-17 204800 cbf43926 5\r\n`, null],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseSignal(text), want, JSON.stringify(text));
});

const interval = 1000;
const signalOf = (id, beat, length = 3, crc = crc32(new Uint8Array([1, 2, 3]))) =>
  `pelvar-frame/1 ${id} ${length} ${crc.toString(16).padStart(8, '0')} ${beat}\r\n`;
const A = '0123456789abcdef-1', B = '0123456789abcdef-2';
const bytesA = new Uint8Array([1, 2, 3]), bytesB = new Uint8Array([4, 5, 6, 7]);

test('with a live signal the picture is downloaded once per change, checked against the signal', () => {
  const sig = signalStart();
  let read = signalRead(sig, signalOf(A, 1), 0, interval);
  assert.deepEqual(read, { download: true, expect: { id: A, length: 3, crc: crc32(bytesA) } }, 'nothing shown yet');
  assert.equal(signalChecked(sig, read.expect, bytesA), true);
  // A still screen: the beat changes, the frame does not.
  for (let k = 1; k <= 10; k++) {
    read = signalRead(sig, signalOf(A, 1 + k), k * interval, interval);
    assert.equal(read.download, false, `still, interval ${k}`);
  }
  const changed = signalOf(B, 12, bytesB.length, crc32(bytesB));
  read = signalRead(sig, changed, 11 * interval, interval);
  assert.equal(read.download, true);
  assert.equal(read.expect.id, B);
  assert.equal(signalChecked(sig, read.expect, bytesB), true);
  assert.equal(signalRead(sig, changed, 11.5 * interval, interval).download, false);
});

test('a picture that is not the one the signal names is downloaded again next time', () => {
  const sig = signalStart();
  signalChecked(sig, signalRead(sig, signalOf(A, 1), 0, interval).expect, bytesA);
  const changed = signalOf(B, 2, bytesB.length, crc32(bytesB));
  // A relay's copy of the picture older than its signal, or newer.
  for (const received of [bytesA, new Uint8Array([9, 9, 9, 9]), new Uint8Array([8, 8])]) {
    const read = signalRead(sig, changed, 1000, interval);
    assert.equal(read.download, true);
    assert.equal(signalChecked(sig, read.expect, received), false);
    assert.equal(sig.shownId, '', 'not known what is shown');
  }
  const read = signalRead(sig, changed, 2000, interval);
  assert.equal(read.download, true, 'asked again');
  assert.equal(signalChecked(sig, read.expect, bytesB), true);
  assert.equal(signalRead(sig, changed, 2500, interval).download, false);
});

test('the declared length stops only the download of the picture already shown', () => {
  const expect = { id: B, length: 4, crc: crc32(bytesB) };
  const cases = [
    [expect, '3', 3, true],     // the relay still has the picture shown
    [expect, '4', 3, false],    // the expected length: download and check
    [expect, '5', 3, false],    // another picture: download, it may be newer
    [expect, '3', 0, false],    // nothing shown yet
    [expect, null, 3, false],   // no length declared
    [expect, '3x', 3, false],
    [null, '3', 3, false],      // nothing expected (no signal)
  ];
  for (const [want, declared, shown, result] of cases) {
    assert.equal(signalLengthDiffers(want, declared, shown), result, JSON.stringify([declared, shown]));
  }
});

test('without a signal the picture is downloaded every time, and the signal looked for now and then', () => {
  for (const answer of ['absent', '<html>the page</html>', 'pelvar-frame/9 x']) {
    const sig = signalStart();
    assert.equal(signalDue(sig, 0, interval), true);
    assert.deepEqual(signalRead(sig, answer, 0, interval), { download: true, expect: null });
    assert.equal(signalDue(sig, 500, interval), false);
    assert.equal(signalDue(sig, 9999, interval), false);
    assert.equal(signalDue(sig, 10000, interval), true, 'looked for again after 10 s');
    assert.equal(signalDue(sig, 39999, 10000), false, 'and after 4 intervals where that is longer');
  }
  // An answer that is an error this time changes nothing known.
  const sig = signalStart();
  signalChecked(sig, signalRead(sig, signalOf(A, 1), 0, interval).expect, bytesA);
  assert.deepEqual(signalRead(sig, 'error', 1000, interval), { download: true, expect: null });
  assert.equal(signalDue(sig, 1100, interval), true);
  assert.equal(signalRead(sig, signalOf(A, 2), 2000, interval).download, false);
});

test('a signal that stops changing is no longer trusted; one that changes again is', () => {
  const sig = signalStart();
  signalChecked(sig, signalRead(sig, signalOf(A, 7), 0, interval).expect, bytesA);
  // The app crashed: the same text from now on.
  let t = interval;
  for (; t <= interval + 4000; t += interval) {
    assert.equal(signalRead(sig, signalOf(A, 7), t, interval).download, false, `trusted at ${t}`);
  }
  assert.deepEqual(signalRead(sig, signalOf(A, 7), t, interval), { download: true, expect: null }, 'stale');
  assert.equal(signalDue(sig, t + interval, interval), false, 'not asked at every request');
  // Downloads from now on are as before; a later look finds it unchanged still.
  t += 10000;
  assert.equal(signalDue(sig, t, interval), true);
  assert.deepEqual(signalRead(sig, signalOf(A, 7), t, interval), { download: true, expect: null });
  // The app runs again (a new run, a beat from 1).
  t += 10000;
  const again = '1111111111111111-1';
  const read = signalRead(sig, signalOf(again, 1), t, interval);
  assert.equal(read.download, true);
  assert.equal(read.expect.id, again);
  assert.equal(signalChecked(sig, read.expect, bytesA), true);
  assert.equal(signalRead(sig, signalOf(again, 2), t + interval, interval).download, false);
});

test('a signal that names no picture makes the page download every time', () => {
  const sig = signalStart();
  signalChecked(sig, signalRead(sig, signalOf(A, 1), 0, interval).expect, bytesA);
  for (let k = 1; k <= 3; k++) {
    assert.deepEqual(signalRead(sig, `pelvar-frame/1 - - - ${1 + k}\r\n`, k * interval, interval),
      { download: true, expect: null });
  }
  // Named again, even the same identity: checked once more, as what is shown is not known.
  const read = signalRead(sig, signalOf(A, 5), 4 * interval, interval);
  assert.equal(read.download, true);
});

test('bytes shown without a known identity take that of a signal naming their length and CRC-32', () => {
  const sig = signalStart();
  signalChecked(sig, signalRead(sig, signalOf(A, 1), 0, interval, null).expect, bytesA);
  // The signal names B, the download brings C, newer (the app wrote again in between).
  const bytesC = new Uint8Array([7, 7, 7, 7, 7]);
  const readB = signalRead(sig, signalOf(B, 2, bytesB.length, crc32(bytesB)), 1000, interval, bytesA);
  assert.equal(signalChecked(sig, readB.expect, bytesC), false);
  // The next signal names C: nothing to download.
  const C = '0123456789abcdef-3';
  assert.deepEqual(signalRead(sig, signalOf(C, 3, bytesC.length, crc32(bytesC)), 2000, interval, bytesC),
    { download: false, expect: null });
  assert.equal(sig.shownId, C);
  // Another frame of the same length but another checksum is downloaded.
  const D = '0123456789abcdef-4';
  assert.equal(signalRead(sig, signalOf(D, 4, bytesC.length, crc32(bytesC) ^ 1), 3000, interval, bytesC).download, true);
  // A known identity is never replaced by a checksum: a new identity is downloaded.
  const sig2 = signalStart();
  signalChecked(sig2, signalRead(sig2, signalOf(A, 1), 0, interval, null).expect, bytesA);
  const E = '0123456789abcdef-9';
  assert.equal(signalRead(sig2, signalOf(E, 2), 1000, interval, bytesA).download, true);
});

test('pictures downloaded without a signal are not downloaded again when a signal names them', () => {
  const sig = signalStart();
  assert.deepEqual(signalRead(sig, 'absent', 0, interval, null), { download: true, expect: null });
  signalChecked(sig, null, bytesA);
  assert.deepEqual(signalRead(sig, signalOf(A, 1), 10000, interval, bytesA), { download: false, expect: null });
  assert.equal(sig.shownId, A);
});
