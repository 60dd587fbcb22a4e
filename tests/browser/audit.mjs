// The site's pages as auditors see them: every page type (front, day,
// article) must score 100 in Lighthouse's accessibility, best-practices and
// SEO categories on a phone and on a desktop, and its markup must draw no
// error from the Nu HTML checker. Prints every score and every finding;
// the full Lighthouse reports are kept in ARTIFACT_DIR.
// Usage: node audit.mjs BASE_URL ARTIFACT_DIR
import lighthouse from 'lighthouse';
import desktopConfig from 'lighthouse/core/config/desktop-config.js';
import * as chromeLauncher from 'chrome-launcher';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const base = process.argv[2] ?? 'http://127.0.0.1:8080';
const artifacts = process.argv[3] ?? 'artifacts';
mkdirSync(artifacts, { recursive: true });
const categories = ['accessibility', 'best-practices', 'seo'];

async function html(path) {
  const res = await fetch(base + path);
  if (res.status !== 200) throw new Error(`${path} answered ${res.status}`);
  return res.text();
}

// The pages: the front page, the day before it (articles older than a day),
// an article, an article with no neighbours, and a day without articles.
const front = await html('/');
const dayPath = front.match(/<a href="(\/dan\/\d{4}-\d{2}-\d{2})" rel="prev"/)?.[1];
const articlePath = front.match(/<a href="(\/\d+\/[^"]+)"/)?.[1];
if (!dayPath || !articlePath) throw new Error('the front page links no day or no article');
const day = await html(dayPath);
const oldArticlePath = [...day.matchAll(/<a href="(\/\d+\/[^"]+)"/g)].at(-1)?.[1];
const pages = { front: '/', day: dayPath, article: articlePath };
const extra = { 'old-article': oldArticlePath, 'empty-day': '/dan/2999-01-01' };

let failures = 0;

// Lighthouse, each page type on both form factors.
const chrome = await chromeLauncher.launch({
  chromePath: process.env.CHROMIUM || '/usr/bin/chromium',
  chromeFlags: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
try {
  for (const [formFactor, config] of [['mobile', undefined], ['desktop', desktopConfig]]) {
    for (const [name, path] of Object.entries(pages)) {
      const run = await lighthouse(base + path, {
        port: chrome.port, output: 'json', logLevel: 'error', onlyCategories: categories,
      }, config);
      writeFileSync(join(artifacts, `lighthouse-${name}-${formFactor}.json`), run.report);
      const scores = categories.map((c) => `${c} ${Math.round((run.lhr.categories[c].score ?? 0) * 100)}`);
      const low = categories.filter((c) => run.lhr.categories[c].score !== 1);
      console.log(`${low.length ? 'FAIL' : 'ok  '} lighthouse ${formFactor} ${name} (${path}): ${scores.join(', ')}`);
      for (const c of low) {
        failures++;
        for (const ref of run.lhr.categories[c].auditRefs) {
          const a = run.lhr.audits[ref.id];
          if (ref.weight > 0 && a.score !== null && a.score < 1) console.log(`     ${c}: ${a.id}: ${a.title}`);
        }
      }
      if (run.lhr.runtimeError) {
        failures++;
        console.log(`     runtime error: ${run.lhr.runtimeError.message}`);
      }
    }
  }
} finally {
  await chrome.kill();
}

// The Nu HTML checker on the pages as served.
const dir = mkdtempSync(join(tmpdir(), 'kw-vnu-'));
try {
  const files = [];
  for (const [name, path] of Object.entries({ ...pages, ...extra })) {
    const file = join(dir, `${name}.html`);
    writeFileSync(file, await html(path));
    files.push(file);
  }
  const vnu = createRequire(import.meta.url)('vnu-jar'); // the path of vnu.jar
  let out;
  try {
    out = execFileSync('java', ['-jar', vnu, '--format', 'json', '--stdout', ...files], { encoding: 'utf8' });
  } catch (err) {
    out = err.stdout; // the checker exits 1 when it finds errors
    if (!out) throw err;
  }
  const messages = JSON.parse(out).messages;
  for (const [name, path] of Object.entries({ ...pages, ...extra })) {
    const mine = messages.filter((m) => m.url?.endsWith(`/${name}.html`));
    const errors = mine.filter((m) => m.type === 'error' || m.subType === 'fatal');
    console.log(`${errors.length ? 'FAIL' : 'ok  '} nu checker ${name} (${path}): ${errors.length} errors, ${mine.length - errors.length} warnings or notes`);
    for (const m of mine) console.log(`     ${m.type}${m.subType ? '/' + m.subType : ''} line ${m.lastLine}: ${m.message}`);
    failures += errors.length ? 1 : 0;
  }
  const stray = messages.filter((m) => !m.url);
  for (const m of stray) {
    failures++;
    console.log(`FAIL nu checker: ${m.type}: ${m.message}`);
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}

console.log(failures === 0 ? 'audit: all checks passed' : `audit: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
