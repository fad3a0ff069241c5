// Drives the built page in the system's headless Chromium and compares what
// it downloads with what the command-line tool writes for the same texts.
//
//   node page_test.mjs SITE_DIR ZARVIK_EXE OUT_DIR
//
// The browser is the one named by ZARVIK_CHROMIUM, or `chromium` on PATH;
// nothing is downloaded, and every request must stay on 127.0.0.1.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, readdirSync, rmSync, statSync, openSync, readSync,
         closeSync, truncateSync, unlinkSync } from 'node:fs';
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
  const panelBefore = await page.$eval('#current', (e) => getComputedStyle(e).display);
  const tree = JSON.stringify(await page.accessibility.snapshot());
  check('no panel of current values before a file is chosen', panelBefore === 'none' && !/Current folder/.test(tree),
    panelBefore);
  const icon = await page.$eval('link[rel="icon"]', (e) => e.href);
  check('the icon is the page\'s own, inlined', icon.startsWith('data:image/x-icon;base64,'));

  await (await page.$('#file')).uploadFile(inputPath);
  await page.waitForSelector('#current:not([hidden])');
  const current = await page.$$eval('#current-folder, #current-description', (all) => all.map((e) => e.textContent));
  check('shows the current folder and description', current[0] === 'oldfoldr' && current[1] === 'The old description',
    JSON.stringify(current));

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

  await fill('GAMES', 'Renamed in the browser');
  await page.screenshot({ path: join(outDir, 'web-page.png'), fullPage: true });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  const dark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check('follows a dark colour scheme', dark !== 'rgb(251, 251, 248)', dark);
  await page.screenshot({ path: join(outDir, 'web-page-dark.png'), fullPage: true });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

  // A good file, then a short one: nothing of the good one stays on screen.
  rmSync(downloads, { recursive: true, force: true });
  await (await page.$('#file')).uploadFile(inputPath);
  await page.waitForSelector('#current:not([hidden])');
  await (await page.$('#file')).uploadFile(shortPath);
  await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('Error'));
  const panelAfterShort = await page.$eval('#current', (e) => getComputedStyle(e).display);
  check('after a good file and a short one, no panel shows', panelAfterShort === 'none', panelAfterShort);
  check('the short file is named as the chosen one',
    (await page.$eval('#chosen-name', (e) => e.textContent)) === 'short.var');
  await page.click('#download');
  const message = await page.$eval('#message', (e) => e.textContent);
  check('a short input shows the error', message === 'Error: Input file is too short to be a variable file.', message);
  check('a short input downloads nothing', (await waitForDownload('short.var', 1500)) === null);

  // The same file chosen again after it changed on disk is read afresh.
  const changingPath = join(work, 'changing.var');
  writeFileSync(changingPath, Buffer.concat([header, tail]));
  await (await page.$('#file')).uploadFile(changingPath);
  await page.waitForFunction(() => document.getElementById('current-folder').textContent === 'oldfoldr');
  const changed = Buffer.concat([header.subarray(0, 10), Buffer.from('NEWFOLDR'), header.subarray(18), tail, tail]);
  writeFileSync(changingPath, changed);
  await (await page.$('#file')).uploadFile(changingPath);
  const reread = await page.waitForFunction(
    () => document.getElementById('current-folder').textContent === 'NEWFOLDR', { timeout: 5000 }).then(() => true,
    () => false);
  check('a file chosen again after it changed is read afresh', reread);
  await fill('GAMES', null);
  await page.click('#download');
  const afresh = await waitForDownload('changing.var');
  check('and its download is the changed file rewritten',
    afresh !== null && Buffer.compare(afresh, expected('GAMES', null, changingPath)) === 0);

  // A file that cannot be read any more: a clear message, no file chosen,
  // and no download of an earlier one.
  rmSync(downloads, { recursive: true, force: true });
  const goingPath = join(work, 'going.var');
  writeFileSync(goingPath, Buffer.concat([header, tail]));
  await (await page.$('#file')).uploadFile(goingPath);
  await page.waitForSelector('#current:not([hidden])');
  unlinkSync(goingPath);
  await page.click('#download');
  await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('Error'));
  const gone = await page.$eval('#message', (e) => e.textContent);
  check('a file that cannot be read shows the read error', gone === 'Error: Could not read the input file.', gone);
  check('and clears the chosen file', (await page.$eval('#chosen-name', (e) => e.textContent)) === 'No file chosen' &&
    (await page.$eval('#current', (e) => e.hidden)));
  check('and downloads nothing', (await waitForDownload('going.var', 1500)) === null &&
    !existsSync(join(downloads, 'all-bytes.var')));

  // A dropped file is the chosen file.
  await page.evaluate((bytes) => {
    const dropped = new DataTransfer();
    dropped.items.add(new File([new Uint8Array(bytes)], 'dropped.var'));
    document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dropped, bubbles: true }));
  }, [...Buffer.concat([header, tail])]);
  await page.waitForSelector('#current:not([hidden])');
  check('a dropped file is shown as the chosen file',
    (await page.$eval('#chosen-name', (e) => e.textContent)) === 'dropped.var');

  // A large file is downloaded at once and exactly, with the tab's memory
  // flat: only its header passes through the page.
  rmSync(downloads, { recursive: true, force: true });
  const largePath = join(work, 'large.var');
  const largeSize = 1024 * 1024 * 1024 + 4099;
  writeFileSync(largePath, header);
  truncateSync(largePath, largeSize);
  const headerOnlyPath = join(work, 'header-only.var');
  writeFileSync(headerOnlyPath, header);
  await (await page.$('#file')).uploadFile(largePath);
  await page.waitForSelector('#current:not([hidden])');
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
    await (await local.$('#file')).uploadFile(inputPath);
    await local.waitForSelector('#current:not([hidden])');
    await local.$eval('#folder', (e) => { e.value = 'LOCAL'; e.dispatchEvent(new Event('input')); });
    await local.click('#download');
    const fromDisk = await waitForDownload('all-bytes.var');
    check('and its download equals the command line', fromDisk !== null &&
      Buffer.compare(fromDisk, expected('LOCAL', null)) === 0);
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
