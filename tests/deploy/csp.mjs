// The pages through the front in headless Chromium, under the front's
// Content-Security-Policy: every page must load with the policy in force
// and without a single violation (the browser reports each one both as a
// console error and as a securitypolicyviolation event).
// Usage: node csp.mjs BASE_URL PATH...   (the page at each PATH; a path
// answering an error status is checked all the same)
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'browser', 'package.json'));
const { chromium } = require('playwright-core');

const [base, ...paths] = process.argv.slice(2);
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
const browser = await chromium.launch({ executablePath, headless: true, timeout: 60_000 });
let failures = 0;
try {
  const context = await browser.newContext();
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  for (const path of paths) {
    const page = await context.newPage();
    const reported = [];
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) reported.push(m.text());
    });
    const res = await page.goto(base + path, { waitUntil: 'load', timeout: 30_000 });
    const policy = res.headers()['content-security-policy'] || '';
    const events = await page.evaluate(() => window.__violations);
    // The style sheet applied: the page is drawn as designed, not unstyled.
    const styled = await page.evaluate(() => getComputedStyle(document.body).margin === '0px');
    const problems = [];
    if (!policy.includes("default-src 'none'")) problems.push(`no restrictive policy (got "${policy}")`);
    if (!styled) problems.push('the inline style sheet was not applied');
    problems.push(...reported, ...events);
    if (problems.length) {
      failures++;
      console.log(`FAIL ${path} (${res.status()}): ${problems.join('; ')}`);
    } else {
      console.log(`ok   ${path} (${res.status()}): no policy violation`);
    }
    await page.close();
  }
} finally {
  await browser.close();
}
process.exit(failures === 0 ? 0 : 1);
