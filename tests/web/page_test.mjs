// Drives the built page in the system's headless Chromium or Firefox and
// compares what it downloads, a file or each entry of a zip, with what the
// command-line tool writes for the same texts. The zips are also unpacked by
// `unzip`, `bsdtar` and Python's zipfile, which must agree on every name,
// byte and permission.
//
//   node page_test.mjs SITE_DIR ZARVIK_EXE OUT_DIR [chromium|firefox]
//
// The browser is the one named by ZARVIK_CHROMIUM or ZARVIK_FIREFOX, or the
// one on PATH; Firefox is driven over WebDriver BiDi. Nothing is downloaded,
// and every request must stay on 127.0.0.1. Each download is awaited by the
// browser's own events for it, never by a pause.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, readdirSync, rmSync, statSync, openSync, readSync,
         closeSync, truncateSync, unlinkSync, utimesSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, delimiter } from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';

const [site, zarvik, outDir, which = 'chromium'] = process.argv.slice(2);
if (!site || !zarvik || !outDir || !['chromium', 'firefox'].includes(which)) {
  console.error('usage: node page_test.mjs SITE_DIR ZARVIK_EXE OUT_DIR [chromium|firefox]');
  process.exit(2);
}
const firefox = which === 'firefox';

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

function findBrowser() {
  const [variable, names, hint] = firefox ? ['ZARVIK_FIREFOX', ['firefox-esr', 'firefox'], 'firefox-esr']
    : ['ZARVIK_CHROMIUM', ['chromium', 'chromium-browser'], 'chromium'];
  if (process.env[variable]) return process.env[variable];
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of names) {
      const candidate = join(dir, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  throw new Error(`no ${hint} on PATH: apt-get install ${hint}, or set ${variable}`);
}

// The site as a static host serves it; under /hosted/ as a host that sends
// a policy of its own, which no inline script passes, and under /strict/ as
// one whose policy passes no inline style either.
const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.mjs': 'text/javascript',
                '.wasm': 'application/wasm', '.png': 'image/png' };
function serve() {
  const server = createServer((request, response) => {
    let path = new URL(request.url, 'http://127.0.0.1').pathname;
    const headers = {};
    const hosts = { '/hosted/': "script-src 'self'", '/strict/': "default-src 'none'" };
    for (const [prefix, policy] of Object.entries(hosts)) {
      if (path.startsWith(prefix)) {
        path = path.slice(prefix.length - 1);
        headers['content-security-policy'] = policy;
      }
    }
    const file = join(site, path === '/' ? 'index.html' : path.slice(1));
    if (!file.startsWith(site) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { ...headers, 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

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

// Every download the browser begins, in order, each with a promise of the
// file it ends in (null if it ended unfinished). A press that should
// download takes the next one and checks its name; one that should not
// finds none begun, and any begun later would be taken, wrongly named or
// unasked for, by the next press or by the check at the end.
const begun = [];
let taken = 0;
let arrived = () => {};
function began(key, name) {
  const download = { key, name, over: false, at: Date.now() };
  download.file = new Promise((resolve) => { download.end = resolve; });
  begun.push(download);
  arrived();
}
function ended(key, path) {
  const download = begun.find((d) => d.key === key && !d.over);
  if (download) {
    download.over = true;
    download.end(path);
  }
}
const mismatches = [];

// The next download's file once the browser has finished it, or null when
// none begins within `timeout`, it ended unfinished or it was of another name.
async function waitForDownloadPath(name, timeout = 60000) {
  const deadline = Date.now() + timeout;
  while (begun.length <= taken) {
    const left = deadline - Date.now();
    if (left <= 0) return null;
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, left);
      arrived = () => {
        clearTimeout(timer);
        resolve();
      };
    });
  }
  const download = begun[taken++];
  const path = await download.file;
  // Firefox names a download as it saves it, numbered where the folder
  // holds one of that name already.
  if (download.name.replace(firefox ? /\(\d+\)(?=\.[^.]*$|$)/ : /$^/, '') !== name) {
    mismatches.push(`${download.name} where ${name} was asked for`);
    return null;
  }
  return path;
}

async function waitForDownload(name, timeout) {
  const path = await waitForDownloadPath(name, timeout);
  return path === null ? null : readFileSync(path);
}

// Chromium drops a frame's download, unannounced, when ten have begun in the
// second before it. No visitor presses that fast; this test does, so a press
// of Download waits until the tenth download back is over a second old.
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function roomForDownload() {
  const tenthBack = begun[begun.length - 10];
  const wait = tenthBack === undefined ? 0 : tenthBack.at + 1050 - Date.now();
  if (wait > 0) await pause(wait);
}
async function pressDownload(p) {
  await roomForDownload();
  await p.click('#download');
}

// True when no download has begun beyond those taken: for a press that the
// page has already answered with a message.
const nothingDownloaded = () => begun.length === taken;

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
const browser = firefox
  // The downloads panel would take the focus from the page after each download.
  ? await puppeteer.launch({ browser: 'firefox', protocol: 'webDriverBiDi', executablePath: findBrowser(),
                             headless: true, userDataDir: join(work, 'profile'),
                             extraPrefsFirefox: { 'browser.download.alwaysOpenPanel': false } })
  : await puppeteer.launch({ executablePath: findBrowser(), headless: true, args, userDataDir: join(work, 'profile') });
console.log(`browser: ${await browser.version()}`);
let context;
if (firefox) {
  context = await browser.createBrowserContext({ downloadBehavior: { policy: 'allow', downloadPath: downloads } });
  browser.connection.on('browsingContext.downloadWillBegin', (e) => began(e.url, e.suggestedFilename));
  browser.connection.on('browsingContext.downloadEnd', (e) => ended(e.url, e.status === 'complete' ? e.filepath : null));
} else {
  // Each download saved under its own id, so that none is renamed for another.
  context = browser.defaultBrowserContext();
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: downloads,
    eventsEnabled: true });
  cdp.on('Browser.downloadWillBegin', (e) => began(e.guid, e.suggestedFilename));
  cdp.on('Browser.downloadProgress', (e) => {
    if (e.state !== 'inProgress') ended(e.guid, e.state === 'completed' ? join(downloads, e.guid) : null);
  });
}

// Where the browser offers a writable file, the page streams a zip to it.
// Its Save dialog cannot be answered headless, so the test stands in for
// it with a stream that downloads what was written once it is closed; an
// aborted one is counted and downloads nothing.
function standInForSaveDialog() {
  window.savePicks = 0;
  window.saveAborts = 0;
  window.showSaveFilePicker = async ({ suggestedName }) => {
    window.savePicks += 1;
    let parts = [];
    const writable = new WritableStream({
      write(chunk) {
        if (chunk?.type === 'truncate') parts = [];
        else parts.push(chunk.slice());
      },
      close() {
        const link = document.createElement('a');
        link.href = URL.createObjectURL(new Blob(parts));
        link.download = suggestedName;
        document.body.append(link);
        link.click();
        link.remove();
      },
      abort() {
        window.saveAborts += 1;
      },
    });
    return { name: suggestedName, createWritable: async () => writable };
  };
}
const withoutSaveDialog = () => { delete window.showSaveFilePicker; };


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

