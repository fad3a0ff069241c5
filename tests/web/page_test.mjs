// Drives the built page in the system's headless Chromium and compares what
// it downloads, a file or each entry of a zip, with what the command-line
// tool writes for the same texts. The zips are also read by `unzip -t` and
// by Python's zipfile.
//
//   node page_test.mjs SITE_DIR ZARVIK_EXE OUT_DIR
//
// The browser is the one named by ZARVIK_CHROMIUM, or `chromium` on PATH;
// nothing is downloaded, and every request must stay on 127.0.0.1.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, readdirSync, rmSync, statSync, openSync, readSync,
         closeSync, truncateSync, unlinkSync, utimesSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, delimiter } from 'node:path';
import { pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';
import puppeteer from 'puppeteer-core';

const [site, zarvik, outDir] = process.argv.slice(2);
if (!site || !zarvik || !outDir) {
  console.error('usage: node page_test.mjs SITE_DIR ZARVIK_EXE OUT_DIR');
  process.exit(2);
}

let passed = 0;
let failed = 0;
function check(name, ok, detail = '') {
  if (ok) {
    passed += 1;
    console.log(`ok   ${name}`);
  } else {
    failed += 1;
    console.log(`FAIL ${name}${detail ? `: ${detail}` : ''}`);
  }
}

function findChromium() {
  if (process.env.ZARVIK_CHROMIUM) return process.env.ZARVIK_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  throw new Error('no chromium on PATH: apt-get install chromium, or set ZARVIK_CHROMIUM');
}

const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.mjs': 'text/javascript',
                '.wasm': 'application/wasm', '.png': 'image/png' };
