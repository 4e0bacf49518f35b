// README's screenshot (plot/screenshot.png): what `make plot` shows, taken
// in the system's headless Chromium.
//
//   node plot/screenshot.mjs BOARDSIM ADCPLOT ELF NODE_MODULES OUT.png
//
// Runs plot/simulate.sh as `make plot` does (its defaults, no ARGS or
// PLOT_ARGS), on a free port, opens the page at 1280 x 800 and takes the
// picture once the 10 s window has filled.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [boardsim, adcplot, elf, nodeModules, out] = process.argv.slice(2);
if (!out) {
  console.error('usage: node plot/screenshot.mjs BOARDSIM ADCPLOT ELF NODE_MODULES OUT.png');
  process.exit(2);
}
const { chromium } = createRequire(path.resolve(nodeModules, 'x.js'))('playwright-core');
const simulate = path.join(path.dirname(fileURLToPath(import.meta.url)), 'simulate.sh');

const run = spawn(simulate, [boardsim, adcplot, elf, '127.0.0.1:0'],
  { stdio: ['ignore', 'ignore', 'pipe'], detached: true, env: { ...process.env, PLOT_ARGS: '' } });
const stop = () => { try { process.kill(-run.pid, 'SIGINT'); } catch { /* gone already */ } };
try {
  const url = await new Promise((resolve, reject) => {
    let err = '';
    const timer = setTimeout(() => reject(new Error(`make plot did not start: ${err}`)), 20000);
    run.stderr.on('data', (chunk) => {
      err += chunk;
      const found = err.match(/plot on (http:\S+)/);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    });
    run.on('exit', (code) => reject(new Error(`make plot exited ${code}: ${err}`)));
  });
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium' });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('ain1-source')?.textContent, null, { timeout: 10000 });
  await new Promise((resolve) => setTimeout(resolve, 11000));
  await page.mouse.move(0, 0);
  await page.screenshot({ path: out });
  await browser.close();
  console.log(`${out}: ${url}`);
} finally {
  stop();
}
