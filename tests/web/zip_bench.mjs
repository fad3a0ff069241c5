// How long the page takes to make one zip of 500 files of 8 KiB, in the
// system's headless Chromium: the median of 7 presses of Download, from the
// press to the zip handed to the browser, as the page itself measures it.
//
//   node tests/web/zip_bench.mjs build/web/site
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, delimiter, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';

const site = process.argv[2];
if (!site) {
  console.error('usage: node zip_bench.mjs SITE_DIR');
  process.exit(2);
}
const chromium = process.env.ZARVIK_CHROMIUM ?? (process.env.PATH ?? '').split(delimiter)
  .flatMap((dir) => ['chromium', 'chromium-browser'].map((name) => join(dir, name))).find(existsSync);
const work = mkdtempSync(join(tmpdir(), 'zarvik-bench-'));
const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args,
                                         userDataDir: join(work, 'profile') });
try {
  const page = await browser.newPage();
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: join(work, 'downloads') });
  // The zip held in memory and handed to the browser's download, as where
  // the browser offers no writable file: a headless browser cannot answer
  // the Save dialog that it would open.
  await page.evaluateOnNewDocument(() => { delete window.showSaveFilePicker; });
  await page.goto(pathToFileURL(resolve(site, 'zarvik.html')).href);
  await page.waitForSelector('body[data-ready="true"]');
  mkdirSync(join(work, 'files'));
  const paths = [];
  for (let i = 0; i < 500; i += 1) {
    const path = join(work, 'files', `v${String(i).padStart(3, '0')}.var`);
    writeFileSync(path, Buffer.alloc(8192, i % 256));
    paths.push(path);
  }
  await (await page.$('#file')).uploadFile(...paths);
  await page.waitForFunction(() => document.body.dataset.read);
  await page.$eval('#folder', (e) => { e.value = 'BULK'; e.dispatchEvent(new Event('input')); });
  const times = [];
  for (let run = 0; run < 7; run += 1) {
    times.push(await page.evaluate(async () => {
      const start = performance.now();
      document.getElementById('download').click();
      while (!document.getElementById('message').textContent.startsWith('Handed')) {
        await new Promise((done) => setTimeout(done, 1));
      }
      const took = performance.now() - start;
      document.getElementById('folder').dispatchEvent(new Event('input')); // clears the message
      return Math.round(took);
    }));
  }
  times.sort((a, b) => a - b);
  console.log(`500 files of 8 KiB zipped: median ${times[3]} ms of 7 (${times.join(' ')})`);
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