const grouped = (n) => new Intl.NumberFormat('en').format(n);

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
  const page = await context.newPage();
  // Chromium streams its zips to the stand-in; Firefox has no such file
  // and holds them in memory.
  if (!firefox) await page.evaluateOnNewDocument(standInForSaveDialog);
  // How many downloads the page has offered, for a failure to tell a
  // download the page never offered from one the browser never began.
  await page.evaluateOnNewDocument(() => {
    const real = HTMLAnchorElement.prototype.click;
    window.offered = [];
    HTMLAnchorElement.prototype.click = function click() {
      window.offered.push([this.download, navigator.userActivation?.isActive ?? null]);
      return real.call(this);
    };
  });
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
  // Bounds for a machine under load; every wait ends on an event well before.
  page.setDefaultTimeout(60000);
  const session = firefox ? null : await page.createCDPSession();
  const skip = (what) => console.log(`skip ${what}: not in ${which}`);

  // Chooses files through the file control, or drops them on `target`, and
  // waits until the page has read them all.
  async function choose(paths, p = page) {
    const before = await p.$eval('body', (b) => Number(b.dataset.read ?? 0));
    await (await p.$('#file')).uploadFile(...paths);
    await p.waitForFunction((n) => Number(document.body.dataset.read ?? 0) > n, {}, before);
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
    await pressDownload(page);
    await page.waitForFunction((b) => {
      const text = document.getElementById('message').textContent;
      return text !== b && !text.startsWith('Zipping');
    }, { timeout: 30000 }, before).catch(() => {});
  }

  await page.setViewport({ width: 360, height: 900 });
  await page.bringToFront();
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
  let tree = firefox ? '' : JSON.stringify(await page.accessibility.snapshot());
  check('no list of files before a file is chosen', panelBefore === 'none' && !/Chosen files/.test(tree), panelBefore);
  const icon = await page.$eval('link[rel="icon"]', (e) => e.href);
  check('the icon is the page\'s own, inlined', icon.startsWith('data:image/x-icon;base64,'));
  const policy = await page.$eval('meta[http-equiv="Content-Security-Policy"]', (e) => e.content);
  check('the policy allows only the page\'s own script and style', /^default-src 'none'; script-src 'sha256-[^']+' 'wasm-unsafe-eval'; style-src 'sha256-[^']+'; img-src data:; base-uri 'none'; form-action 'none'$/
    .test(policy), policy);
  const liveRegions = await page.$$eval('[aria-live], [role="status"], [role="alert"], [role="log"], output',
    (all) => all.map((e) => e.id));
  check('two live regions: the status, and what the fields say once the typing pauses',
    liveRegions.join(' ') === 'message field-status', liveRegions.join(' '));
  // axe-core's rules for WCAG 2.2 A and AA and its best practices, in a
  // state of the page.
  async function axeCheck(state) {
    await page.evaluate(axeSource);
    const found = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'],
      runOnly: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] })).violations
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
    check(`axe finds nothing ${state}`, found.length === 0, found.join('; '));
  }
  await axeCheck('before a choice');
  const formState = () => page.evaluate(() => Object.fromEntries(['folder', 'description', 'keep-description']
    .map((id) => document.getElementById(id)).map((e) => [e.id, `${e.type === 'checkbox' ? e.checked : JSON.stringify(e.value)}`
      + `${e.disabled ? ' disabled' : ''}`]).concat(['folder-count', 'description-count']
    .map((id) => [id, document.getElementById(id).textContent]))));
  const fresh = await formState();
  check('before a choice: no field to type in and nothing counted', JSON.stringify(fresh) === JSON.stringify({
    folder: '"" disabled', description: '"" disabled', 'keep-description': 'true disabled', 'folder-count': '',
    'description-count': '' }), JSON.stringify(fresh));

  await choose([inputPath]);
  let rows = await rowTexts();
  check('shows the current folder and description',
    rows.length === 1 && rows[0].folder === 'oldfoldr' && rows[0].description === 'The old description',
    JSON.stringify(rows));

  // The accessibility tree after a choice: the control names the file, and
  // nothing says that none is chosen.
  if (firefox) skip('the accessibility tree');
  else {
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
  // What the control's name says of the choice is said once: the words
  // shown beside it are the same, and are not read a second time.
  await choose([inputPath, shortPath]);
  const again = [];
  const gather = (node) => {
    if (node.role !== 'InlineTextBox' && /2 files chosen/.test(`${node.name ?? ''} ${node.description ?? ''}`)) {
      again.push(`${node.role} ${node.name}`);
    }
    (node.children ?? []).forEach(gather);
  };
  gather(await page.accessibility.snapshot({ interestingOnly: false }));
  check('a screen reader hears "Choose files: 2 files chosen" once', again.length === 1 &&
    again[0] === 'button Choose files: 2 files chosen', JSON.stringify(again));
  }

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
    await fill(folder, description);
    await pressDownload(page);
    const got = await waitForDownload('all-bytes.var');
    const want = expected(folder, description);
    check(`download equals the command line for ${JSON.stringify([folder, description])}`,
      got !== null && Buffer.compare(got, want) === 0, got === null ? `nothing downloaded ${mismatches.join('; ')} ${await messageText()}; ${begun.length} begun, offered ${await page.evaluate(() =>
        JSON.stringify(window.offered.slice(-3)))}`
        : `${got.length} bytes`);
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

  // The note on characters outside ASCII is for bytes that are written, not
  // for a character that the field's width cuts away.
  const notes = [
    ['abcdefgh\u00e9', null, false],
    ['abcdefg\u00e9', null, true],
    ['\u00fc', null, true],
    ['GAMES', `${'x'.repeat(40)}\u00e9`, false],
    ['GAMES', `${'x'.repeat(39)}\u00e9`, true],
  ];
  for (const [folder, description, shown] of notes) {
    await fill(folder, description);
    const noted = await page.$eval('#encoding-note', (e) => !e.hidden);
    check(`the note on characters outside ASCII is ${shown ? 'shown' : 'not shown'} for `
      + `${JSON.stringify([folder, description])}`, noted === shown);
  }
  await fill('GAMES', '\u00e9'.repeat(21));

  // The count and the warning reach a screen reader once the typing pauses:
  // a burst of keys is announced once, with the warning it ends in.
  await page.evaluate(() => {
    const region = document.getElementById('field-status');
    window.announcements = [];
    new MutationObserver(() => window.announcements.push(region.textContent))
      .observe(region, { childList: true, characterData: true, subtree: true });
    const folder = document.getElementById('folder');
    folder.value = '';
    for (const key of 'abcdefghi') {
      folder.value += key;
      folder.dispatchEvent(new Event('input'));
    }
  });
  await page.waitForFunction(() => window.announcements.length > 0);
  const announced = await page.evaluate(() => window.announcements);
  check('a burst of keys is announced once, politely, with its warning', announced.length === 1 &&
    announced[0] === 'Folder name: 9 of 8 bytes. The folder is cut to its first 8 bytes. Characters outside ASCII '
      + 'are written as their UTF-8 bytes, which the calculator may show otherwise.' &&
    (await page.$eval('#field-status', (e) => e.getAttribute('role'))) === 'status', JSON.stringify(announced));
  await page.$eval('#keep-description', (e) => e.click());
  const keptShows = await page.$$eval('#description-count, #description-warning',
    (all) => all.filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.id));
  const describedBy = () => page.$eval('#description', (e) => e.getAttribute('aria-describedby'));
  const keptDescribed = await describedBy();
  check('while the description is kept, its count and warning are gone, and describe nothing',
    keptShows.length === 0 && keptDescribed === null, `${keptShows.join(' ')} ${keptDescribed}`);
  await page.$eval('#keep-description', (e) => e.click());
  const typedDescribed = await describedBy();
  check('and once it is unticked, they describe the field again',
    typedDescribed === 'description-count description-warning', String(typedDescribed));
  await page.$eval('#keep-description', (e) => e.click());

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

  // The page in a dark colour scheme and in forced colours, as well as the
  // light one. Chromium emulates each on this page. Firefox's driver cannot:
  // WebDriver BiDi has no command for a colour scheme, and this release's
  // has none for forced colours; so there each is a browser of its own,
  // started with the preference a visitor would set, and given the file.
  async function inColours(mode, body) {
    if (!firefox) {
      if (mode === 'forced') {
        await session.send('Emulation.setEmulatedMedia', { features: [{ name: 'forced-colors', value: 'active' }] });
      } else {
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: mode }]);
      }
      try {
        return await body(page);
      } finally {
        await session.send('Emulation.setEmulatedMedia', { features: [] });
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
      }
    }
    if (mode === 'light') return body(page);
    const prefs = mode === 'dark' ? { 'layout.css.prefers-color-scheme.content-override': 0 }
      : { 'browser.display.document_color_use': 2 };
    const other = await puppeteer.launch({ browser: 'firefox', protocol: 'webDriverBiDi', executablePath: findBrowser(),
      headless: true, userDataDir: join(work, `profile-${mode}`), extraPrefsFirefox: prefs });
    try {
      const p = await other.newPage();
      watch(p);
      p.setDefaultTimeout(60000);
      await p.setViewport({ width: 360, height: 900 });
      await p.goto(`${origin}/`, { waitUntil: 'load' });
      await p.waitForSelector('body[data-ready="true"]');
      await choose([inputPath], p);
      return await body(p);
    } finally {
      await other.close();
    }
  }

  // How an element is painted: its text, fill and border colours as they
  // reach the screen, after the opacity of it and of what holds it, over
  // what is behind it; and the style of its border.
  const painted = (p, selector) => p.$$eval(selector, (all) => all.map((e) => {
    const rgba = (colour) => {
      const [r, g, b, a = 1] = colour.match(/[\d.]+/g).map(Number);
      return [r, g, b, a];
    };
    const over = (top, under) => top.slice(0, 3).map((c, i) => top[3] * c + (1 - top[3]) * under[i]).concat(1);
    const behind = (node) => {
      const layers = [];
      for (let n = node; n; n = n.parentElement) {
        const colour = rgba(getComputedStyle(n).backgroundColor);
        if (colour[3] > 0) layers.push(colour);
        if (colour[3] === 1) break;
      }
      return layers.reduceRight((under, top) => over(top, under), [255, 255, 255, 1]);
    };
    let opacity = 1;
    for (let n = e; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
    const style = getComputedStyle(e);
    const outside = behind(e.parentElement);
    const inside = over(rgba(style.backgroundColor), outside);
    const seen = (colour) => `rgb(${over([...over(rgba(colour), inside).slice(0, 3), opacity], outside).slice(0, 3)
      .join(', ')})`;
    return { id: e.id || e.className, disabled: e.disabled ?? false, text: seen(style.color),
      back: `rgb(${over([...inside.slice(0, 3), opacity], outside).slice(0, 3).join(', ')})`,
      border: `rgb(${over([...over(rgba(style.borderTopColor), outside).slice(0, 3), opacity], outside).slice(0, 3)
        .join(', ')})`,
      outside: `rgb(${outside.slice(0, 3).join(', ')})`, borderStyle: style.borderTopStyle,
      borderWidth: parseFloat(style.borderTopWidth), borderColour: style.borderTopColor,
      shown: e.getClientRects().length > 0 };
  }));

  // A field that cannot be typed in is told from one that can by its
  // dashed border and its text, which need no colour vision and which
  // forced colours keep, and its label is muted with it; yet its text and
  // its label keep 4.5:1 and its border 3:1, so that it is still read and
  // found. Here the folder can be typed in and the kept description cannot.
  async function disabledLooks(p, mode) {
    const [folder, description] = await painted(p, '#folder, #description');
    const [folderLabel, descriptionLabel] = await painted(p, 'label[for="folder"], label[for="description"]');
    const seen = { folder, description, labels: [folderLabel.text, descriptionLabel.text, descriptionLabel.outside] };
    check(`in ${mode}, a disabled field looks disabled and stays readable`, !folder.disabled && description.disabled &&
      description.borderStyle !== folder.borderStyle && description.text !== folder.text &&
      descriptionLabel.text !== folderLabel.text && contrast(description.text, description.back) >= 4.5 &&
      contrast(description.border, description.outside) >= 3 &&
      contrast(descriptionLabel.text, descriptionLabel.outside) >= 4.5, JSON.stringify(seen));
  }

  for (const scheme of ['light', 'dark']) {
    await inColours(scheme, async (p) => {
      if (scheme === 'dark') {
        const dark = await p.evaluate(() => getComputedStyle(document.body).backgroundColor);
        check('follows a dark colour scheme', dark !== 'rgb(251, 251, 248)', dark);
        await p.screenshot({ path: join(outDir, firefox ? 'web-page-dark-firefox.png' : 'web-page-dark.png'),
          fullPage: true });
      }
      // Borders of controls meet 3:1 against what is behind them.
      const lines = await painted(p, '#folder, #drop, #files li');
      const weak = lines.filter((e) => Math.min(contrast(e.border, e.back), contrast(e.border, e.outside)) < 3);
      check(`control borders meet 3:1 in the ${scheme} scheme`, lines.length >= 3 && weak.length === 0,
        JSON.stringify(weak));
      await disabledLooks(p, `the ${scheme} scheme`);
    });
  }
  // In forced colours, every button and field keeps an outline.
  await inColours('forced', async (p) => {
    const forced = await p.evaluate(() => matchMedia('(forced-colors: active)').matches);
    const outlines = (await painted(p, 'button, .button, input[type="text"]')).filter((e) => e.shown);
    const bare = outlines.filter((e) => e.borderStyle === 'none' || e.borderWidth < 1 ||
      e.borderColour === 'rgba(0, 0, 0, 0)');
    check('in forced colours every button and field keeps its outline', forced && outlines.length >= 5 &&
      bare.length === 0, JSON.stringify(bare));
    await disabledLooks(p, 'forced colours');
  });

  // Of several files, one alone can be rewritten: it downloads as itself,
  // and the status says plainly that the other was left out, as a zip's does.
  await choose([inputPath, shortPath]);
  await fill('ALONE', null);
  await clickDownload();
  const alone = await waitForDownload('all-bytes.var');
  const aloneSaid = await page.$eval('#message', (e) => [e.textContent, e.classList.contains('error')]);
  check('one file of two downloads as itself, and the status says the other was left out', alone !== null &&
    Buffer.compare(alone, expected('ALONE', null)) === 0 && aloneSaid[1] &&
    /^Handed to your browser to save as all-bytes\.var \([\d,]+ bytes\);.* 1 other file left out, marked in the list/
      .test(aloneSaid[0]),
  JSON.stringify(aloneSaid));

  // A good file, then a short one: nothing of the good one stays on screen.
  await choose([inputPath]);
  await choose([shortPath]);
  await axeCheck('with the error of a short file');
  rows = await rowTexts();
  check('after a good file and a short one, no current values show',
    rows.length === 1 && rows[0].folder === null && (await fieldValues()).join('') === '', JSON.stringify(rows));
  check('the short file is named as the chosen one',
    (await page.$eval('#chosen-name', (e) => e.textContent)) === 'short.var');
  check('and its row carries the tool\'s message', rows[0].error === 'Error: Input file is too short to be a variable file.',
    rows[0].error);
  const shortForm = await formState();
  check('and no field can be typed in for it', ['folder', 'description', 'keep-description']
    .every((id) => shortForm[id].endsWith(' disabled')), JSON.stringify(shortForm));
  await pressDownload(page);
  const message = await messageText();
  check('a short input shows the error', message === 'Error: Input file is too short to be a variable file.', message);
  check('a short input downloads nothing', nothingDownloaded());

  // An error is in view, on a phone's screen too, and is said once: the
  // status region changes once, and the focus stays out of it, as a screen
  // reader would read it again there.
  await page.setViewport({ width: 390, height: 664 });
  // Each text the status line is given from now on, in window.messages,
  // even one that it held already.
  const watchMessage = (p = page) => p.evaluate(() => {
    window.messages = [];
    if (window.watchingMessage) return;
    window.watchingMessage = true;
    new MutationObserver((records) => records.forEach((record) => record.addedNodes
      .forEach((node) => window.messages.push(node.textContent))))
      .observe(document.getElementById('message'), { childList: true });
  });
  const inView = [
    ['after choosing a short file', async () => {
      await watchMessage();
      await choose([shortPath]);
    }],
    ['after Download with nothing chosen', async () => {
      await page.reload({ waitUntil: 'load' });
      await page.waitForSelector('body[data-ready="true"]');
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await watchMessage();
      await pressDownload(page);
    }],
  ];
  for (const [when, act] of inView) {
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await act();
    const seen = await page.$eval('#message', (e) => {
      const box = e.getBoundingClientRect();
      return { text: e.textContent, focused: document.activeElement === e, focusable: e.tabIndex >= 0 ||
        e.hasAttribute('tabindex'), said: window.messages.filter((m) => m.startsWith('Error')).length,
      top: box.top, bottom: box.bottom, height: window.innerHeight };
    });
    check(`at 390×664, ${when}, the error is in view and said once, the focus kept out of its region`,
      seen.text.startsWith('Error') && !seen.focused && !seen.focusable && seen.said === 1 && seen.top > -1 &&
      seen.bottom < seen.height + 1, JSON.stringify(seen));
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
  await pressDownload(page);
  const afresh = await waitForDownload('changing.var');
  check('and its download is the changed file rewritten',
    afresh !== null && Buffer.compare(afresh, expected('GAMES', null, changingPath)) === 0);

  // A file that changed after it was chosen says so, asks for it again and
  // downloads nothing.
  writeFileSync(changingPath, Buffer.concat([header, tail]));
  await choose([changingPath]);
  writeFileSync(changingPath, Buffer.concat([header, tail, tail]));
  utimesSync(changingPath, new Date(), new Date(Date.now() + 10000));
  await clickDownload();
  const stalePrompt = await messageText();
  if (firefox && /^Handed/.test(stalePrompt)) {
    // Firefox reads a file that changed on disk since it was chosen without
    // a complaint, so the page cannot tell; the download is taken here so
    // that it is not taken for another.
    await waitForDownloadPath('changing.var');
    skip('a single file changed since it was chosen (Firefox reads it without complaint)');
  } else {
    check('a file changed since it was chosen asks to be chosen again', /changed since it was chosen.*Choose it again/
      .test(stalePrompt), stalePrompt);
    check('and downloads nothing', nothingDownloaded());
  }

  // A file that cannot be read any more: a clear message, no file chosen,
  // and no download of an earlier one.
  const goingPath = join(work, 'going.var');
  writeFileSync(goingPath, Buffer.concat([header, tail]));
  await choose([goingPath]);
  unlinkSync(goingPath);
  await pressDownload(page);
  await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('Error'));
  const gone = await messageText();
  check('a file that cannot be read shows the read error', gone === 'Error: Could not read the input file.', gone);
  check('and clears the chosen file', (await page.$eval('#chosen-name', (e) => e.textContent)) === 'No file chosen' &&
    (await page.$eval('#chosen', (e) => e.hidden)));
  check('and downloads nothing', nothingDownloaded());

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

  // A press of Download that repeats the one before, for the same files and
  // texts within a second, is a double click or a key held down: it
  // downloads nothing and says nothing. A press a second later is a press
  // again. After each row comes a press with another folder name, and every
  // download is taken up to that press's, so that one a repeat began fails
  // its row alone.
  const twice = () => page.$eval('#download', (button) => {
    button.click();
    button.click();
  });
  const holdEnter = async (selector) => {
    await page.focus(selector);
    await page.keyboard.down('Enter');
    // Its repeats come once the first press is over a second old, so that
    // what holds them back is that they repeat a key, not the second.
    await pause(1100);
    await page.keyboard.down('Enter');
    await page.keyboard.down('Enter');
    await page.keyboard.up('Enter');
  };
  const pressesFrom = async (name) => {
    const got = await waitForDownload(name);
    if (got === null || name !== 'variables.zip') return got?.subarray(10, 18).toString('latin1').replace(/\0+$/, '');
    const path = join(work, 'presses.zip');
    writeFileSync(path, got);
    return pythonZip(path).entries?.[0]?.data.subarray(10, 18).toString('latin1').replace(/\0+$/, '');
  };
  const presses = [
    ['two clicks at once', [inputPath], twice, 1],
    ['Enter held down on Download', [inputPath], () => holdEnter('#download'), 1],
    ['Enter held down in the folder field', [inputPath], () => holdEnter('#folder'), 1],
    ['two clicks at once on a zip', paths.slice(0, 2), twice, 1],
    ['a click, then another a second later', [inputPath], async () => {
      await page.$eval('#download', (button) => button.click());
      await pause(1100);
      await page.$eval('#download', (button) => button.click());
    }, 2],
  ];
  for (const [what, chosen, act, times] of presses) {
    await choose(chosen);
    await fill('HELD', null);
    const name = chosen.length > 1 ? 'variables.zip' : 'all-bytes.var';
    await roomForDownload();
    await watchMessage();
    await act();
    const folders = [];
    for (let i = 0; i < times; i += 1) folders.push(await pressesFrom(name));
    const saidThen = await page.evaluate(() => window.messages);
    await fill('AFTER', null);
    await pressDownload(page);
    while (folders.length <= times + 2 && folders.at(-1) !== 'AFTER' && folders.at(-1) !== undefined) {
      folders.push(await pressesFrom(name));
    }
    const perPress = chosen.length > 1 ? 2 : 1;
    check(`${what}: ${times === 1 ? 'one download, said once' : 'a download for each, each said'}`,
      JSON.stringify(folders) === JSON.stringify([...Array(times).fill('HELD'), 'AFTER']) &&
      saidThen.length === times * perPress, JSON.stringify([folders, saidThen]));
  }

  // Names that zip readers split, drop or garble: each reader unpacks the
  // zip to the same names, each file the command line's bytes with the
  // permissions 0644. Entries are made on Unix, non-ASCII names flagged as
  // UTF-8, and a backslash or a control written as a look-alike that the
  // file's row names. A decomposed name is stored composed, which bsdtar
  // would unpack it as, and unzip and Python would not; its row says
  // nothing, as nothing that shows has changed.
  const odd = join(work, 'odd');
  mkdirSync(odd);
  const oddNames = [
    ['back\\slash.var', 'back\uff3cslash.var'],
    ['tab\there.var', 'tab\u2409here.var'],
    ['new\nline.var', 'new\u240aline.var'],
    ['Заметки.var', 'Заметки.var'],
    ['ノート.var', 'ノート.var'],
    ['notes ü.var', 'notes ü.var'],
    ['plain.var', 'plain.var'],
    ['Cafe\u0301 decomposed.var', 'Caf\u00e9 decomposed.var'],
  ];
  for (const [name] of oddNames) writeFileSync(join(odd, name), variable('oldfoldr', 'Odd', Buffer.alloc(99, 3)));
  await choose(oddNames.map(([name]) => join(odd, name)));
  const namedInZip = await page.$$eval('#files .zip-name', (all) => all.map((e) => e.textContent));
  await axeCheck('with files listed');
  await fill('UNPACKED', null);
  await clickDownload();
  const oddZip = await waitForDownloadPath('variables.zip');
  check('a row says what its file is named in a zip where that differs', JSON.stringify(namedInZip.sort()) ===
    JSON.stringify(oddNames.filter(([a, b]) => a.normalize('NFC') !== b).map(([, b]) => `Named in a zip: ${b}`).sort()),
  JSON.stringify(namedInZip));
  const wantOdd = new Map(oddNames.map(([name, inZip]) => [inZip, expected('UNPACKED', null, join(odd, name))]));
  const stored = oddZip === null ? null : spawnSync('python3', ['-c', 'import json, sys, zipfile\n'
    + 'print(json.dumps([[i.filename, i.create_system, i.external_attr >> 16, bool(i.flag_bits & 0x800)]'
    + ' for i in zipfile.ZipFile(sys.argv[1]).infolist()]))', oddZip], { encoding: 'utf8' });
  const entriesMade = stored?.status === 0 ? JSON.parse(stored.stdout) : [];
  check('every entry is made on Unix, a plain file of 0644, its name flagged UTF-8 where not ASCII',
    entriesMade.length === oddNames.length && entriesMade.every(([name, system, mode, utf8]) =>
      system === 3 && mode === 0o100644 && utf8 === /[^\x00-\x7f]/.test(name)), JSON.stringify(entriesMade));
  // A Linux visitor's locale is UTF-8; the umask is the usual one, which
  // bsdtar and Python apply to what they unpack.
  const unpackers = [
    ['unzip', 'exec unzip -q "$0" -d "$1"'],
    ['bsdtar', 'exec bsdtar -xf "$0" -C "$1"'],
    ['Python', 'exec python3 -c "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])" "$0" "$1"'],
  ];
  for (const [reader, command] of unpackers) {
    const into = mkdtempSync(join(work, 'unpacked-'));
    const run = oddZip === null ? { status: -1, stderr: 'nothing downloaded' }
      : spawnSync('sh', ['-c', `umask 022 && ${command}`, oddZip, into], { encoding: 'utf8',
        env: { ...process.env, LC_ALL: 'C.UTF-8' } });
    if (run.error) throw new Error(`${reader}: ${run.error.message}; apt-get install unzip libarchive-tools`);
    const found = run.status !== 0 ? [] : readdirSync(into, { recursive: true }).filter((name) =>
      statSync(join(into, name)).isFile()).map((name) => ({ name, bytes: readFileSync(join(into, name)),
      mode: statSync(join(into, name)).mode & 0o7777 }));
    const wrong = found.filter((f) => !wantOdd.has(f.name) || Buffer.compare(f.bytes, wantOdd.get(f.name)) !== 0 ||
      f.mode !== 0o644).map((f) => `${JSON.stringify(f.name)} ${f.mode.toString(8)}`);
    check(`${reader} unpacks every name, byte and permission as written`, run.status === 0 &&
      found.length === wantOdd.size && wrong.length === 0,
    `${run.stderr ?? ''} ${found.length} files; wrong: ${wrong.join(', ')}`);
    rmSync(into, { recursive: true, force: true });
  }

  // Long work shows its progress and stops at Cancel or Escape, leaving the
  // page as it was before. The browser's reads wait at a gate that the test
  // opens, so that each press falls while the work is under way, however
  // fast or slow the machine.
  const gate = () => page.evaluate(() => {
    const real = Blob.prototype.arrayBuffer;
    let open;
    const shut = new Promise((resolve) => { open = resolve; });
    window.ungate = () => { Blob.prototype.arrayBuffer = real; };
    window.openGate = () => {
      window.ungate();
      open();
    };
    Blob.prototype.arrayBuffer = function arrayBuffer() { return shut.then(() => real.call(this)); };
  });
  const openGate = () => page.evaluate(() => window.openGate());
  const waitMessage = (pattern) => page.waitForFunction((source) =>
    new RegExp(source).test(document.getElementById('message').textContent), {}, pattern.source);
  const pageNow = async () => ({
    rows: await page.$$eval('#files li', (all) => all.map((li) => li.textContent)),
    form: await formState(),
    chosen: await page.$eval('#chosen-name', (e) => e.textContent),
    work: await page.$eval('#work', (e) => e.hidden),
  });
  const saves = () => page.evaluate(() => [window.savePicks ?? 0, window.saveAborts ?? 0]);
  const zipNames = (path) => (path === null ? 'nothing downloaded'
    : pythonZip(path).entries.map((e) => e.name).join(' | '));

  await choose(paths.slice(0, 2));
  await fill('BEFORE', null);
  const beforeWork = await pageNow();
  await gate();
  await (await page.$('#file')).uploadFile(...paths);
  await waitMessage(/^Reading 4 files…$/);
  const bar = await page.evaluate(() => {
    const progress = document.getElementById('progress');
    return { tag: progress.tagName, label: progress.labels[0]?.textContent, max: progress.max,
      shown: !document.getElementById('work').hidden };
  });
  await axeCheck('while reading, with the progress bar');
  await page.keyboard.press('Escape');
  await waitMessage(/^Reading cancelled/);
  const afterReading = await pageNow();
  await openGate();
  check('reading shows a labelled progress bar, and Escape puts the page back as it was', bar.tag === 'PROGRESS' &&
    bar.label === 'Reading 4 files' && bar.max === 4 && bar.shown &&
    JSON.stringify(afterReading) === JSON.stringify(beforeWork), JSON.stringify([bar, beforeWork, afterReading]));

  const [picksBefore, abortsBefore] = await saves();
  await gate();
  await pressDownload(page);
  await waitMessage(/^Zipping 2 files…$/);
  const zipBar = await page.$eval('#work-label', (e) => e.textContent);
  await page.click('#cancel');
  await waitMessage(/^Zip cancelled; nothing was saved\.$/);
  const afterZip = await pageNow();
  const focused = await page.evaluate(() => document.activeElement.id);
  await openGate();
  const [picksAfter, abortsAfter] = await saves();
  check('zipping shows its progress, and Cancel stops it: nothing saved, the focus back on Download, the page as '
    + 'it was', zipBar === 'Zipping 2 files' && focused === 'download' && nothingDownloaded() &&
    JSON.stringify(afterZip) === JSON.stringify(beforeWork) &&
    (firefox || (picksAfter === picksBefore + 1 && abortsAfter === abortsBefore + 1)),
  JSON.stringify([zipBar, focused, afterZip, picksAfter - picksBefore, abortsAfter - abortsBefore]));
  await clickDownload();
  const afterCancel = await waitForDownloadPath('variables.zip');
  check('and the next press downloads the zip', zipNames(afterCancel) === 'games.var | notes ü.var',
    zipNames(afterCancel));

  // Download pressed while the files are still read: it says so, waits for
  // them, and then downloads them.
  await gate();
  await (await page.$('#file')).uploadFile(paths[0], paths[1], paths[3]);
  await waitMessage(/^Reading 3 files…$/);
  await pressDownload(page);
  await waitMessage(/^Reading 3 files; the download starts once they are read\.$/);
  await openGate();
  const waited = await waitForDownloadPath('variables.zip');
  const waitedRead = waited === null ? { entries: [] } : pythonZip(waited);
  check('Download pressed while reading says so, waits, then downloads what was read',
    zipNames(waited) === 'games.var | notes ü.var | zz-old.var' &&
    waitedRead.entries.every((e, i) => Buffer.compare(e.data, readFileSync([paths[0], paths[1], paths[3]][i])) === 0),
  zipNames(waited));

  // A choice made while a zip is being made: that zip is dropped, and the
  // next press downloads the new choice.
  await choose(paths);
  const [picksThen, abortsThen] = await saves();
  await gate();
  await pressDownload(page);
  await waitMessage(/^Zipping 3 files…$/);
  await page.evaluate(() => window.ungate());
  await choose([paths[0], paths[3]]);
  await openGate();
  await clickDownload();
  const replaced = await waitForDownloadPath('variables.zip');
  const [, abortsNow] = await saves();
  check('a choice made while zipping drops that zip, and the next press downloads the new choice',
    zipNames(replaced) === 'games.var | zz-old.var' && (firefox || (abortsNow === abortsThen + 1)),
  `${zipNames(replaced)}; ${abortsNow - abortsThen} aborted of ${picksThen}`);

  // Every row removed: the form as it was before any choice, and nothing
  // left to say of the files or the texts, where it is seen or where only a
  // screen reader finds it: the status region of the fields, and a warning
  // that no longer holds, which still describes its field while hidden.
  await choose([inputPath]);
  await fill('abcdefghi', null);
  await fill('XYZ', 'Some description');
  await page.waitForFunction(() => /^Description: 16 of 40 bytes/
    .test(document.getElementById('field-status').textContent));
  const staleWarning = await page.$eval('#folder-warning', (e) => e.textContent);
  check('a warning that no longer holds says nothing to describe its field', staleWarning === '', staleWarning);
  await page.click('#files .remove');
  const cleared = await formState();
  check('removing every row puts the form back as before any choice', JSON.stringify(cleared) === JSON.stringify(fresh),
    JSON.stringify(cleared));
  const leftSaid = await page.evaluate(() => {
    const described = [...document.querySelectorAll('[aria-describedby]')]
      .flatMap((e) => e.getAttribute('aria-describedby').split(/\s+/));
    const regions = [...document.querySelectorAll('[role="status"]')].map((e) => e.id);
    return [...new Set([...described, ...regions, 'folder-warning', 'description-warning'])]
      .map((id) => [id, document.getElementById(id).textContent.trim()]).filter(([, text]) => text !== '');
  });
  check('and every region is cleared, hidden ones too, but for the status line saying what was removed',
    JSON.stringify(leftSaid) === JSON.stringify([['file-help', 'Or drop files or a folder anywhere on this page.'],
      ['message', 'Removed all-bytes.var.']]), JSON.stringify(leftSaid));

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

  // Two of three gone by the download: the zip holds the one left, and the
  // status says so in the singular, and how many were left out.
  const goneTwo = ['gone-1.var', 'gone-2.var'].map((name) => join(many, name));
  goneTwo.forEach((path) => writeFileSync(path, variable('oldfoldr', 'Games')));
  await choose([paths[0], ...goneTwo]);
  goneTwo.forEach((path) => unlinkSync(path));
  await fill('PROGS', null);
  await clickDownload();
  const lone = await waitForDownloadPath('variables.zip');
  const loneSaid = await messageText();
  check('a zip left with one file says "1 file", and that 2 were left out', zipNames(lone) === 'games.var' &&
    /\(1 file, [\d,]+ bytes\)[.;].* 2 left out, marked in the list below\.$/.test(loneSaid),
  `${zipNames(lone)}; ${loneSaid}`);

  // Two files of one name: the second is marked, not silently dropped.
  await drop([['twin.var', Buffer.concat([header, tail])], ['twin.var', Buffer.concat([header, tail])]], 'body');
  const twins = (await rowTexts()).map((row) => row.error ?? 'ok').join(' | ');
  check('of two files with one name, the second is marked', /^ok \| Left out: another chosen file has the same name/
    .test(twins), twins);

  // Names that unpack as one file are one name: the same characters
  // composed and decomposed (bsdtar unpacks both under one name), or in
  // another case, fully folded (macOS and Windows unpack both as one), in a
  // folder's name too. Of each such pair the first, in code-unit order, is
  // kept and the other marked, with the words for two files of one name.
  // Names that folding keeps apart are two.
  const alike = [
    ['composed and decomposed', '\u00e9t\u00e9.var', 'e\u0301te\u0301.var', true],
    ['in another case', 'Games.var', 'gAMES.var', true],
    ['\u00df and ss', 'Stra\u00dfe.var', 'STRASSE.var', true],
    ['capital \u1e9e and ss', 'GRO\u1e9e.var', 'gross.var', true],
    ['a ligature and its letters', '\ufb01le.var', 'FILE.var', true],
    ['decomposed in another case', '\u00c5ngstr\u00f6m.var', 'a\u030angstro\u0308m.var', true],
    ['folders in another case', 'Docs/notes.var', 'DOCS/notes.var', true],
    ['folders composed and decomposed', 'Caf\u00e9/x.var', 'Cafe\u0301/x.var', true],
    ['an accent and none', 'resume.var', 'r\u00e9sum\u00e9.var', false],
    ['dotless \u0131 and i', 'p\u0131n.var', 'pin.var', false],
    ['one folder, two files', 'Docs/a.var', 'docs/b.var', false],
  ];
  await drop(alike.flatMap(([, a, b]) => [a, b]).map((name) => [name, variable('oldfoldr', 'Alike')]), 'body');
  const alikeRows = new Map((await rowTexts()).map((row) => [row.name, row.error]));
  for (const [what, a, b, same] of alike) {
    const [first, second] = [a, b].sort();
    const marks = [first, second].map((name) => alikeRows.get(name));
    check(`${JSON.stringify(a)} and ${JSON.stringify(b)}, ${what}, are ${same ? 'one name' : 'two'}`,
      marks[0] === null && marks[1] === (same ? 'Left out: another chosen file has the same name.' : null),
      JSON.stringify(marks));
  }
  await fill('ALIKE', null);
  await clickDownload();
  const alikeZip = await waitForDownloadPath('variables.zip');
  const alikeInto = mkdtempSync(join(work, 'alike-'));
  const alikeRun = alikeZip === null ? { status: -1 } : spawnSync('bsdtar', ['-xf', alikeZip, '-C', alikeInto],
    { env: { ...process.env, LC_ALL: 'C.UTF-8' } });
  const alikeFiles = readdirSync(alikeInto, { recursive: true })
    .filter((name) => statSync(join(alikeInto, name)).isFile());
  const keptAlike = alike.reduce((n, [, , , same]) => n + (same ? 1 : 2), 0);
  check('their zip holds the names kept, and bsdtar unpacks each as a file of its own', alikeRun.status === 0 &&
    (alikeZip === null ? 0 : pythonZip(alikeZip).entries.length) === keptAlike && alikeFiles.length === keptAlike,
  `${alikeFiles.length} files unpacked of ${keptAlike}`);
  rmSync(alikeInto, { recursive: true, force: true });

  // Files chosen by keyboard alone: Enter on the button asks the file
  // control, which takes several files, to open the browser's picker, while
  // the key's press lets it. What the picker then does is the browser's;
  // the test stands in for it so that no dialog is left to chance.
  await page.focus('#choose');
  await page.evaluate(() => {
    window.opened = [];
    const real = HTMLInputElement.prototype.click;
    HTMLInputElement.prototype.click = function click() {
      window.opened.push({ id: this.id, multiple: this.multiple, active: navigator.userActivation?.isActive ?? true });
      HTMLInputElement.prototype.click = real;
    };
  });
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.opened.length > 0);
  const opened = await page.evaluate(() => window.opened);
  await choose(paths.slice(0, 2));
  const keyed = (await rowTexts()).map((row) => row.name).join(' | ');
  check('files are chosen by keyboard alone, several at once', JSON.stringify(opened) ===
    JSON.stringify([{ id: 'file', multiple: true, active: true }]) && keyed === 'games.var | notes ü.var',
  `${JSON.stringify(opened)} ${keyed}`);

  // A folder chosen whole: its files, named by their paths inside it.
  const beforeFolder = await page.$eval('body', (b) => Number(b.dataset.read ?? 0));
  const folderSet = await (await page.$('#directory')).uploadFile(many).then(() => null, (error) => error);
  if (firefox && folderSet !== null) {
    skip(`a folder chosen whole (the driver cannot set one: ${folderSet.message.split('\n')[0].slice(0, 80)})`);
  } else {
    const folderRead = await page.waitForFunction((n) => Number(document.body.dataset.read ?? 0) > n, {}, beforeFolder)
      .then(() => true, () => false);
    const folderRows = folderRead ? (await rowTexts()).map((row) => row.name).join(' | ') : 'nothing read';
    check('a folder chosen whole lists its files by their paths', folderRows ===
      'many/games.var | many/notes ü.var | many/short.var | many/zz-old.var', folderRows);
  }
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
  const hugePaths = ['huge-1.var', 'huge-2.var'].map((name) => join(work, name));
  for (const path of hugePaths) {
    writeFileSync(path, header);
    truncateSync(path, 2 ** 31 + 58);
  }
  await choose(hugePaths);
  await clickDownload();
  const refused = await messageText();
  check('a zip past 4 GiB is refused with a clear message', /^Error: .*4 GiB/.test(refused) &&
    nothingDownloaded(), refused);
  hugePaths.forEach((path) => rmSync(path, { force: true }));

  // 500 files of 8 KiB: zipped and checked; how long it takes is a figure
  // to read, not a check, as the machine is shared.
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
  await pressDownload(page);
  await page.waitForFunction(() => /^(Handed|Saved)/.test(document.getElementById('message').textContent),
    { polling: 10 }).catch(() => {});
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
  await page.screenshot({ path: join(outDir, firefox ? 'web-page-firefox.png' : 'web-page.png'), fullPage: true });

  // A large file is downloaded at once and exactly, with the tab's memory
  // flat: only its header passes through the page.
  const largePath = join(work, 'large.var');
  const largeSize = 1024 * 1024 * 1024 + 4099;
  writeFileSync(largePath, header);
  truncateSync(largePath, largeSize);
  const headerOnlyPath = join(work, 'header-only.var');
  writeFileSync(headerOnlyPath, header);
  await choose([largePath]);
  await fill('BIG', 'Past a gigabyte');
  const started = Date.now();
  await pressDownload(page);
  const largeDownload = await waitForDownloadPath('large.var', 120000);
  const took = Date.now() - started;
  const heap = firefox ? null : (await page.metrics()).JSHeapUsedSize;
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
  if (firefox) skip('the script heap\'s size');
  else check(`the tab's memory stays flat (${Math.round(heap / 1048576)} MiB of script heap)`, heap < 64 * 1048576);
  const sizeText = await messageText();
  check('sizes are grouped in thousands', /1,073,745,923 bytes/.test(sizeText), sizeText);
  check('the message says the browser may save under another name', /may number the name/.test(sizeText), sizeText);
  if (largeDownload !== null) rmSync(largeDownload, { force: true });
  rmSync(largePath, { force: true });

  const foreign = requests.filter((url) => !url.startsWith(`${origin}/`) && !url.startsWith('blob:') && !url.startsWith('data:'));
  check('no request leaves 127.0.0.1', foreign.length === 0, foreign.join(' '));
  check('no script error, console error or failed request', errors.length === 0, errors.join(' | '));

  // The weight as a reader would measure it, with gzip -9n, held to what
  // docs/web-page.md states for the compiler that it names: another
  // compiler writes other WebAssembly, and its page is not compared.
  const gzipped = spawnSync('gzip', ['-9n'], { input: readFileSync(join(site, 'zarvik.html')), maxBuffer: 1 << 24 });
  if (gzipped.error) throw new Error(`gzip: ${gzipped.error.message}; apt-get install gzip`);
  const weight = gzipped.stdout.length;
  check(`the page weighs ${weight} bytes gzipped, under 100 KB`, gzipped.status === 0 && weight < 100 * 1024);
  const stated = readFileSync(new URL('../../docs/web-page.md', import.meta.url), 'utf8').replace(/\s+/g, ' ')
    .match(/\(([\d,]+) bytes at `gzip -9n`, built by Emscripten ([\d.]+)/);
  if (stated === null) {
    check('docs/web-page.md states the page\'s weight and the compiler it was built by', false);
  } else if (stated[2] !== process.env.ZARVIK_EMSCRIPTEN) {
    console.log(`skip docs/web-page.md's weight: it is Emscripten ${stated[2]}'s, and this page was built by `
      + `${process.env.ZARVIK_EMSCRIPTEN || 'a compiler that ZARVIK_EMSCRIPTEN does not name'}`);
  } else {
    check(`docs/web-page.md states the weight measured (${stated[1]} bytes)`, stated[1] === grouped(weight),
      `it says ${stated[1]}; measured ${grouped(weight)}`);
  }
  check('the site is the one self-contained file',
    readdirSync(site).sort().join(' ') === 'index.html zarvik.html' &&
    Buffer.compare(readFileSync(join(site, 'index.html')), readFileSync(join(site, 'zarvik.html'))) === 0);

  // Where the browser has no WebAssembly, runs no script, or a host's own
  // policy blocks the inline one, the page says plainly that it cannot work
  // here, and shows no form that does nothing. The words are in the page
  // itself, and the form is hidden by the HTML, not only by a style, which a
  // host's policy may block with the script.
  const html = readFileSync(join(site, 'zarvik.html'), 'utf8');
  check('the HTML itself hides the form and holds the words for a script that cannot run',
    /<form id="form" novalidate hidden>/.test(html) && /id="no-script"[^>]*>This page cannot work/.test(html));
  const without = [
    ['WebAssembly', 'WebAssembly', '/', (p) => p.evaluateOnNewDocument(() => { delete globalThis.WebAssembly; })],
    ['JavaScript', 'JavaScript', '/', firefox ? null : (p) => p.setJavaScriptEnabled(false)],
    ['a host\'s script-src \'self\'', 'JavaScript', '/hosted/', async () => {}],
    ['a host\'s default-src \'none\', which blocks the style too', 'JavaScript', '/strict/', async () => {}],
  ];
  for (const [what, named, address, take] of without) {
    if (take === null) {
      skip(`the page without ${what}`);
      continue;
    }
    const bare = await context.newPage();
    await take(bare);
    await bare.goto(`${origin}${address}`, { waitUntil: 'load' });
    // A script that runs says so by the mark it leaves; one that is blocked
    // has been blocked by the time the page has loaded.
    if (what === 'WebAssembly') await bare.waitForSelector('body[data-ready="unsupported"]');
    const seen = await bare.evaluate(() => ({
      says: [...document.querySelectorAll('.unsupported')].filter((e) => e.getClientRects().length > 0)
        .map((e) => e.textContent.replace(/\s+/g, ' ')).join(' '),
      form: getComputedStyle(document.getElementById('form')).display,
      inputs: [...document.querySelectorAll('input, button')].filter((e) => e.getClientRects().length > 0).length,
    }));
    check(`without ${what}, the page says it cannot work in this browser`,
      seen.says.includes('cannot work in this browser') && seen.says.includes(named) && seen.form === 'none' &&
      seen.inputs === 0, JSON.stringify(seen));
    await bare.close();
  }

  // Opened from disk, as a user who saved the file would open it.
  // Chromium offers no writable file there without the stand-in, so its zip
  // is held in memory, as in a browser that has none.
  const local = await context.newPage();
  const localErrors = errors.length;
  watch(local);
  local.setDefaultTimeout(60000);
  if (!firefox) await local.evaluateOnNewDocument(withoutSaveDialog);
  await local.goto(pathToFileURL(join(site, 'zarvik.html')).href, { waitUntil: 'load' });
  const ready = await local.waitForSelector('body[data-ready="true"]').then(() => true, () => false);
  check('the page works opened from disk', ready);
  if (ready) {
    await choose([inputPath], local);
    await local.$eval('#folder', (e) => { e.value = 'LOCAL'; e.dispatchEvent(new Event('input')); });
    await pressDownload(local);
    const fromDisk = await waitForDownload('all-bytes.var');
    check('and its download equals the command line', fromDisk !== null &&
      Buffer.compare(fromDisk, expected('LOCAL', null)) === 0);
    await choose(paths.slice(0, 2), local);
    await local.$eval('#folder', (e) => { e.value = 'LOCAL'; e.dispatchEvent(new Event('input')); });
    await pressDownload(local);
    const zipFromDisk = await waitForDownloadPath('variables.zip');
    const fromDiskRead = zipFromDisk === null ? { entries: [] } : pythonZip(zipFromDisk);
    check('and so does each entry of its zip', fromDiskRead.entries.length === 2 && fromDiskRead.entries.every((e, i) =>
      Buffer.compare(e.data, expected('LOCAL', null, paths[i])) === 0));

    // Held in memory, a zip is kept to the size the page states, and one
    // larger is refused before anything is read.
    const limit = await local.$eval('#zip-limit', (e) => e.textContent);
    const bigPaths = ['big-1.var', 'big-2.var'].map((name) => join(work, name));
    for (const path of bigPaths) {
      writeFileSync(path, header);
      truncateSync(path, 2 ** 29 + 58);
    }
    await choose(bigPaths, local);
    const beforeBig = await local.$eval('#message', (e) => e.textContent);
    await pressDownload(local);
    await local.waitForFunction((b) => document.getElementById('message').textContent !== b, {}, beforeBig);
    const refusedBig = await local.$eval('#message', (e) => e.textContent);
    check('without a writable file, the page states its zip limit and refuses a larger zip',
      /holds a zip in memory until it is saved, so a zip can be up to 256 MiB here/.test(limit) &&
      /^Error: These files would make a zip of 1,073,742,182 bytes, .*up to 256 MiB here/.test(refusedBig) &&
      nothingDownloaded(), `${limit} | ${refusedBig}`);
    bigPaths.forEach((path) => rmSync(path, { force: true }));
  }
  check('no script error, console error or failed request opened from disk', errors.length === localErrors,
    errors.slice(localErrors).join(' | '));
  check('every download was one asked for, under the name asked for', mismatches.length === 0 && nothingDownloaded(),
    `${mismatches.join('; ')}; ${begun.length - taken} not asked for`);
} finally {
  await browser.close();
  server.close();
  rmSync(work, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
