// The viewer script's helpers of plain values (web/viewer.js), loaded the way
// Node loads a CommonJS file: without a document the script hands them over
// instead of starting the page. No browser, no server: these run in a moment.

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import test from 'node:test';

const require = createRequire(import.meta.url);
const { intervalFrom, ageText, memoTextOf, memoParts, trimAddress, pictureFileName } = require('../../web/viewer.js');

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
