// Browser checks of zipcgi behind a real web server, in Debian's Chromium
// driven by playwright-core (no browser download of its own).
//
// Run by run-e2e with these variables set:
//   ZIPCGI_BASE      the server's address, e.g. http://127.0.0.1:8123
//   ZIPCGI_DOCROOT   the served folder (scripts/make-samples --test-fixtures)
//   ZIPCGI_MANIFEST  the JSON manifest make-samples wrote for it
//   ZIPCGI_ARTIFACTS folder for the listing screenshot
//   ZIPCGI_ACCESS_LOG the server's access log (absent for lighttpd)
//   ZIPCGI_SERVER    which server it is
//   CHROMIUM         the browser binary

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must be set`);
  return value;
};
const base = env('ZIPCGI_BASE');
const docroot = env('ZIPCGI_DOCROOT');
const artifacts = env('ZIPCGI_ARTIFACTS');
const manifest = JSON.parse(readFileSync(env('ZIPCGI_MANIFEST'), 'utf8'));
const samples = manifest.archives.find((a) => a.path === 'samples.zip');
const entryBytes = (name) => {
  const entry = samples.entries.find((e) => e.name === name);
  assert.ok(entry, `no entry ${name} in the manifest`);
  return Buffer.from(entry.data, 'base64');
};

let browser;
let page;

before(async () => {
  browser = await chromium.launch({ executablePath: env('CHROMIUM'), headless: true });
  const context = await browser.newContext({ acceptDownloads: true });
  page = await context.newPage();
  // Playwright's own default: a step of a loaded two-core machine's
  // Chromium can take seconds; a step that hangs still fails well inside
  // the test's limit.
  page.setDefaultTimeout(30000);
});

after(async () => {
  await browser?.close();
});

const listingUrl = `${base}/samples.zip`;

async function openListing() {
  const response = await page.goto(listingUrl);
  assert.equal(response.status(), 200);
}

// The listing's row of an entry, found by its place in the directory.
const row = (name) => {
  const index = samples.entries.findIndex((e) => e.name === name);
  assert.ok(index >= 0, `no entry ${name} in the manifest`);
  return page.locator('table.MainTable tr').nth(index + 1);
};

async function download(locator) {
  const [file] = await Promise.all([page.waitForEvent('download'), locator.click()]);
  assert.equal(await file.failure(), null);
  const chunks = [];
  for await (const chunk of await file.createReadStream()) chunks.push(chunk);
  return { name: file.suggestedFilename(), bytes: Buffer.concat(chunks) };
}

describe('listing in Chromium', () => {
  test('shows every entry, and a screenshot is kept', async () => {
    await openListing();
    assert.equal(await page.title(), 'samples.zip');
    const names = await page.locator('table.MainTable tr td:first-child a').allTextContents();
    // Non-ASCII names are compared as the browser decoded the page.
    assert.equal(names.length, samples.entries.length);
    assert.deepEqual(names.filter((n) => /^[\x20-\x7e]*$/.test(n)),
      samples.entries.map((e) => e.name).filter((n) => /^[\x20-\x7e]*$/.test(n)));
    assert.equal(await page.locator('table.MainTable tr td:nth-child(2) a', { hasText: 'Save' }).count(),
      samples.entries.length);
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, 'listing.png'), fullPage: true });
  });

  // Following each view link: the bytes that arrive are the entry's, which
  // shows the link's query ('#', '&', '%', spaces, non-ASCII) survived the
  // browser and the server.
  const viewed = ['readme.txt', 'docs/notes with spaces.txt', 'names/a#b&c.txt', 'names/100%25 literal.txt',
    'names/caf\u00e9 \u00fcn\u00efcode.txt'];
  for (const name of viewed) {
    test(`view link of ${name}`, async () => {
      await openListing();
      if (/^[\x20-\x7e]*$/.test(name)) assert.equal(await row(name).locator('td').first().textContent(), name);
      const [response] = await Promise.all([
        page.waitForResponse((r) => r.url().startsWith(listingUrl + '?0')),
        row(name).locator('td:first-child a').click(),
      ]);
      assert.equal(response.status(), 200);
      assert.equal(response.headers()['content-type'], 'text/plain; charset=utf-8');
      assert.ok((await response.body()).equals(entryBytes(name)), 'viewed bytes differ from the entry');
    });
  }

  // Bytes of no known type are application/octet-stream, which a browser
  // saves rather than shows.
  test('view link of data/bytes.bin', async () => {
    await openListing();
    const file = await download(row('data/bytes.bin').locator('td:first-child a'));
    assert.ok(file.bytes.equals(entryBytes('data/bytes.bin')), 'viewed bytes differ from the entry');
  });

  test('a viewed HTML entry renders, and its script does not run', async () => {
    await openListing();
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url().startsWith(listingUrl + '?0')),
      row('docs/guide.html').locator('td:first-child a').click(),
    ]);
    await page.waitForLoadState('load');
    const headers = await response.allHeaders();
    assert.equal(headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(headers['content-security-policy'], 'sandbox');
    assert.equal(await page.locator('h1').textContent(), 'Sample guide');
    assert.equal(await page.locator('#status').textContent(), 'static text');
    // The same page served as a plain file runs its script: the check above
    // would see it if the sandbox were missing.
    await page.goto(`${base}/static-guide.html`);
    await page.waitForFunction(() => document.title === 'script ran');
    assert.equal(await page.locator('#status').textContent(), 'script ran');
  });

  const saved = [
    ['docs/notes with spaces.txt', 'notes with spaces.txt'],
    ['images/pixel.png', 'pixel.png'],
    ['data/bytes.bin', 'bytes.bin'],
    ['names/a#b&c.txt', 'a#b&c.txt'],
    ['names/caf\u00e9 \u00fcn\u00efcode.txt', 'caf\u00e9 \u00fcn\u00efcode.txt'],
  ];
  for (const [name, fileName] of saved) {
    test(`Save link of ${name}`, async () => {
      await openListing();
      const file = await download(row(name).locator('td:nth-child(2) a'));
      assert.equal(file.name, fileName);
      assert.ok(file.bytes.equals(entryBytes(name)), 'saved bytes differ from the entry');
    });
  }

  test('whole-archive link downloads the file itself', async () => {
    await openListing();
    const file = await download(page.locator('a[href$="?download"]'));
    assert.equal(file.name, 'samples.zip');
    assert.ok(file.bytes.equals(readFileSync(join(docroot, 'samples.zip'))), 'download differs from the file');
  });
});

// Entries shown as what they are: each view announced by its name's type,
// opened in the browser as a visitor opens it.
describe('entries shown as what they are', () => {
  const media = manifest.archives.find((a) => a.path === 'media.zip');
  const mediaBytes = (name) => Buffer.from(media.entries.find((e) => e.name === name).data, 'base64');
  const view = (archive, name) => `${base}/${archive}?0${encodeURIComponent(name)}`;

  async function open(archive, name) {
    const response = await page.goto(view(archive, name));
    assert.equal(response.status(), 200);
    const headers = await response.allHeaders();
    assert.equal(headers['x-content-type-options'], 'nosniff');
    return { response, headers };
  }

  test('a PNG shows as an image of its real size', async () => {
    const { response, headers } = await open('media.zip', 'photo.PNG');
    assert.equal(headers['content-type'], 'image/png');
    assert.equal(headers['content-security-policy'], undefined);
    assert.ok((await response.body()).equals(mediaBytes('photo.PNG')));
    const size = await page.evaluate(async () => {
      const image = document.querySelector('img');
      await image.decode();
      return [image.naturalWidth, image.naturalHeight];
    });
    assert.deepEqual(size, [37, 23]);
  });

  test('UTF-8 text shows as text, umlauts right, its markup neither parsed nor run', async () => {
    const { headers } = await open('media.zip', 'umlauts.txt');
    assert.equal(headers['content-type'], 'text/plain; charset=utf-8');
    const shown = await page.evaluate(() => ({
      text: document.body.innerText,
      scripts: document.scripts.length,
      bold: document.querySelectorAll('b').length,
      marker: window.zipcgiMarker ?? null,
      title: document.title,
    }));
    assert.equal(shown.text.trimEnd(), mediaBytes('umlauts.txt').toString('utf8').trimEnd());
    assert.match(shown.text, /Grüße aus Köln: Äpfel, Öl, Übermut\./);
    assert.match(shown.text, /<script>/);
    assert.equal(shown.scripts, 0);
    assert.equal(shown.bold, 0);
    assert.equal(shown.marker, null);
    assert.notEqual(shown.title, 'script ran');
  });

  test('an archived HTML page shows, sandboxed: its script sets no marker', async () => {
    const { headers } = await open('media.zip', 'marked.html');
    assert.equal(headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(headers['content-security-policy'], 'sandbox');
    assert.equal(await page.locator('#shown').textContent(), 'archived page');
    assert.equal(await page.evaluate(() => window.zipcgiMarker ?? null), null);
    assert.equal(await page.title(), 'Marked page');
  });

  test('a PDF is announced as one and shows in the browser\'s viewer, not as a download', async () => {
    let downloaded = false;
    const onDownload = () => { downloaded = true; };
    page.on('download', onDownload);
    try {
      const { headers } = await open('media.zip', 'paper.pdf');
      assert.equal(headers['content-type'], 'application/pdf');
      assert.equal(headers['content-security-policy'], undefined);
      // The viewer takes the body over from the page: its length tells. A
      // browser takes the deflated entry in its gzip form, shorter.
      const length = Number(headers['content-length']);
      if (headers['content-encoding'] === 'gzip') {
        assert.ok(length > 18 && length < mediaBytes('paper.pdf').length, `gzip form of ${length} bytes`);
      } else {
        assert.equal(length, mediaBytes('paper.pdf').length);
      }
      // Chromium shows a PDF through its built-in viewer, a frame of its own
      // extension inside the page.
      const viewer = () => page.frames().some((f) => f.url().startsWith('chrome-extension://'));
      // Up to 20 s: the viewer starts late on a loaded machine.
      for (let waited = 0; !viewer() && waited < 20000; waited += 100) await page.waitForTimeout(100);
      assert.ok(viewer(), `no PDF viewer among ${page.frames().map((f) => f.url())}`);
      assert.equal(downloaded, false);
    } finally {
      page.off('download', onDownload);
    }
  });

  // Seeking an MP4 needs the view to answer Range, as the program does
  // behind every server.
  test('an MP4 plays in a <video> element and seeks, with a 206 in the server\'s log', async () => {
      assert.ok(existsSync(join(docroot, 'video.zip')), 'run-e2e makes video.zip with ffmpeg');
      const { headers } = await open('video.zip', 'clip.mp4');
      assert.equal(headers['content-type'], 'video/mp4');
      // The element's address spells the name another way (the program
      // decodes it), so that the browser fetches the clip as a media element
      // does, by ranges, rather than revalidate the copy it holds.
      const address = view('video.zip', 'clip.mp4').replace(/\.mp4$/, '%2Emp4');
      const played = await page.evaluate(async (src) => {
        document.body.replaceChildren();
        const video = document.createElement('video');
        video.muted = true;
        document.body.append(video);
        const event = (name) => new Promise((resolve, reject) => {
          video.addEventListener(name, resolve, { once: true });
          video.addEventListener('error', () => reject(new Error(`video error ${video.error?.code}`)), { once: true });
        });
        const loaded = event('loadedmetadata');
        video.src = src;
        await loaded;
        await video.play();
        const seeked = event('seeked');
        video.currentTime = video.duration / 2;
        await seeked;
        return { duration: video.duration, at: video.currentTime, width: video.videoWidth };
      }, address);
      assert.ok(played.duration > 5 && played.duration < 7, `duration ${played.duration}`);
      assert.ok(Math.abs(played.at - played.duration / 2) < 0.5, `at ${played.at}`);
      assert.equal(played.width, 320);
      const logFile = process.env.ZIPCGI_ACCESS_LOG;
      assert.ok(logFile && existsSync(logFile), 'the server keeps no access log');
      // lighttpd writes its log a second or so late (later on a loaded
      // machine: up to 20 s).
      const logged = () => readFileSync(logFile, 'utf8').split('\n').filter((l) => l.includes('video.zip?0clip'));
      let lines = logged();
      for (let waited = 0; !lines.some((l) => / 206 /.test(l)) && waited < 20000; waited += 100) {
        await page.waitForTimeout(100);
        lines = logged();
      }
      assert.ok(lines.some((l) => / 206 /.test(l)), `no 206 among:\n${lines.join('\n')}`);
    });
});

// More than 10,000 entries: the archive's address shows its top folder, and
// a visitor clicks down through the folders to an entry and views it.
describe('folder view in Chromium', () => {
  const large = manifest.archives.find((a) => a.path === 'large.zip');
  const target = large.entries[0];

  test('the address of a large archive shows its top folder; clicking down reaches an entry', async () => {
    const response = await page.goto(`${base}/large.zip`);
    assert.equal(response.status(), 200);
    const folders = page.locator('tbody tr.folder th a');
    assert.deepEqual(await folders.allTextContents(), ['tree/']);
    assert.match(await page.locator('tbody tr').nth(0).textContent(), new RegExp(`${large.count.toLocaleString('en-US')} files`));

    await folders.first().click();
    await page.waitForLoadState('load');
    assert.equal(await page.title(), 'large.zip / tree');
    const [folder, name] = target.name.split('/').slice(1);
    // 101 sub-folders of 100 entries (the last of one): all on the first page.
    assert.equal(await page.locator('tbody tr').count(), 101);
    await page.locator('tbody th a', { hasText: `${folder}/` }).click();
    await page.waitForLoadState('load');
    assert.equal(await page.title(), `large.zip / tree / ${folder}`);
    assert.equal(await page.locator('tbody tr').count(), 100);

    const [viewed] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('?0')),
      page.locator('tbody th a', { hasText: name }).click(),
    ]);
    assert.equal(viewed.status(), 200);
    assert.ok((await viewed.body()).equals(Buffer.from(target.data, 'base64')), 'viewed bytes differ from the entry');

    // The path links lead back to the top.
    await page.goBack();
    await page.locator('a', { hasText: 'large.zip' }).last().click();
    await page.waitForLoadState('load');
    assert.equal(await page.title(), 'large.zip');
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, 'folder.png'), fullPage: true });
  });

  test('a folder page\'s zip link saves the folder as one zip, its entries as the archive holds them', async () => {
    const folder = target.name.split('/')[1];
    const response = await page.goto(`${base}/large.zip?/tree/${folder}/`);
    assert.equal(response.status(), 200);
    const file = await download(page.locator('a', { hasText: 'Zip of this folder' }));
    assert.equal(file.name, `${folder}.zip`);
    // The checker compares each entry with the archive's own (zipfile,
    // unzip -t, bsdtar, 7z): 100 entries of 100 bytes or so.
    mkdirSync(artifacts, { recursive: true });
    const saved = join(artifacts, file.name);
    writeFileSync(saved, file.bytes);
    const checker = join(dirname(fileURLToPath(import.meta.url)), '..', 'support', 'folder_zip_check.py');
    const verdict = execFileSync('python3', [checker, join(docroot, 'large.zip'),
      Buffer.from(`tree/${folder}/`).toString('hex'), saved], { encoding: 'utf8' });
    assert.equal(verdict, 'checked 100 entries\n');
  });
});

// The folder page on a phone and without scripts: nothing wider than the
// viewport, and sorting, filtering and paging all work by links and a form.
describe('folder page at 412 px without JavaScript', () => {
  const large = manifest.archives.find((a) => a.path === 'large.zip');
  let context;
  let phone;

  before(async () => {
    // Names no line can hold: one word of 240 letters, a long folder, and
    // long UTF-8 words, in the served folder.
    execFileSync('python3', ['-c', [
      'import sys, zipfile',
      'with zipfile.ZipFile(sys.argv[1], "w") as z:',
      '    z.writestr("x" * 240 + ".txt", "long")',
      '    z.writestr("folder-" + "y" * 200 + "/inner.txt", "inner")',
      '    z.writestr("\u00fcbergr\u00f6\u00dfen" * 12 + ".txt", "utf-8")',
      '    z.writestr("a%20b #1 &amp; c.txt", "escapes")',
    ].join('\n'), join(docroot, 'long-names.zip')]);
    context = await browser.newContext({ viewport: { width: 412, height: 915 }, javaScriptEnabled: false });
    phone = await context.newPage();
    phone.setDefaultTimeout(30000);
  });

  after(async () => {
    await context?.close();
  });

  // What the page measures, read by the test's own script (which runs
  // even when the page's are off).
  const width = () => phone.evaluate(() => document.documentElement.scrollWidth);

  test('no folder page scrolls sideways at 412 px', async () => {
    for (const query of ['samples.zip?/', 'long-names.zip?/', 'long-names.zip?/!s=-size', 'large.zip', 'large.zip?/tree/', 'large.zip?/tree/d000/!s=-size',
      'large.zip?/tree/d000/!q=f0000']) {
      const response = await phone.goto(`${base}/${query}`);
      assert.equal(response.status(), 200, query);
      assert.ok(await width() <= 412, `${query}: scrollWidth ${await width()}`);
      // The headings that sort stay in sight, as a line of links.
      for (const heading of ['Name', 'Size', 'Modified']) {
        assert.ok(await phone.locator('thead a', { hasText: heading }).isVisible(), `${query}: ${heading}`);
      }
      assert.equal(await phone.locator('script').count(), 0, query);
    }
    // The large archive's address says why it shows its top folder.
    await phone.goto(`${base}/large.zip`);
    assert.match(await phone.locator('p.note').textContent(), /more than 10,000 entries/);
  });

  test('sorting, filtering and paging work with JavaScript off', async () => {
    const folder = large.entries[0].name.split('/')[1];
    await phone.goto(`${base}/large.zip?/tree/${folder}/`);
    const names = () => phone.locator('tbody th a').allTextContents();
    const byName = await names();
    assert.equal(byName.length, 100);
    assert.deepEqual([...byName].sort(), byName);

    // The Size heading sorts, largest first.
    await phone.locator('thead a', { hasText: 'Size' }).click();
    await phone.waitForLoadState('load');
    assert.match(phone.url(), /!s=-size$/);
    const sizes = await phone.locator('tbody td.num:not(.packed)').evaluateAll(
      (cells) => cells.map((c) => Number(c.title.replace(/[^0-9]/g, ''))));
    assert.deepEqual([...sizes].sort((a, b) => b - a), sizes);
    assert.equal(sizes.length, 100);
    assert.ok(sizes.every((size) => size > 0));

    // The filter form, sent by the browser itself, keeps the order.
    const part = byName[7].slice(0, 5);
    await phone.locator('input[name=q]').fill(part.toUpperCase());
    await phone.locator('button', { hasText: 'Filter' }).click();
    await phone.waitForLoadState('load');
    const filtered = await names();
    const expected = byName.filter((n) => n.includes(part));
    assert.ok(expected.length > 0 && expected.length < 100);
    assert.equal(filtered.length, expected.length);
    assert.deepEqual([...filtered].sort(), [...expected].sort());
    assert.match(await phone.locator('p.where').textContent(), new RegExp(`of ${expected.length} `));
    assert.match(await phone.locator('caption').textContent(), /largest first/);

    // Paging both ways: tree/ has 101 rows, so a page that ends before
    // d050/ leads forwards to the rest and back again.
    await phone.goto(`${base}/large.zip?/tree/!b=d050`);
    assert.equal((await names()).length, 50);
    assert.equal(await phone.locator('a[rel=prev]').count(), 0);
    await phone.locator('a[rel=next]').click();
    await phone.waitForLoadState('load');
    assert.deepEqual((await names())[0], 'd050/');
    await phone.locator('a[rel=prev]').click();
    await phone.waitForLoadState('load');
    assert.equal((await names()).length, 50);
    assert.match(await phone.locator('p.where').textContent(), /^entries 1–50 of 101 /);
  });
});

// The gzip form is checked as it goes out: Chromium does not check a gzip
// trailer, so a damaged entry's member must end short, which fetch()
// reports as a failed load; the sound one arrives whole. The archive is
// http_checks.py's, written into the served folder.
describe('gzip forms in Chromium', () => {
  let soundDigest;

  before(() => {
    const here = new URL('.', import.meta.url).pathname;
    soundDigest = execFileSync('python3', ['-c', [
      'import hashlib, sys',
      'sys.path.insert(0, sys.argv[1])',
      'import http_checks',
      'http_checks.DOCROOT = sys.argv[2]',
      'http_checks.write_gzip_damaged_archive()',
      'print(hashlib.sha256(http_checks.GZIP_TEXT).hexdigest())',
    ].join('\n'), here, docroot], { encoding: 'utf8' }).trim();
  });

  // What fetch() in the page makes of an entry: its status, coding and
  // digest, or the error it rejects with.
  const fetched = (query) => page.evaluate(async (url) => {
    try {
      const response = await fetch(url, { cache: 'no-store' });
      const digest = await crypto.subtle.digest('SHA-256', await response.arrayBuffer());
      return {
        status: response.status,
        coding: response.headers.get('content-encoding'),
        digest: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join(''),
      };
    } catch (error) {
      return { error: String(error) };
    }
  }, `${base}/gzip-damaged.zip?${query}`);

  test('a damaged entry fails to load; the sound one loads whole', async () => {
    await openListing();
    for (const mode of ['0', '1']) {
      const sound = await fetched(`${mode}sound.txt`);
      assert.deepEqual(sound, { status: 200, coding: 'gzip', digest: soundDigest }, `${mode}sound.txt`);
      for (const name of ['flipped.txt', 'cut.txt']) {
        const damaged = await fetched(`${mode}${name}`);
        assert.ok(damaged.error, `${mode}${name} loaded: ${JSON.stringify(damaged)}`);
      }
    }
  });
});
