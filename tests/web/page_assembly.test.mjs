// The build step that assembles the shipped viewer page from its template,
// style and script (web/assemble_page.cmake), run with small files of each
// case: the parts land in their lines with every other byte kept, and every
// fault stops the build with a message and without a page.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const cmake = process.env.PELVAR_CMAKE || 'cmake';
const assembler = path.resolve(here, '../../web/assemble_page.cmake');

// Writes `files` into a fresh folder and runs the assembler on the template
// and the parts named; returns its result and the page, or null when none was written.
function assemble(files, parts = ['viewer.css', 'viewer.js']) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pelvar-assembly-'));
  try {
    for (const [name, content] of Object.entries(files)) fs.writeFileSync(path.join(folder, name), content);
    const output = path.join(folder, 'out', 'default.html');
    const run = spawnSync(cmake, [
      `-DTEMPLATE=${path.join(folder, 'default.html.in')}`,
      `-DPARTS=${parts.map((part) => path.join(folder, part)).join(';')}`,
      `-DOUTPUT=${output}`,
      '-P', assembler,
    ], { encoding: 'utf8' });
    if (run.error) throw run.error;
    const page = fs.existsSync(output) ? fs.readFileSync(output, 'utf8') : null;
    const leftovers = fs.existsSync(path.dirname(output)) ? fs.readdirSync(path.dirname(output)) : [];
    // CMake wraps its messages; the words are what counts.
    return { status: run.status, stderr: run.stderr.replace(/\s+/g, ' '), page, leftovers };
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

const template = [
  '<!DOCTYPE html>',
  '<html data-speed="%%%%Speed%%%%">',
  '<title>%%%%Title%%%%</title>',
  '<style>',
  '@viewer.css@',
  '</style>',
  '<h1>%%%%Title%%%%</h1>',
  '<script>',
  '@viewer.js@',
  '</script>',
  '<div id="request-echo" hidden>',
  '',
].join('\n');

test('the parts replace their lines and every other byte of the template stays', () => {
  const style = 'body { margin: 0; }\n.a::after { content: "@viewer.js@ ; \\\\ ${x}"; }\n';
  const script = '"use strict";\nconst s = `${1};` + "\\r\\n";';   // no line end at the end
  const { status, stderr, page, leftovers } = assemble({ 'default.html.in': template, 'viewer.css': style, 'viewer.js': script });
  assert.equal(status, 0, stderr);
  assert.equal(page, template.replace('@viewer.css@\n', style).replace('@viewer.js@\n', script + '\n'));
  assert.deepEqual(leftovers, ['default.html']);
});

test('parts on the first, the last and neighbouring lines; a CR LF line end is read as LF', () => {
  const cases = [
    ['@viewer.css@\n<p>%%%%Title%%%%</p>\n@viewer.js@\n', 'a {}\n<p>%%%%Title%%%%</p>\nb();\n'],
    ['<p>\n@viewer.js@\n@viewer.css@', null],   // the last line has no line end: not a line of its own
    ['<p>\n@viewer.js@\n@viewer.css@\n</p>', '<p>\nb();\na {}\n</p>'],
    ['<p>\r\n@viewer.css@\n@viewer.js@\n</p>\r<p>', '<p>\na {}\nb();\n</p>\r<p>'],
  ];
  for (const [text, assembled] of cases) {
    const { status, stderr, page } = assemble({ 'default.html.in': text, 'viewer.css': 'a {}\n', 'viewer.js': 'b();\n' });
    if (assembled === null) {
      assert.notEqual(status, 0, JSON.stringify(text));
      assert.match(stderr, /"@viewer\.css@" in .* must be a line of its own/);
    } else {
      assert.equal(status, 0, stderr);
      assert.equal(page, assembled, JSON.stringify(text));
    }
  }
});

test('a fault stops the assembly with a message and writes no page', () => {
  const good = { 'default.html.in': template, 'viewer.css': 'a {}\n', 'viewer.js': 'b();\n' };
  const cases = [
    ['a part without its line', { 'default.html.in': template.replace('@viewer.js@\n', '') },
      /must hold "@viewer\.js@" once; it holds it 0 times/],
    ['a part with two lines', { 'default.html.in': template + '@viewer.css@\n' },
      /must hold "@viewer\.css@" once; it holds it 2 times/],
    ['a part inside another line', { 'default.html.in': template.replace('<style>\n@viewer.css@\n</style>', '<style>@viewer.css@</style>') },
      /"@viewer\.css@" in .* must be a line of its own/],
    ['a placeholder in the script', { 'viewer.js': 'document.title = "%%%%Title%%%%";\n' },
      /viewer\.js holds "%%%%"; the page server would replace placeholders there/],
    ['a placeholder in the style', { 'viewer.css': '/* %%%%Speed%%%% */\n' }, /viewer\.css holds "%%%%"/],
    ['a missing part', { 'viewer.js': null }, /viewer\.js is missing/],
    ['a missing template', { 'default.html.in': null }, /default\.html\.in is missing/],
  ];
  for (const [what, change, message] of cases) {
    const files = { ...good, ...change };
    for (const name of Object.keys(files)) if (files[name] === null) delete files[name];
    const { status, stderr, page, leftovers } = assemble(files);
    assert.notEqual(status, 0, what);
    assert.match(stderr, message, what);
    assert.equal(page, null, what);
    assert.deepEqual(leftovers, [], what);
  }
});
