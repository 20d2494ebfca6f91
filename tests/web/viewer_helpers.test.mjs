// The viewer script's helpers of plain values (web/viewer.js), loaded the way
// Node loads a CommonJS file: without a document the script hands them over
// instead of starting the page. No browser, no server: these run in a moment.

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import test from 'node:test';

const require = createRequire(import.meta.url);
const {
  intervalFrom, ageText, memoTextOf, memoParts, trimAddress, pictureFileName, pacingStart, pacingNext,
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
// intervals: the app writes at `phase` + k x interval plus up to `jitter` ms
// (its capture time varies), when `writes(k)` says the screen changed; a
// request opens the file `answer` ms after it starts (the server's side)
// and the page is done with it `busy` ms after it started; the page's timer
// fires up to `late` ms after the planned moment. Everything comes from a
// seeded generator, so every run is the same. Returns, for each write after
// `settle` intervals, how long it waited for the request that found it, and
// the number of requests per interval over that time.
function runPacing({ interval, intervals = 400, phase, jitter = 10, late = 4, answer = 1, busy = 40, seed = 7,
  writes = () => true, phaseAfter = null, settle = 40 }) {
  let state = seed;
  const random = () => { state = (state * 1103515245 + 12345) % 2147483648; return state / 2147483648; };
  const file = [];
  for (let k = 0; k < intervals; k++) {
    const at = (phaseAfter && k >= phaseAfter.tick ? phaseAfter.phase : phase) + k * interval;
    if (writes(k)) file.push({ at: at + random() * jitter, k });
  }
  file.sort((a, b) => a.at - b.at);
  let next = 0, current = -1;
  let shown = null, pacing = null, t = 0;
  const found = new Map();
  let requests = 0;
  const from = settle * interval, to = (intervals - 2) * interval;
  while (t < intervals * interval) {
    const started = t + random() * late;
    while (next < file.length && file[next].at <= started + answer) current = file[next++].k;
    if (started >= from && started < to) requests += 1;
    const changed = current !== shown;
    shown = current;
    if (changed && current >= 0 && !found.has(current)) found.set(current, started + answer);
    const step = pacingNext(pacing || pacingStart(started, interval), { started, ended: started + busy, changed }, interval);
    pacing = step.pace;
    assert.ok(step.at >= started + busy, 'one request at a time: the next starts after this one ended');
    t = step.at;
  }
  const waits = file.filter((w) => w.at >= from && w.at < to && found.has(w.k)).map((w) => found.get(w.k) - w.at);
  return { waits, perInterval: requests / ((to - from) / interval) };
}

const medianOf = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

test('a still picture is asked for once an interval, at moments that do not drift', () => {
  for (const interval of [100, 1000, 10000]) {
    let pacing = pacingStart(0, interval);
    let step = pacingNext(pacing, { started: 0, ended: 30, changed: true }, interval);  // the first picture
    const starts = [];
    for (let k = 1; k <= 50; k++) {
      starts.push(step.at);
      // The timer fires late every time; the plan keeps to whole intervals.
      const started = step.at + 7;
      step = pacingNext(step.pace, { started, ended: started + 30, changed: false }, interval);
    }
    assert.deepEqual(starts, starts.map((_, i) => (i + 1) * interval), `interval ${interval}`);
  }
});

test('no change after two changes: asked again when due and two fine steps later, then the run ends', () => {
  const interval = 1000;  // fine steps of 10 ms
  let step = pacingNext(pacingStart(0, interval), { started: 0, ended: 20, changed: false }, interval);
  step = pacingNext(step.pace, { started: 1000, ended: 1020, changed: true }, interval);
  step = pacingNext(step.pace, { started: 2000, ended: 2020, changed: true }, interval);
  // Two changes: the page tries earlier than 3000.
  assert.ok(step.at < 3000, `tries earlier: ${step.at}`);
  step = pacingNext(step.pace, { started: step.at, ended: step.at + 20, changed: false }, interval);
  assert.equal(step.at, 3000, 'no change there: again when due');
  step = pacingNext(step.pace, { started: 3000, ended: 3020, changed: false }, interval);
  assert.equal(step.at, 3020, 'and two fine steps later');
  step = pacingNext(step.pace, { started: 3020, ended: 3040, changed: false }, interval);
  assert.equal(step.at, 4000, 'the screen stopped: back to the interval');
  step = pacingNext(step.pace, { started: 4000, ended: 4020, changed: false }, interval);
  assert.equal(step.at, 5000, 'a still picture is not asked again');
});

test('a request that took longer than an interval is followed at once, without catching up', () => {
  const interval = 500;
  let step = pacingNext(pacingStart(0, interval), { started: 0, ended: 20, changed: true }, interval);
  step = pacingNext(step.pace, { started: 500, ended: 1700, changed: false }, interval);
  assert.equal(step.at, 1700);
  step = pacingNext(step.pace, { started: 1700, ended: 1720, changed: false }, interval);
  assert.equal(step.at, 2200, 'one interval after the late one, not two quick ones');
});

test('no change after a long run: asked again two and eight fine steps later; a late write found moves the moment', () => {
  const interval = 1000;  // fine steps of 10 ms
  let step = pacingNext(pacingStart(0, interval), { started: 0, ended: 20, changed: true }, interval);
  // Changes at every request until the page no longer tries earlier.
  for (let k = 0; k < 40 && !(k > 4 && step.at === step.pace.due); k++) {
    step = pacingNext(step.pace, { started: step.at, ended: step.at + 20, changed: true }, interval);
  }
  const regular = step.at;
  assert.equal(regular, step.pace.due, 'settles on a regular request');
  step = pacingNext(step.pace, { started: regular, ended: regular + 2, changed: false }, interval);
  assert.equal(step.at, regular + 20, 'no change: again after two fine steps');
  step = pacingNext(step.pace, { started: regular + 20, ended: regular + 22, changed: false }, interval);
  assert.equal(step.at, regular + 80, 'and at eight');
  step = pacingNext(step.pace, { started: regular + 80, ended: regular + 82, changed: false }, interval);
  assert.equal(step.at, regular + interval, 'then back to the interval');
  step = pacingNext(step.pace, { started: regular + interval, ended: regular + interval + 2, changed: false }, interval);
  assert.equal(step.at, regular + 2 * interval, 'a still picture is not asked again');

  // The same run again, and this time the write came late: found at the
  // second ask, it becomes the moment of the next request.
  step = pacingNext(pacingStart(0, interval), { started: 0, ended: 20, changed: true }, interval);
  for (let k = 0; k < 40 && !(k > 4 && step.at === step.pace.due); k++) {
    step = pacingNext(step.pace, { started: step.at, ended: step.at + 20, changed: true }, interval);
  }
  const due = step.at;
  step = pacingNext(step.pace, { started: due, ended: due + 2, changed: false }, interval);
  step = pacingNext(step.pace, { started: due + 20, ended: due + 22, changed: false }, interval);
  step = pacingNext(step.pace, { started: due + 80, ended: due + 102, changed: true }, interval);
  assert.equal(step.pace.due, due + 80 + interval);
  assert.ok(step.at > due + 80 + interval - 100 && step.at <= due + 80 + interval, `next at ${step.at}`);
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
    const wait = medianOf(paced.waits);
    // Asked at a fixed moment, a write would wait half an interval on average.
    assert.ok(wait <= Math.max(jitter + 20, busy) && wait < interval / 2, `${what}: median wait ${wait}`);
    assert.ok(paced.perInterval <= 1.2, `${what}: ${paced.perInterval} requests an interval`);
  }
});

