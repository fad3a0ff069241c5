// How much memory the browser takes to zip 1 GiB: the resident memory of
// all its processes, sampled every 100 ms from the press of Download until
// the zip is saved, less what they held before the press. A figure to read,
// not a check.
//
//   node tests/web/zip_memory.mjs SITE_DIR chromium|firefox [memory|stream]
//
// "stream" (Chromium only) writes the zip to a file of the page's own
// storage, on disk, through the same writable-file interface that the Save
// dialog gives, since a headless browser cannot answer the dialog itself;
// "memory" takes the browser's own download, the zip held in memory first.
// ZIP_PARTS files of ZIP_PART_MIB each (4 and 256 unless set) are zipped.
import { mkdtempSync, mkdirSync, writeFileSync, truncateSync, rmSync, readdirSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, delimiter } from 'node:path';
import { createServer } from 'node:http';
import puppeteer from 'puppeteer-core';

const [site, which, mode = 'memory'] = process.argv.slice(2);
if (!site || !['chromium', 'firefox'].includes(which) || !['memory', 'stream'].includes(mode) ||
    (which === 'firefox' && mode === 'stream')) {
  console.error('usage: node zip_memory.mjs SITE_DIR chromium|firefox [memory|stream]');
  process.exit(2);
}
const firefox = which === 'firefox';
const find = (names) => (process.env.PATH ?? '').split(delimiter).flatMap((dir) => names.map((n) => join(dir, n)))
  .find(existsSync);
const work = mkdtempSync(join(tmpdir(), 'zarvik-memory-'));
const downloads = join(work, 'downloads');
const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = firefox
  ? await puppeteer.launch({ browser: 'firefox', protocol: 'webDriverBiDi', headless: true,
    executablePath: process.env.ZARVIK_FIREFOX ?? find(['firefox-esr', 'firefox']), userDataDir: join(work, 'profile'),
    extraPrefsFirefox: { 'browser.download.alwaysOpenPanel': false } })
  : await puppeteer.launch({ headless: true, args, userDataDir: join(work, 'profile'),
    executablePath: process.env.ZARVIK_CHROMIUM ?? find(['chromium', 'chromium-browser']) });

// The resident memory of the browser and every process under it, in bytes.
function treeMemory(root) {
  const children = new Map();
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const parent = Number(readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ')[1]);
      children.set(parent, [...(children.get(parent) ?? []), Number(pid)]);
    } catch {
      // gone meanwhile
    }
  }
  let total = 0;
  const walk = (pid) => {
    try {
      total += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) * 1024;
    } catch {
      return;
    }
    (children.get(pid) ?? []).forEach(walk);
  };
  walk(root);
  return total;
}

try {
  const context = firefox
    ? await browser.createBrowserContext({ downloadBehavior: { policy: 'allow', downloadPath: downloads } })
    : browser.defaultBrowserContext();
  let saved;
  const done = new Promise((resolve) => { saved = resolve; });
  if (firefox) {
    browser.connection.on('browsingContext.downloadEnd', (e) => saved(e.status));
  } else {
    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true });
    cdp.on('Browser.downloadProgress', (e) => { if (e.state !== 'inProgress') saved(e.state); });
  }
  const page = await context.newPage();
  await page.evaluateOnNewDocument((streamed) => {
    if (!streamed) {
      delete window.showSaveFilePicker;
      return;
    }
    window.showSaveFilePicker = async ({ suggestedName }) => {
      const folder = await navigator.storage.getDirectory();
      const handle = await folder.getFileHandle(suggestedName, { create: true });
      return { name: suggestedName, createWritable: () => handle.createWritable() };
    };
  }, mode === 'stream');
  page.setDefaultTimeout(300000);
  // Served over HTTP, as a host would: the page's own storage needs an origin.
  const server = createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html' }).end(readFileSync(resolve(site, 'zarvik.html')));
  });
  await new Promise((listening) => server.listen(0, '127.0.0.1', listening));
  server.unref();
  page.on('error', (error) => console.log(`the page crashed: ${error}`));
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForSelector('body[data-ready="true"]');
  mkdirSync(join(work, 'files'));
  const header = Buffer.concat([Buffer.from('ZVK-MEM\r\n\x1aoldfoldr'), Buffer.alloc(40)]);
  const paths = [];
  const parts = Number(process.env.ZIP_PARTS ?? 4);
  const partSize = Number(process.env.ZIP_PART_MIB ?? 256) * 2 ** 20 - 200;
  for (let i = 0; i < parts; i += 1) {
    const path = join(work, 'files', `part-${i}.var`);
    writeFileSync(path, header);
    truncateSync(path, partSize);
    paths.push(path);
  }
  await (await page.$('#file')).uploadFile(...paths);
  await page.waitForFunction(() => document.body.dataset.read);
  const root = browser.process().pid;
  const before = treeMemory(root);
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, treeMemory(root)); }, 100);
  const start = Date.now();
  await page.click('#download');
  // Saved, refused, or a download that the browser ended unfinished.
  const refused = page.waitForFunction(() => /^(Saved|Error)/.test(document.getElementById('message').textContent));
  const ended = await (mode === 'stream' ? refused.then(() => 'written') : Promise.race([done, refused.then(() => 'refused')]));
  const took = Date.now() - start;
  clearInterval(sampler);
  const message = await page.$eval('#message', (e) => e.textContent);
  const mib = (n) => `${Math.round(n / 2 ** 20)} MiB`;
  console.log(`${which} ${mode}: ${Math.round(parts * partSize / 2 ** 20)} MiB chosen, ${took} ms from the press to the end; the browser's memory ${mib(before)} before, `
    + `${mib(peak)} at the most, ${mib(peak - before)} more; the download ${ended}. ${message}`);
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
