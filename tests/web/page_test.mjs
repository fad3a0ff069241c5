// Drives the built page in the system's headless Chromium and compares what
// it downloads with what the command-line tool writes for the same texts.
//
//   node page_test.mjs SITE_DIR ZARVIK_EXE OUT_DIR
//
// The browser is the one named by ZARVIK_CHROMIUM, or `chromium` on PATH;
// nothing is downloaded, and every request must stay on 127.0.0.1.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, readdirSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, delimiter } from 'node:path';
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

function expected(folder, description) {
  const out = join(work, 'expected.var');
  rmSync(out, { force: true });
  const args = [inputPath, out, folder];
  if (description !== null) args.push(description);
  const run = spawnSync(zarvik, args);
  if (run.status !== 0) throw new Error(`zarvik exited ${run.status}: ${run.stdout}`);
  return readFileSync(out);
}

async function waitForDownload(name, timeout = 10000) {
  const path = join(downloads, name);
  const start = Date.now();
  while (Date.now() - start < timeout) {
    if (existsSync(path) && !readdirSync(downloads).some((f) => f.endsWith('.crdownload'))) return readFileSync(path);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return null;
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
  page.on('pageerror', (error) => errors.push(String(error)));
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

  rmSync(downloads, { recursive: true, force: true });
  await (await page.$('#file')).uploadFile(shortPath);
  await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('Error'));
  await page.click('#download');
  const message = await page.$eval('#message', (e) => e.textContent);
  check('a short input shows the error', message === 'Error: Input file is too short to be a variable file.', message);
  check('a short input downloads nothing', (await waitForDownload('short.var', 1500)) === null);

  const foreign = requests.filter((url) => !url.startsWith(`${origin}/`) && !url.startsWith('blob:') && !url.startsWith('data:'));
  check('no request leaves 127.0.0.1', foreign.length === 0, foreign.join(' '));
  check('no script errors', errors.length === 0, errors.join(' | '));

  const weight = readdirSync(site).reduce((sum, file) => sum + gzipSync(readFileSync(join(site, file)), { level: 9 }).length, 0);
  check(`the page weighs ${weight} bytes gzipped, under 100 KB`, weight < 100 * 1024);
} finally {
  await browser.close();
  server.close();
  rmSync(work, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