test('a capture that starts anew at another moment, or writes later for good, is followed there', () => {
  const cases = [
    // interval, moment of the writes before and after tick 100, intervals
    // after which the waits count: another moment is found by the tries
    // every 32 changes...
    [1000, 700, 200, 100],
    [1000, 200, 700, 100],
    [500, 50, 300, 100],
    // ...a slower capture, whose writes come a little later than the page
    // learned, soon: no change at the moment learned, then changes again.
    [1000, 200, 260, 15],
    [500, 100, 150, 15],
    [100, 20, 45, 15],
  ];
  for (const [interval, before, after, settle] of cases) {
    const paced = runPacing({
      interval, phase: before, phaseAfter: { tick: 100, phase: after }, intervals: 100 + settle + 22, settle: 100 + settle,
    });
    const wait = medianOf(paced.waits);
    assert.ok(wait < 40, `interval ${interval}, moved from ${before} to ${after}: median wait ${wait}`);
  }
});

test('pictures that change in bursts and a still picture cost few extra requests', () => {
  const cases = [
    ['bursts of 8 changes, 16 still', (k) => k % 24 < 8, 1.15],
    // Changes stop at every third tick: at most two more requests each time.
    ['changes in two ticks out of three', (k) => k % 3 !== 0, 1 + 2 / 3],
    ['one change in 20', (k) => k % 20 === 0, 1.05],
    ['still', () => false, 1.0],
  ];
  for (const [what, writes, most] of cases) {
    for (const interval of [100, 1000]) {
      const paced = runPacing({ interval, phase: 300 % interval, writes });
      assert.ok(paced.perInterval <= most + 1e-9, `${what}, interval ${interval}: ${paced.perInterval} requests an interval`);
    }
  }
});
