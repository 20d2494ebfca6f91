// The relay reads the capture interval from the upstream page through the
// app folder's mirvoinfo; here its reading is held against the page's own
// (web/viewer.js, intervalFrom), and against what a browser takes as the
// <html> element's data-speed.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import test from 'node:test';

const require = createRequire(import.meta.url);
const { intervalFrom } = require('../../web/viewer.js');
const mirvoinfo = path.join(process.env.PELVAR_DIST_DIR, 'mirvoinfo');

function relayInterval(page) {
  const run = spawnSync(mirvoinfo, ['interval'], { input: page, encoding: 'utf8' });
  assert.equal(run.error, undefined, `cannot run ${mirvoinfo}`);
  return { status: run.status, interval: run.status === 0 ? Number(run.stdout.trim()) : null, stderr: run.stderr };
}

test('the relay reads every data-speed as the page does', () => {
  const values = [
    '500', '100', '10000', '99', '1', '10001', '2000000000', '99999999999999999999', '750 ms', '0', '-500', '',
    'fast', '%%%%Speed%%%%', ' 250', '\t\n 1200', '+300', '+-300', '-0', '00000000000000000800', '12.9', '1e4',
    '0x20', '\u00a0600', '\ufeff700', '２００', '--5', '+', '-', '0000', '2147483648', '-2147483648',
  ];
  for (const value of values) {
    const page = `<!DOCTYPE html>\n<html lang="en" data-speed="${value}">\n<head><title>t</title></head></html>`;
    const { status, interval } = relayInterval(page);
    assert.equal(status, 0, JSON.stringify(value));
    assert.equal(interval, intervalFrom(value), `data-speed=${JSON.stringify(value)}`);
  }
});

test('the relay takes the attribute of the <html> element, as a browser does', () => {
  const cases = [
    ['single quotes', `<html data-speed='2500'>`, 2500],
    ['no quotes', `<html lang=en data-speed=3000>`, 3000],
    ['any case', `<HTML Data-Speed="4000">`, 4000],
    ['the first of two', `<html data-speed="600" data-speed="700">`, 600],
    ['a character reference', `<html data-speed="&#53;00">`, 500],
    ['a hexadecimal reference', `<html data-speed="&#x35;&#x30;0">`, 500],
    ['after a comment that looks like it', `<!-- <html data-speed="9000"> --><html data-speed="800">`, 800],
    ['not from the title', `<html lang="en"><title>data-speed="9000"</title>`, null],
    ['spaces around =', `<html data-speed = "1500" >`, 1500],
    ['not from another attribute', `<html lang="data-speed=9000" data-speed="1100">`, 1100],
  ];
  for (const [what, page, expected] of cases) {
    const { status, interval } = relayInterval(page);
    if (expected === null) {
      assert.equal(status, 3, what);
    } else {
      assert.equal(status, 0, what);
      assert.equal(interval, expected, what);
    }
  }
});