function serve() {
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://127.0.0.1').pathname;
    const file = join(site, path === '/' ? 'index.html' : path.slice(1));
    if (!file.startsWith(site) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const work = mkdtempSync(join(tmpdir(), 'zarvik-web-'));
const downloads = join(work, 'downloads');

// A variable file whose tail holds every byte value, twice.
const header = Buffer.concat([
  Buffer.from('ZVK-WEB\r\n\x1a', 'latin1'),
  Buffer.from('oldfoldr', 'latin1'),
  Buffer.concat([Buffer.from('The old description'), Buffer.alloc(21)]),
]);
const tail = Buffer.from([...Array(512).keys()].map((n) => n % 256));
const inputPath = join(work, 'all-bytes.var');
writeFileSync(inputPath, Buffer.concat([header, tail]));
const shortPath = join(work, 'short.var');
writeFileSync(shortPath, header.subarray(0, 57));

function expected(folder, description, input = inputPath) {
  const out = join(work, 'expected.var');
  rmSync(out, { force: true });
  const args = [input, out, folder];
  if (description !== null) args.push(description);
  const run = spawnSync(zarvik, args);
  if (run.status !== 0) throw new Error(`zarvik exited ${run.status}: ${run.stdout}`);
  return readFileSync(out);
}

async function waitForDownloadPath(name, timeout = 10000) {
  const path = join(downloads, name);
  const start = Date.now();
  while (Date.now() - start < timeout) {
    if (existsSync(path) && !readdirSync(downloads).some((f) => f.endsWith('.crdownload'))) return path;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return null;
}

async function waitForDownload(name, timeout = 10000) {
  const path = await waitForDownloadPath(name, timeout);
  return path === null ? null : readFileSync(path);
}

// True when `path` holds only zero bytes from `offset` on, read a block at a time.
function zerosFrom(path, offset) {
  const fd = openSync(path, 'r');
  const block = Buffer.alloc(1 << 20);
  try {
    for (let position = offset; ; position += block.length) {
      const got = readSync(fd, block, 0, block.length, position);
      if (got === 0) return true;
      if (block.subarray(0, got).some((byte) => byte !== 0)) return false;
    }
  } finally {
    closeSync(fd);
  }
}

const server = await serve();
const origin = `http://127.0.0.1:${server.address().port}`;
const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
// Chromium will not start as root with its sandbox; the project's users
// are not root, so only then is it turned off.
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({
  executablePath: findChromium(), headless: true, args, userDataDir: join(work, 'profile'),
});


// A variable file made of the given folder and description field bytes (each
// padded with zero bytes) and the tail.
function variable(folder, description, rest = tail) {
  const field = (bytes, width) => Buffer.concat([Buffer.from(bytes, 'latin1'), Buffer.alloc(width)]).subarray(0, width);
  return Buffer.concat([header.subarray(0, 10), field(folder, 8), field(description, 40), rest]);
}

// What Python's zipfile reads in a zip: each entry's name, time and bytes,
// after its own test of every entry's checksum.
function pythonZip(path) {
  const code = 'import base64, json, sys, zipfile\n'
    + 'with zipfile.ZipFile(sys.argv[1]) as z:\n'
    + '    print(json.dumps({"bad": z.testzip(), "entries": [{"name": i.filename, "time": list(i.date_time),'
    + ' "data": base64.b64encode(z.read(i)).decode()} for i in z.infolist()]}))\n';
  const run = spawnSync('python3', ['-c', code, path], { encoding: 'utf8', maxBuffer: 1 << 28 });
  if (run.status !== 0) return { error: run.stderr };
  const read = JSON.parse(run.stdout);
  return { bad: read.bad, entries: read.entries.map((e) => ({ ...e, data: Buffer.from(e.data, 'base64') })) };
}

function unzipTest(path) {
  const run = spawnSync('unzip', ['-t', path], { encoding: 'utf8', maxBuffer: 1 << 28 });
  if (run.error) throw new Error(`unzip: ${run.error.message}; apt-get install unzip`);
  return run.status === 0 ? '' : `${run.stdout}${run.stderr}`;
}

// A time as a zip entry holds it: local time, to two seconds.
function dosTime(ms) {
  const d = new Date(ms);
  return [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds() & ~1];
}

// WCAG's contrast ratio of two CSS colours of the form rgb(r, g, b).
function contrast(a, b) {
  const luminance = (colour) => {
    const [r, g, bl] = colour.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((c) => {
      const v = c / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

try {
  const page = await browser.newPage();
  const requests = [];
  page.on('request', (request) => requests.push(request.url()));
  const errors = [];
  const watch = (p) => {
    p.on('pageerror', (error) => errors.push(String(error)));
    p.on('console', (message) => {
      if (message.type() === 'error') errors.push(`console: ${message.text()}`);
    });
    p.on('requestfailed', (request) => errors.push(`failed request: ${request.url()}`));
    p.on('response', (response) => {
      if (response.status() >= 400) errors.push(`${response.status()}: ${response.url()}`);
    });
  };
  watch(page);
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });

  // Chooses files through the file control, or drops them on `target`, and
  // waits until the page has read them all.
  async function choose(paths, p = page) {
    const before = await p.$eval('body', (b) => Number(b.dataset.read ?? 0));
    await (await p.$('#file')).uploadFile(...paths);
    await p.waitForFunction((n) => Number(document.body.dataset.read ?? 0) > n, { timeout: 20000 }, before);
  }
  async function drop(files, target) {
    const before = await page.$eval('body', (b) => Number(b.dataset.read ?? 0));
    await page.evaluate((all, selector) => {
      const dropped = new DataTransfer();
      for (const [name, bytes] of all) dropped.items.add(new File([new Uint8Array(bytes)], name));
      document.querySelector(selector).dispatchEvent(new DragEvent('drop', { dataTransfer: dropped, bubbles: true,
        cancelable: true }));
    }, files.map(([name, bytes]) => [name, [...bytes]]), target);
    await page.waitForFunction((n) => Number(document.body.dataset.read ?? 0) > n, {}, before);
  }
  const rowTexts = () => page.$$eval('#files li', (all) => all.map((li) => ({
    name: li.querySelector('.name').firstChild.textContent,
    folder: li.querySelector('dd[data-field="folder"]')?.textContent ?? null,
    description: li.querySelector('dd[data-field="description"]')?.textContent ?? null,
    error: li.querySelector('.row-error')?.textContent ?? null,
  })));
  const fieldValues = () => page.$$eval('#folder, #description', (all) => all.map((e) => e.value));
  const messageText = () => page.$eval('#message', (e) => e.textContent);
  async function clickDownload() {
    const before = await messageText();
    await page.click('#download');
    await page.waitForFunction((b) => {
      const text = document.getElementById('message').textContent;
      return text !== b && !text.startsWith('Zipping');
    }, { timeout: 30000 }, before).catch(() => {});
  }

  await page.setViewport({ width: 360, height: 900 });
  await page.goto(`${origin}/`, { waitUntil: 'load' });
  await page.waitForSelector('body[data-ready="true"]', { timeout: 10000 });

  const unlabelled = await page.$$eval('input, button', (all) =>
    all.filter((e) => e.tagName === 'INPUT' && e.labels.length === 0).map((e) => e.id));
  check('every control has a label', unlabelled.length === 0, unlabelled.join(', '));
  const ids = await page.$$eval('#file, #folder, #keep-description, #description, #download, #message',
    (all) => all.map((e) => e.id));
  check('the ids that scripts rely on are there', ids.length === 6, ids.join(', '));
  const sideways = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check('no sideways scrolling at 360 px', sideways <= 0, `${sideways} px too wide`);
  const privacy = await page.$eval('body', (b) => b.textContent);
  check('the page says nothing is uploaded', /not uploaded/.test(privacy));
  check('the page says what it cannot guard against', /cannot\s+guard against a file being edited while it is saved/
    .test(privacy));
  const panelBefore = await page.$eval('#chosen', (e) => getComputedStyle(e).display);
  let tree = JSON.stringify(await page.accessibility.snapshot());
  check('no list of files before a file is chosen', panelBefore === 'none' && !/Chosen files/.test(tree), panelBefore);
  const icon = await page.$eval('link[rel="icon"]', (e) => e.href);
  check('the icon is the page\'s own, inlined', icon.startsWith('data:image/x-icon;base64,'));
  const policy = await page.$eval('meta[http-equiv="Content-Security-Policy"]', (e) => e.content);
  check('the policy allows only the page\'s own script and style', /^default-src 'none'; script-src 'sha256-[^']+' 'wasm-unsafe-eval'; style-src 'sha256-[^']+'; img-src data:; base-uri 'none'; form-action 'none'$/
    .test(policy), policy);
  const liveRegions = await page.$$eval('[aria-live], [role="status"], [role="alert"], [role="log"], output',
    (all) => all.map((e) => e.id));
  check('one live region, for status', liveRegions.join(' ') === 'message', liveRegions.join(' '));

  await choose([inputPath]);
  let rows = await rowTexts();
  check('shows the current folder and description',
    rows.length === 1 && rows[0].folder === 'oldfoldr' && rows[0].description === 'The old description',
    JSON.stringify(rows));

  // The accessibility tree after a choice: the control names the file, and
  // nothing says that none is chosen.
  tree = await page.accessibility.snapshot();
  const flat = [];
  const walk = (node) => {
    flat.push(node);
    (node.children ?? []).forEach(walk);
  };
  walk(tree);
  const chooser = flat.find((node) => node.role === 'button' && /^Choose files/.test(node.name));
  check('the file control\'s name carries the chosen file', chooser?.name === 'Choose files: all-bytes.var chosen',
    chooser?.name);
  const stale = flat.filter((node) => /No file chosen/.test(`${node.name} ${node.value ?? ''} ${node.description ?? ''}`));
  check('and nothing in the tree says no file is chosen', stale.length === 0, JSON.stringify(stale));
  check('the list of files is in the tree with its values',
    flat.some((node) => node.role === 'region' && node.name === 'Chosen files') &&
    flat.some((node) => node.role === 'button' && node.name === 'Remove all-bytes.var') &&
    flat.some((node) => node.name === 'oldfoldr'));

  // Nothing changes unless the visitor changes it: the fields start with the
  // file's values, where its bytes allow, and a download with no edit is the
  // file itself. Bytes that are not text are shown as escapes and kept.
  const untouched = [
    ['plain.var', 'oldfoldr', 'The old description', 'oldfoldr', 'The old description', ['oldfoldr', 'The old description']],
    ['zero-inside.var', 'AB\0CD', 'x\0y', 'AB\\0CD', 'x\\0y', ['', '']],
    ['not-text.var', 'F\xff\x01\\', 'caf\xc3\xa9 \xe9', 'F\\xFF\\x01\\\\', 'caf\u00e9 \\xE9', ['', '']],
    ['empty.var', '', '', 'empty', 'empty', ['', '']],
    ['invisible.var', '\xef\xbb\xbfBOM', 'zero\xe2\x80\x8bwidth', '\\xEF\\xBB\\xBFBOM', 'zero\\xE2\\x80\\x8Bwidth', ['', '']],
  ];
  for (const [name, folder, description, shownFolder, shownDescription, prefilled] of untouched) {
    const path = join(work, name);
    writeFileSync(path, variable(folder, description));
    for (const keep of [true, false]) {
      rmSync(downloads, { recursive: true, force: true });
      await choose([path]);
      await page.$eval('#keep-description', (e, k) => {
        if (e.checked !== k) e.click();
      }, keep);
      rows = await rowTexts();
      const fields = await fieldValues();
      await clickDownload();
      const got = await waitForDownload(name);
      check(`${name} (${keep ? 'kept' : 'unticked'}): shown ${JSON.stringify([shownFolder, shownDescription])}, `
        + `prefilled ${JSON.stringify(prefilled)}, downloaded as it was`,
      rows[0]?.folder === shownFolder && rows[0]?.description === shownDescription &&
        JSON.stringify(fields) === JSON.stringify(prefilled) && got !== null &&
        Buffer.compare(got, readFileSync(path)) === 0,
      `${JSON.stringify(rows)} ${JSON.stringify(fields)} ${got === null ? 'nothing downloaded' : got.length}`);
    }
  }
  await choose([inputPath]);

  async function fill(folder, description) {
    await page.$eval('#folder', (e, v) => { e.value = v; e.dispatchEvent(new Event('input')); }, folder);
    const keep = description === null;
    await page.$eval('#keep-description', (e, k) => {
      if (e.checked !== k) e.click();
    }, keep);
    if (!keep) {
      await page.$eval('#description', (e, v) => { e.value = v; e.dispatchEvent(new Event('input')); }, description);
    }
  }

  const cases = [
    ['GAMES', null],
    ['FOLDERNAME12', 'A new description'],
    ['', ''],
    ['數據Ünï', 'Ünïcödé ✓ description that runs past forty bytes'],
    ['12345678', 'x'.repeat(40)],
  ];
  for (const [folder, description] of cases) {
    rmSync(downloads, { recursive: true, force: true });
    await fill(folder, description);
    await page.click('#download');
    const got = await waitForDownload('all-bytes.var');
    const want = expected(folder, description);
    check(`download equals the command line for ${JSON.stringify([folder, description])}`,
      got !== null && Buffer.compare(got, want) === 0, got === null ? 'nothing downloaded' : `${got.length} bytes`);
  }

  // A field cleared to nothing says so before the download.
  await fill('', '');
  let warnings = await page.$$eval('#folder-warning, #description-warning', (all) =>
    all.map((e) => (e.hidden ? '' : e.textContent)));
  check('a field cleared to nothing warns that it will be emptied', warnings.every((w) => /will be emptied/.test(w)),
    JSON.stringify(warnings));
  const said = await messageText();
  check('an edit clears the last download\'s message', said === '', said);

  // The keyboard alone reaches every control, in order.
  await page.focus('#folder');
  const order = [];
  for (let i = 0; i < 3; i += 1) {
    await page.keyboard.press('Tab');
    order.push(await page.evaluate(() => document.activeElement.id));
  }
  check('Tab moves through the controls', order.join(' ') === 'keep-description description download', order.join(' '));

  await fill('abcdefgé', null);
  let count = await page.$eval('#folder-count', (e) => e.textContent);
  let warning = await page.$eval('#folder-warning', (e) => (e.hidden ? '' : e.textContent));
  check('counts bytes, not characters', count === '9 of 8 bytes', count);
  check('warns of a character cut part way', /part way/.test(warning), warning);
  const note = await page.$eval('#encoding-note', (e) => !e.hidden);
  check('notes that non-ASCII text is written as UTF-8', note);
  await fill('abcdefghi', null);
  warning = await page.$eval('#folder-warning', (e) => (e.hidden ? '' : e.textContent));
  check('warns of a plain cut without "part way"', warning !== '' && !/part way/.test(warning), warning);
  await fill('GAMES', null);
  count = await page.$eval('#folder-count', (e) => e.textContent);
  warning = await page.$eval('#folder-warning', (e) => (e.hidden ? '' : e.textContent));
  check('no warning within the width', count === '5 of 8 bytes' && warning === '', `${count} ${warning}`);
  await fill('GAMES', 'é'.repeat(21));
  warning = await page.$eval('#description-warning', (e) => (e.hidden ? '' : e.textContent));
  check('the description is counted against 40', /40 bytes/.test(warning), warning);
  await page.$eval('#keep-description', (e) => e.click());
  const keptShows = await page.$$eval('#description-count, #description-warning',
    (all) => all.filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.id));
  check('while the description is kept, its count and warning are gone', keptShows.length === 0, keptShows.join(' '));

  // At 320 px nothing is wider than the page, and no word is broken.
  await page.setViewport({ width: 320, height: 900 });
  const narrow = await page.evaluate(() => {
    const wide = document.documentElement.scrollWidth - window.innerWidth;
    const broken = [];
    for (const element of document.querySelectorAll('.lead, .privacy, .note, #files .name, #files dd, #file-help')) {
      const text = element.firstChild;
      if (!text || text.nodeType !== Node.TEXT_NODE) continue;
      for (const match of text.textContent.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(text, match.index);
        range.setEnd(text, match.index + match[0].length);
        if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) broken.push(match[0]);
      }
    }
    return { wide, broken };
  });
  check('at 320 px: no sideways scrolling and no word broken', narrow.wide <= 0 && narrow.broken.length === 0,
    JSON.stringify(narrow));
  await page.setViewport({ width: 360, height: 900 });

  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  const dark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check('follows a dark colour scheme', dark !== 'rgb(251, 251, 248)', dark);
  await page.screenshot({ path: join(outDir, 'web-page-dark.png'), fullPage: true });

  // Borders of controls meet 3:1 against what is behind them, in both
  // schemes; in forced colours, every button keeps an outline.
  for (const scheme of ['light', 'dark']) {
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    const pairs = await page.$$eval('#folder, #drop, #files li', (all) => all.map((e) => {
      const back = (node) => {
        for (let n = node; n; n = n.parentElement) {
          const colour = getComputedStyle(n).backgroundColor;
          if (colour !== 'rgba(0, 0, 0, 0)') return colour;
        }
        return 'rgb(255, 255, 255)';
      };
      return [e.id || e.className, getComputedStyle(e).borderTopColor, back(e), back(e.parentElement)];
    }));
    const weak = pairs.filter(([, line, inside, outside]) => Math.min(contrast(line, inside), contrast(line, outside)) < 3);
    check(`control borders meet 3:1 in the ${scheme} scheme`, pairs.length >= 3 && weak.length === 0,
      JSON.stringify(weak));
  }
  await session.send('Emulation.setEmulatedMedia', { features: [{ name: 'forced-colors', value: 'active' }] });
  const outlines = await page.$$eval('button, .button, input[type="text"]', (all) =>
    all.filter((e) => getComputedStyle(e).display !== 'none').map((e) => {
      const style = getComputedStyle(e);
      return [e.id || e.className, style.borderTopStyle, parseFloat(style.borderTopWidth), style.borderTopColor];
    }));
  const forced = await page.evaluate(() => matchMedia('(forced-colors: active)').matches);
  const bare = outlines.filter(([, style, width, colour]) => style === 'none' || width < 1 || colour === 'rgba(0, 0, 0, 0)');
  check('in forced colours every button and field keeps its outline', forced && outlines.length >= 5 &&
    bare.length === 0, JSON.stringify(bare));
  await session.send('Emulation.setEmulatedMedia', { features: [] });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

  // A good file, then a short one: nothing of the good one stays on screen.
  rmSync(downloads, { recursive: true, force: true });
  await choose([inputPath]);
  await choose([shortPath]);
  rows = await rowTexts();
  check('after a good file and a short one, no current values show',
    rows.length === 1 && rows[0].folder === null && (await fieldValues()).join('') === '', JSON.stringify(rows));
  check('the short file is named as the chosen one',
    (await page.$eval('#chosen-name', (e) => e.textContent)) === 'short.var');
  check('and its row carries the tool\'s message', rows[0].error === 'Error: Input file is too short to be a variable file.',
    rows[0].error);
  await page.click('#download');
  const message = await messageText();
  check('a short input shows the error', message === 'Error: Input file is too short to be a variable file.', message);
  check('a short input downloads nothing', (await waitForDownload('short.var', 1500)) === null);

  // An error is in view and has the focus, on a phone's screen too.
  await page.setViewport({ width: 390, height: 664 });
  const inView = [
    ['after choosing a short file', async () => choose([shortPath])],
    ['after Download with nothing chosen', async () => {
      await page.reload({ waitUntil: 'load' });
      await page.waitForSelector('body[data-ready="true"]');
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await page.click('#download');
    }],
  ];
  for (const [when, act] of inView) {
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await act();
    const seen = await page.$eval('#message', (e) => {
      const box = e.getBoundingClientRect();
      return { text: e.textContent, focused: document.activeElement === e, top: box.top, bottom: box.bottom,
        height: window.innerHeight };
    });
    check(`at 390×664, ${when}, the error is in view and focused`, seen.text.startsWith('Error') && seen.focused &&
      seen.top > -1 && seen.bottom < seen.height + 1, JSON.stringify(seen));
  }
  await page.setViewport({ width: 360, height: 900 });

  // The same file chosen again after it changed on disk is read afresh.
  const changingPath = join(work, 'changing.var');
  writeFileSync(changingPath, Buffer.concat([header, tail]));
  await choose([changingPath]);
  const changed = Buffer.concat([header.subarray(0, 10), Buffer.from('NEWFOLDR'), header.subarray(18), tail, tail]);
  writeFileSync(changingPath, changed);
  await choose([changingPath]);
  check('a file chosen again after it changed is read afresh', (await rowTexts())[0]?.folder === 'NEWFOLDR');
  await fill('GAMES', null);
  await page.click('#download');
  const afresh = await waitForDownload('changing.var');
  check('and its download is the changed file rewritten',
    afresh !== null && Buffer.compare(afresh, expected('GAMES', null, changingPath)) === 0);

  // A file that changed after it was chosen says so, asks for it again and
  // downloads nothing.
  rmSync(downloads, { recursive: true, force: true });
  writeFileSync(changingPath, Buffer.concat([header, tail]));
  await choose([changingPath]);
  writeFileSync(changingPath, Buffer.concat([header, tail, tail]));
  utimesSync(changingPath, new Date(), new Date(Date.now() + 10000));
  await clickDownload();
  const stalePrompt = await messageText();
  check('a file changed since it was chosen asks to be chosen again', /changed since it was chosen.*Choose it again/
    .test(stalePrompt), stalePrompt);
  check('and downloads nothing', (await waitForDownload('changing.var', 1500)) === null);

  // A file that cannot be read any more: a clear message, no file chosen,
  // and no download of an earlier one.
  rmSync(downloads, { recursive: true, force: true });
  const goingPath = join(work, 'going.var');
  writeFileSync(goingPath, Buffer.concat([header, tail]));
  await choose([goingPath]);
  unlinkSync(goingPath);
  await page.click('#download');
  await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('Error'));
  const gone = await messageText();
  check('a file that cannot be read shows the read error', gone === 'Error: Could not read the input file.', gone);
  check('and clears the chosen file', (await page.$eval('#chosen-name', (e) => e.textContent)) === 'No file chosen' &&
    (await page.$eval('#chosen', (e) => e.hidden)));
  check('and downloads nothing', (await waitForDownload('going.var', 1500)) === null &&
    !existsSync(join(downloads, 'all-bytes.var')));

  // A drop anywhere on the page is a choice, of every file it holds.
  const drops = [
    ['on the box', '#drop', ['dropped.var']],
    ['beside the box', 'h1', ['dropped.var']],
    ['of two files', 'body', ['first.var', 'second.var']],
  ];
  for (const [what, target, names] of drops) {
    await drop(names.map((name) => [name, Buffer.concat([header, tail])]), target);
    const shown = (await rowTexts()).map((row) => `${row.name}:${row.folder}`).join(' ');
    check(`a drop ${what} lists its files`, shown === names.map((name) => `${name}:oldfoldr`).join(' '), shown);
  }
  const empty = await page.evaluate(() => {
    const event = new DragEvent('drop', { dataTransfer: new DataTransfer(), bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    return event.defaultPrevented;
  });
  await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('Error'));
  check('a drop with no file says so and keeps the files chosen before', empty &&
    (await rowTexts()).length === 2, await messageText());

  // Several files, one too short: the short one is marked and left out, the
  // others go into one zip, each entry as the command line writes it, at
  // the file's own time; the same files give the same zip, in any order.
  const many = join(work, 'many');
  mkdirSync(many);
  const members = [
    ['games.var', variable('oldfoldr', 'Games'), new Date(2021, 4, 6, 7, 8, 10)],
    ['notes ü.var', variable('school', 'Notes', Buffer.alloc(3000, 7)), new Date(2024, 11, 31, 23, 59, 58)],
    ['short.var', header.subarray(0, 57), new Date(2022, 0, 1)],
    ['zz-old.var', variable('old', '', Buffer.alloc(0)), new Date(1975, 0, 1)],
  ];
  for (const [name, bytes, time] of members) {
    writeFileSync(join(many, name), bytes);
    utimesSync(join(many, name), time, time);
  }
  const paths = members.map(([name]) => join(many, name));
  const zips = [];
  for (const order of [paths, [...paths].reverse()]) {
    rmSync(downloads, { recursive: true, force: true });
    await choose(order);
    await fill('PROGS', 'Rewritten in a zip');
    await clickDownload();
    zips.push(await waitForDownload('variables.zip'));
  }
  rows = await rowTexts();
  check('several files: each listed, the short one marked with the tool\'s message',
    rows.map((row) => `${row.name}:${row.error ?? row.folder}`).join(' | ') === 'games.var:oldfoldr | notes ü.var:school'
      + ' | short.var:Error: Input file is too short to be a variable file. | zz-old.var:old', JSON.stringify(rows));
  const zipPath = join(work, 'variables.zip');
  if (zips[0] !== null) writeFileSync(zipPath, zips[0]);
  const read = zips[0] === null ? { error: 'nothing downloaded' } : pythonZip(zipPath);
  check('the zip passes unzip -t', zips[0] !== null && unzipTest(zipPath) === '');
  check('Python\'s zipfile reads it and finds no bad entry', !read.error && read.bad === null, read.error);
  const want = members.filter(([name]) => name !== 'short.var');
  const entries = read.entries ?? [];
  check('it holds the good files by their names, the short one left out',
    entries.map((e) => e.name).join(' | ') === want.map(([name]) => name).join(' | '),
    entries.map((e) => e.name).join(' | '));
  for (const [name, , time] of want) {
    const entry = entries.find((e) => e.name === name);
    const cli = expected('PROGS', 'Rewritten in a zip', join(many, name));
    const earliest = new Date(1980, 0, 1).getTime();
    check(`${name} in the zip equals the command line's output, at the file's time`, entry !== undefined &&
      Buffer.compare(entry.data, cli) === 0 &&
      JSON.stringify(entry.time) === JSON.stringify(dosTime(Math.max(time.getTime(), earliest))),
    entry && JSON.stringify(entry.time));
  }
  check('the same files chosen in another order make the same zip, bit for bit',
    zips[1] !== null && zips[0] !== null && Buffer.compare(zips[0], zips[1]) === 0);

  // A file that changed or went after it was chosen is marked on its row at
  // the download and left out of the zip; the others go ahead.
  const lost = [
    ['went', (path) => unlinkSync(path), 'Error: Could not read the input file.'],
    ['changed', (path) => {
      writeFileSync(path, variable('oldfoldr', 'Games', Buffer.alloc(700)));
      utimesSync(path, new Date(), new Date(Date.now() + 10000));
    }, 'Error: This file has changed since it was chosen. Choose it again.'],
  ];
  for (const [how, spoil, reason] of lost) {
    const spoilt = join(many, `spoilt-${how}.var`);
    writeFileSync(spoilt, variable('oldfoldr', 'Games'));
    rmSync(downloads, { recursive: true, force: true });
    await choose([paths[0], spoilt, paths[1]]);
    spoil(spoilt);
    await fill('PROGS', null);
    await clickDownload();
    const got = await waitForDownloadPath('variables.zip');
    const names = got === null ? [] : pythonZip(got).entries.map((e) => e.name);
    const marked = (await rowTexts()).find((row) => row.name === `spoilt-${how}.var`)?.error;
    check(`a file that ${how} after it was chosen is marked and left out of the zip`,
      marked === reason && names.join(' | ') === 'games.var | notes ü.var', `${marked}; ${names.join(' | ')}`);
    rmSync(spoilt, { force: true });
  }

  // Two files of one name: the second is marked, not silently dropped.
  await drop([['twin.var', Buffer.concat([header, tail])], ['twin.var', Buffer.concat([header, tail])]], 'body');
  const twins = (await rowTexts()).map((row) => row.error ?? 'ok').join(' | ');
  check('of two files with one name, the second is marked', /^ok \| Left out: another chosen file has the same name/
    .test(twins), twins);

  // Files chosen by keyboard alone: Enter on the button opens the picker,
  // which takes several files.
  await page.focus('#choose');
  const beforeKeys = await page.$eval('body', (b) => Number(b.dataset.read ?? 0));
  const [picker] = await Promise.all([page.waitForFileChooser({ timeout: 5000 }), page.keyboard.press('Enter')]);
  const multiple = picker.isMultiple();
  await picker.accept(paths.slice(0, 2));
  await page.waitForFunction((n) => Number(document.body.dataset.read ?? 0) > n, {}, beforeKeys);
  const keyed = (await rowTexts()).map((row) => row.name).join(' | ');
  check('files are chosen by keyboard alone, several at once', multiple && keyed === 'games.var | notes ü.var', keyed);

  // A folder chosen whole: its files, named by their paths inside it.
  const beforeFolder = await page.$eval('body', (b) => Number(b.dataset.read ?? 0));
  await (await page.$('#directory')).uploadFile(many);
  const folderRead = await page.waitForFunction((n) => Number(document.body.dataset.read ?? 0) > n, { timeout: 10000 },
    beforeFolder).then(() => true, () => false);
  const folderRows = folderRead ? (await rowTexts()).map((row) => row.name).join(' | ') : 'nothing read';
  check('a folder chosen whole lists its files by their paths', folderRows ===
    'many/games.var | many/notes ü.var | many/short.var | many/zz-old.var', folderRows);
  await choose(paths);

  // The list by keyboard alone: Tab reaches each row's Remove, Enter removes
  // it, and the focus moves to the next row's.
  await page.focus('#download');
  await page.keyboard.press('Tab');
  const first = await page.evaluate(() => document.activeElement.getAttribute('aria-label'));
  await page.keyboard.press('Enter');
  const after = await page.evaluate(() => document.activeElement.getAttribute('aria-label'));
  rows = await rowTexts();
  check('the list works by keyboard: Tab to Remove, Enter, the focus on the next row',
    first === 'Remove games.var' && after === 'Remove notes ü.var' && rows.length === 3 &&
    rows[0].name === 'notes ü.var', `${first} → ${after}, ${rows.length} rows`);

  // Past 4 GiB a zip is refused with a clear message, before anything is read.
  rmSync(downloads, { recursive: true, force: true });
  const hugePaths = ['huge-1.var', 'huge-2.var'].map((name) => join(work, name));
  for (const path of hugePaths) {
    writeFileSync(path, header);
    truncateSync(path, 2 ** 31 + 58);
  }
  await choose(hugePaths);
  await clickDownload();
  const refused = await messageText();
  check('a zip past 4 GiB is refused with a clear message', /^Error: .*4 GiB/.test(refused) &&
    (await waitForDownload('variables.zip', 1000)) === null, refused);
  hugePaths.forEach((path) => rmSync(path, { force: true }));

  // 500 files of 8 KiB: zipped and checked; how long it takes is a figure
  // to read, not a check, as the machine is shared.
  rmSync(downloads, { recursive: true, force: true });
  const bulk = join(work, 'bulk');
  mkdirSync(bulk);
  const bulkPaths = [];
  for (let i = 0; i < 500; i += 1) {
    const path = join(bulk, `v${String(i).padStart(3, '0')}.var`);
    writeFileSync(path, variable('oldfoldr', `File ${i}`, Buffer.alloc(8192 - 58, i % 256)));
    bulkPaths.push(path);
  }
  await choose(bulkPaths);
  await fill('BULK', null);
  const zipStart = Date.now();
  await page.click('#download');
  await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('Handed'),
    { timeout: 60000, polling: 10 }).catch(() => {});
  const zipMade = Date.now() - zipStart;
  const bulkZip = await waitForDownloadPath('variables.zip', 60000);
  const zipTook = Date.now() - zipStart;
  const bulkRead = bulkZip === null ? { entries: [] } : pythonZip(bulkZip);
  const bulkSample = expected('BULK', null, bulkPaths[123]);
  check('500 files of 8 KiB make one good zip', bulkZip !== null && unzipTest(bulkZip) === '' && bulkRead.bad === null &&
    bulkRead.entries.length === 500 && Buffer.compare(bulkRead.entries[123].data, bulkSample) === 0);
  console.log(`benchmark: 500 files of 8 KiB: zip made in ${zipMade} ms, on disk in ${zipTook} ms after Download`);
  rmSync(bulk, { recursive: true, force: true });

  await page.setViewport({ width: 360, height: 900 });
  await choose(paths);
  await fill('GAMES', 'Renamed in the browser');
  await page.evaluate(() => document.activeElement.blur());
  await page.screenshot({ path: join(outDir, 'web-page.png'), fullPage: true });

  // A large file is downloaded at once and exactly, with the tab's memory
  // flat: only its header passes through the page.
  rmSync(downloads, { recursive: true, force: true });
  const largePath = join(work, 'large.var');
  const largeSize = 1024 * 1024 * 1024 + 4099;
  writeFileSync(largePath, header);
  truncateSync(largePath, largeSize);
  const headerOnlyPath = join(work, 'header-only.var');
  writeFileSync(headerOnlyPath, header);
  await choose([largePath]);
  await fill('BIG', 'Past a gigabyte');
  const started = Date.now();
  await page.click('#download');
  const largeDownload = await waitForDownloadPath('large.var', 120000);
  const took = Date.now() - started;
  const heap = (await page.metrics()).JSHeapUsedSize;
  const largeHead = largeDownload === null ? Buffer.alloc(0) : Buffer.alloc(58);
  if (largeDownload !== null) {
    const fd = openSync(largeDownload, 'r');
    readSync(fd, largeHead, 0, 58, 0);
    closeSync(fd);
  }
  check(`a 1 GiB file downloads exactly (${took} ms)`, largeDownload !== null &&
    statSync(largeDownload).size === largeSize &&
    Buffer.compare(largeHead, expected('BIG', 'Past a gigabyte', headerOnlyPath)) === 0 &&
    zerosFrom(largeDownload, 58));
  check(`the tab's memory stays flat (${Math.round(heap / 1048576)} MiB of script heap)`, heap < 64 * 1048576);
  const sizeText = await messageText();
  check('sizes are grouped in thousands', /1,073,745,923 bytes/.test(sizeText), sizeText);
  check('the message says the browser may save under another name', /may number the name/.test(sizeText), sizeText);
  rmSync(downloads, { recursive: true, force: true });
  rmSync(largePath, { force: true });

  const foreign = requests.filter((url) => !url.startsWith(`${origin}/`) && !url.startsWith('blob:') && !url.startsWith('data:'));
  check('no request leaves 127.0.0.1', foreign.length === 0, foreign.join(' '));
  check('no script error, console error or failed request', errors.length === 0, errors.join(' | '));

  const weight = gzipSync(readFileSync(join(site, 'zarvik.html')), { level: 9 }).length;
  check(`the page weighs ${weight} bytes gzipped, under 100 KB`, weight < 100 * 1024);
  check('the site is the one self-contained file',
    readdirSync(site).sort().join(' ') === 'index.html zarvik.html' &&
    Buffer.compare(readFileSync(join(site, 'index.html')), readFileSync(join(site, 'zarvik.html'))) === 0);

  // Where the browser has no WebAssembly, or runs no script, the page says
  // plainly that it cannot work here, and shows no form that does nothing.
  const without = [
    ['WebAssembly', (p) => p.evaluateOnNewDocument(() => { delete globalThis.WebAssembly; })],
    ['JavaScript', (p) => p.setJavaScriptEnabled(false)],
  ];
  for (const [what, take] of without) {
    const bare = await browser.newPage();
    await take(bare);
    await bare.goto(`${origin}/`, { waitUntil: 'load' });
    await new Promise((resolve) => setTimeout(resolve, 300));
    const seen = await bare.evaluate(() => ({
      says: [...document.querySelectorAll('.unsupported')].filter((e) => e.getClientRects().length > 0)
        .map((e) => e.textContent.replace(/\s+/g, ' ')).join(' '),
      form: getComputedStyle(document.getElementById('form')).display,
    }));
    check(`without ${what}, the page says it cannot work in this browser`,
      seen.says.includes('cannot work in this browser') && seen.says.includes(what) && seen.form === 'none',
      JSON.stringify(seen));
    await bare.close();
  }

  // Opened from disk, as a user who saved the file would open it.
  const local = await browser.newPage();
  const localErrors = errors.length;
  watch(local);
  const localSession = await local.createCDPSession();
  await localSession.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await local.goto(pathToFileURL(join(site, 'zarvik.html')).href, { waitUntil: 'load' });
  const ready = await local.waitForSelector('body[data-ready="true"]', { timeout: 10000 }).then(() => true, () => false);
  check('the page works opened from disk', ready);
  if (ready) {
    await choose([inputPath], local);
    await local.$eval('#folder', (e) => { e.value = 'LOCAL'; e.dispatchEvent(new Event('input')); });
    await local.click('#download');
    const fromDisk = await waitForDownload('all-bytes.var');
    check('and its download equals the command line', fromDisk !== null &&
      Buffer.compare(fromDisk, expected('LOCAL', null)) === 0);
    rmSync(downloads, { recursive: true, force: true });
    await choose(paths.slice(0, 2), local);
    await local.$eval('#folder', (e) => { e.value = 'LOCAL'; e.dispatchEvent(new Event('input')); });
    await local.click('#download');
    const zipFromDisk = await waitForDownloadPath('variables.zip');
    const fromDiskRead = zipFromDisk === null ? { entries: [] } : pythonZip(zipFromDisk);
    check('and so does each entry of its zip', fromDiskRead.entries.length === 2 && fromDiskRead.entries.every((e, i) =>
      Buffer.compare(e.data, expected('LOCAL', null, paths[i])) === 0));
  }
  check('no script error, console error or failed request opened from disk', errors.length === localErrors,
    errors.slice(localErrors).join(' | '));
} finally {
  await browser.close();
  server.close();
  rmSync(work, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
