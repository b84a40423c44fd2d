// Browser checks of the listing's links, in Debian's Chromium through a real
// web server: an archive whose own name and folder hold a space, '%', '#',
// '?' and non-ASCII letters, with entry names that used to break links and
// save names (make_link_fixtures.py writes it).
//
// Run by run-e2e (and run-tls-e2e) with these variables set:
//   ZIPCGI_BASE           the server's address, http:// or https://
//   ZIPCGI_DOCROOT        the served folder
//   ZIPCGI_LINK_MANIFEST  what make_link_fixtures.py wrote
//   CHROMIUM              the browser binary
//   ZIPCGI_TLS            1 for a site with a self-signed certificate

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must be set`);
  return value;
};
const base = env('ZIPCGI_BASE');
const docroot = env('ZIPCGI_DOCROOT');
const manifest = JSON.parse(readFileSync(env('ZIPCGI_LINK_MANIFEST'), 'utf8'));
const listingUrl = `${base}/${manifest.path.split('/').map(encodeURIComponent).join('/')}`;
const scheme = new URL(base).protocol;

// Chromium's own rule for a file name on disk: these become '_'.
const onDisk = (name) => name.replace(/["*:<>?\\|]/g, '_');

let browser;
let page;

before(async () => {
  browser = await chromium.launch({ executablePath: env('CHROMIUM'), headless: true });
  const context = await browser.newContext({ acceptDownloads: true, ignoreHTTPSErrors: process.env.ZIPCGI_TLS === '1' });
  page = await context.newPage();
  // Playwright's own default: a step of a loaded two-core machine's
  // Chromium can take seconds; a step that hangs still fails well inside
  // the test's limit.
  page.setDefaultTimeout(30000);
});

after(async () => {
  await browser?.close();
});

async function openListing() {
  const response = await page.goto(listingUrl);
  assert.equal(response.status(), 200);
}

const row = (index) => page.locator('table.MainTable tr').nth(index + 1);

async function download(locator) {
  const [file] = await Promise.all([page.waitForEvent('download'), locator.click()]);
  assert.equal(await file.failure(), null);
  const chunks = [];
  for await (const chunk of await file.createReadStream()) chunks.push(chunk);
  return { name: file.suggestedFilename(), bytes: Buffer.concat(chunks) };
}

describe(`links of ${manifest.path} in Chromium`, () => {
  test('the names show as stored, the links use the site\'s scheme', async () => {
    await openListing();
    assert.equal(await page.title(), manifest.archive);
    const names = await page.locator('table.MainTable tr td:first-child a').allTextContents();
    assert.deepEqual(names, manifest.entries.map((e) => e.shown));
    const hrefs = await page.locator('a').evaluateAll((links) => links.map((a) => a.href));
    // The whole-archive link, the top folder's when a name holds a '/', then the rows'.
    const folders = manifest.entries.some((e) => Buffer.from(e.stored, 'base64').includes('/'));
    assert.equal(hrefs.length, (folders ? 2 : 1) + 2 * manifest.entries.length);
    for (const href of hrefs) assert.equal(new URL(href).protocol, scheme, href);
  });

  manifest.entries.forEach((entry, index) => {
    const data = Buffer.from(entry.data, 'base64');
    // A view is announced by the name's type: one the browser does not
    // show (a .exe) arrives as a download instead of a page.
    test(`view link of ${entry.shown}`, async () => {
      await openListing();
      const downloaded = page.waitForEvent('download').catch(() => null);
      const [response] = await Promise.all([
        page.waitForResponse((r) => r.url().includes('?0')),
        row(index).locator('td:first-child a').click(),
      ]);
      assert.equal(response.status(), 200);
      let bytes;
      if (/\.exe$/.test(entry.shown)) {
        const file = await downloaded;
        assert.ok(file, 'no download');
        const chunks = [];
        for await (const chunk of await file.createReadStream()) chunks.push(chunk);
        bytes = Buffer.concat(chunks);
      } else {
        bytes = await response.body();
      }
      assert.ok(bytes.equals(data), 'viewed bytes differ from the entry');
    });

    test(`Save link of ${entry.shown}`, async () => {
      await openListing();
      const file = await download(row(index).locator('td:nth-child(2) a'));
      assert.equal(file.name, onDisk(entry.saveName));
      assert.ok(file.bytes.equals(data), 'saved bytes differ from the entry');
    });
  });

  test('whole-archive link downloads the file itself', async () => {
    await openListing();
    const file = await download(page.locator('a[href$="?download"]'));
    assert.ok(file.bytes.equals(readFileSync(join(docroot, manifest.path))), 'download differs from the file');
  });
});
