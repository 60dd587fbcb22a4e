// The site in a real browser: headless Chromium loads the front page,
// follows an article link and the day links, checks that nothing overflows
// horizontally on a phone and on a desktop, and keeps screenshots of both
// widths. Usage: node site.test.mjs BASE_URL ARTIFACT_DIR
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const base = process.argv[2] ?? 'http://127.0.0.1:8080';
const artifacts = process.argv[3] ?? 'artifacts';
mkdirSync(artifacts, { recursive: true });

const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
const browser = await chromium.launch({ executablePath, headless: true, timeout: 60_000 });

let failures = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (err) {
    failures++;
    console.log(`FAIL ${name}\n     ${String(err.stack || err).split('\n').join('\n     ')}`);
  }
}

async function noHorizontalOverflow(page, what) {
  const { scrollWidth, innerWidth } = await page.evaluate(() => ({
    scrollWidth: document.scrollingElement.scrollWidth,
    innerWidth: window.innerWidth,
  }));
  assert.ok(scrollWidth <= innerWidth, `${what}: scrollWidth ${scrollWidth} > innerWidth ${innerWidth}`);
}

async function open(page, path) {
  const res = await page.goto(base + path, { waitUntil: 'load', timeout: 30_000 });
  assert.equal(res.status(), 200, `${path} answered ${res.status()}`);
  assert.equal(res.headers()['content-type'], 'text/html; charset=utf-8');
  return res;
}

try {
  for (const width of [375, 1280]) {
    const context = await browser.newContext({ viewport: { width, height: 800 } });
    const page = await context.newPage();

    await check(`${width}px: front page lists today's articles`, async () => {
      await open(page, '/');
      assert.equal(await page.getAttribute('html', 'lang'), 'bs');
      assert.equal((await page.textContent('h1')).trim(), 'Pocetna');
      assert.ok((await page.locator('main').count()) === 1, 'one main landmark');
      const links = page.locator('ol.list h2 a');
      assert.ok((await links.count()) >= 10, 'the sample day has articles');
      await noHorizontalOverflow(page, 'front page');
      await page.screenshot({ path: join(artifacts, `front-${width}.png`), fullPage: true });
    });

    await check(`${width}px: an article link opens its article`, async () => {
      await open(page, '/');
      const first = page.locator('ol.list h2 a').first();
      const title = (await first.textContent()).trim();
      await Promise.all([page.waitForURL(/\/[0-9]+\/[^/]+$/), first.click()]);
      assert.equal((await page.textContent('h1')).trim(), title);
      const source = page.locator('p.origin a');
      assert.match(await source.getAttribute('href'), /^https?:\/\//);
      assert.ok((await page.locator('.content').innerText()).trim().length > 10, 'content shown');
      await noHorizontalOverflow(page, 'article page');
      await page.screenshot({ path: join(artifacts, `article-${width}.png`), fullPage: true });
    });

    await check(`${width}px: day links walk back and return to today`, async () => {
      await open(page, '/');
      await Promise.all([page.waitForURL(/\/dan\/\d{4}-\d{2}-\d{2}$/), page.locator('nav.days a[rel=prev]').first().click()]);
      const day = new URL(page.url()).pathname.slice(5);
      assert.equal((await page.textContent('h1')).trim(), `Zarnik na dan ${day}`);
      assert.ok((await page.locator('ol.list h2 a').count()) >= 10, 'yesterday has articles');
      await noHorizontalOverflow(page, 'day page');
      await page.screenshot({ path: join(artifacts, `day-${width}.png`), fullPage: true });
      // Yesterday's following day is today's front page.
      await Promise.all([page.waitForURL(base + '/'), page.locator('nav.days a[href="/"]').first().click()]);
      assert.equal((await page.textContent('h1')).trim(), 'Pocetna');
    });

    await check(`${width}px: the skip link is the first stop of the keyboard and shows`, async () => {
      await open(page, '/');
      await page.keyboard.press('Tab');
      const focused = await page.evaluate(() => {
        const el = document.activeElement;
        const box = el.getBoundingClientRect();
        return { cls: el.className, top: box.top, outline: getComputedStyle(el).outlineStyle };
      });
      assert.equal(focused.cls, 'skip');
      assert.ok(focused.top >= 0, 'the focused skip link is on screen');
      assert.notEqual(focused.outline, 'none', 'a focus outline is drawn');
    });

    await check(`${width}px: dark scheme follows the system preference`, async () => {
      await open(page, '/');
      const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      await page.emulateMedia({ colorScheme: 'light' });
      const light = await bg();
      await page.emulateMedia({ colorScheme: 'dark' });
      const dark = await bg();
      assert.notEqual(light, dark);
      await page.screenshot({ path: join(artifacts, `front-dark-${width}.png`) });
      await page.emulateMedia({ colorScheme: 'light' });
    });

    await context.close();
  }
} finally {
  await browser.close();
}

console.log(failures === 0 ? 'browser: all checks passed' : `browser: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
