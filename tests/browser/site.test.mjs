// The site in a real browser: headless Chromium loads the front page,
// follows an article link and the day links, checks that nothing overflows
// horizontally on a phone and on a desktop, that dates read day first, that
// paragraphs keep their own spacing, and keeps screenshots of both widths.
// Usage: node site.test.mjs BASE_URL ARTIFACT_DIR
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const base = process.argv[2] ?? 'http://127.0.0.1:8080';
// How many days the sample archive holds, ending today (run.sh fills it).
const sampleDays = Number(process.env.KW_SAMPLE_DAYS ?? 35);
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

// A day's date text as the reader reads it: "2022-03-14" -> "14. marta 2022.".
const months = ['januara', 'februara', 'marta', 'aprila', 'maja', 'juna', 'jula', 'augusta',
  'septembra', 'oktobra', 'novembra', 'decembra'];
function readableDay(text) {
  const [y, m, d] = text.split('-').map(Number);
  return `${d}. ${months[m - 1]} ${y}.`;
}

// Every article's time on the page: the relative label within a day, else the
// day-first date and time of its datetime, in the offset written there.
async function datesReadDayFirst(page) {
  const times = await page.$$eval('.meta time', (els) => els.map((e) => [e.getAttribute('datetime'), e.textContent]));
  assert.ok(times.length > 0, 'articles show a time');
  let dated = 0;
  for (const [datetime, text] of times) {
    const m = datetime.match(/^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/);
    assert.ok(m, `datetime ${datetime} is machine-readable`);
    if (/^Prije -?\d+ (minuta|sati)\.$/.test(text)) continue;
    assert.equal(text, `${+m[3]}. ${+m[2]}. ${m[1]}. u ${m[4]}:${m[5]}`, `the date of ${datetime}`);
    dated++;
  }
  return dated;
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
      await datesReadDayFirst(page);
      const labels = await page.$$eval('nav', (els) => els.map((e) => e.getAttribute('aria-label')));
      assert.equal(new Set(labels).size, labels.length, `navigation labels are unique: ${labels}`);
      assert.equal(await page.getAttribute('ol.list h2', 'dir'), 'auto');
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
      assert.equal(await page.getAttribute('h1', 'dir'), 'auto');
      assert.equal(await page.getAttribute('.content', 'dir'), 'auto');
      await datesReadDayFirst(page);
      await noHorizontalOverflow(page, 'article page');
      await page.screenshot({ path: join(artifacts, `article-${width}.png`), fullPage: true });
    });

    await check(`${width}px: day links walk back and return to today`, async () => {
      await open(page, '/');
      await Promise.all([page.waitForURL(/\/dan\/\d{4}-\d{2}-\d{2}$/), page.locator('nav.days a[rel=prev]').first().click()]);
      const day = new URL(page.url()).pathname.slice(5);
      assert.equal((await page.textContent('h1')).trim(), `Zarnik na dan ${readableDay(day)}`);
      assert.equal(await page.getAttribute('h1 time', 'datetime'), day);
      assert.ok((await page.locator('ol.list h2 a').count()) >= 10, 'yesterday has articles');
      await noHorizontalOverflow(page, 'day page');
      await page.screenshot({ path: join(artifacts, `day-${width}.png`), fullPage: true });
      // Yesterday's following day is today's front page.
      await Promise.all([page.waitForURL(base + '/'), page.locator('nav.days a[href="/"]').first().click()]);
      assert.equal((await page.textContent('h1')).trim(), 'Pocetna');
    });

    await check(`${width}px: older days show day-first dates; paragraphs keep their own spacing`, async () => {
      await open(page, '/');
      const yesterday = await page.getAttribute('nav.days a[rel=prev]', 'href');
      const before = new Date(Date.parse(yesterday.slice(5) + 'T12:00:00Z') - 86400e3).toISOString().slice(0, 10);
      await open(page, `/dan/${before}`);
      assert.ok((await datesReadDayFirst(page)) >= 10, 'the day before yesterday shows full dates');
      // An article written in paragraphs, each ended by a line feed: the
      // line break after each paragraph must not widen the gap between them.
      const hrefs = await page.$$eval('ol.list h2 a', (els) => els.map((e) => e.getAttribute('href')));
      let measured = 0;
      for (const href of hrefs) {
        await open(page, href);
        const gaps = await page.$$eval('.content > p + br + p', (ps) => ps.map((p) => {
          const prev = p.previousElementSibling.previousElementSibling;
          return [p.getBoundingClientRect().top - prev.getBoundingClientRect().bottom,
            parseFloat(getComputedStyle(prev).marginBottom)];
        }));
        for (const [gap, margin] of gaps) {
          assert.ok(Math.abs(gap - margin) < 1, `${href}: gap between paragraphs ${gap}px, margin ${margin}px`);
          measured++;
        }
        if (measured >= 2) break;
      }
      assert.ok(measured >= 2, 'an article in paragraphs was measured');
    });

    await check(`${width}px: the first article's missing neighbour is plain text, not struck through`, async () => {
      await open(page, '/');
      const yesterday = await page.getAttribute('nav.days a[rel=prev]', 'href');
      const first = new Date(Date.parse(yesterday.slice(5) + 'T12:00:00Z') - (sampleDays - 2) * 86400e3);
      await open(page, `/dan/${first.toISOString().slice(0, 10)}`);
      await open(page, await page.locator('ol.list h2 a').last().getAttribute('href'));
      const off = page.locator('.pager .off');
      assert.equal(await off.count(), 1, 'the first article has no previous one');
      assert.equal(await off.evaluate((e) => getComputedStyle(e).textDecorationLine), 'none');
      assert.equal(await page.locator('.pager a[rel=next]').count(), 1);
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
