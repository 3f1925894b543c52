// The shared harness of the browser scenarios: starts Debian's Chromium headless through
// playwright-core with a fresh profile, watches every page of the context for dialogs, page
// errors and console errors, and reports in lines on standard output:
//
//   fact NAME VALUE     something the scenario saw (a URL, a cookie), for the calling test
//   shot PATH           a screenshot that was written
//   problem TEXT        a dialog, page error, console error or failed step
//   result ok|fail      the last line; the exit status is 0 only for "ok"
//
// A scenario is called as `node SCRIPT ARGS.json`; the file holds the scenario's arguments
// (base URLs and the like) and is handed to the scenario function as `args`.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

// Chromium's flags on a machine without a display, a GPU or a way out to the internet.
const kChromiumFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// How long a single navigation or wait may take (ms).
const kStepTimeout = 10000;

// Prints one report line; newlines in the value are escaped so that a line stays a line.
function line(kind, text) {
  process.stdout.write(`${kind} ${String(text).replace(/\n/g, '\\n')}\n`);
}

// The directory for screenshots: KVD_SCREENSHOT_DIR, else the one in the arguments, else the
// system's temporary directory.
function screenshotDir(args) {
  const dir = process.env.KVD_SCREENSHOT_DIR || args.screenshotDir || os.tmpdir();
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Watches a page: every dialog is recorded as a problem and dismissed (so that nothing waits
// for it), as are uncaught page errors and console messages of type error.
function watch(page, problems) {
  page.on('dialog', async (dialog) => {
    problems.push(`dialog ${dialog.type()} "${dialog.message()}" on ${page.url()}`);
    await dialog.dismiss().catch(() => {});
  });
  page.on('pageerror', (error) => problems.push(`page error "${error.message}" on ${page.url()}`));
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    // The browser asks for /favicon.ico on its own; a page that names no icon owes none. The
    // request may still be under way when the page is left, and its error then comes on the
    // next document with the icon's address only in the text.
    const source = message.location().url || '';
    if (/\/favicon\.ico$/.test(source) || /\/favicon\.ico\b/.test(message.text())) return;
    // The page's own status is the scenario's to judge (goto returns it), not a problem here.
    if (source === page.url() && /^Failed to load resource/.test(message.text())) return;
    problems.push(`console error "${message.text()}" on ${page.url()}`);
  });
}

// Logs in through the login form of base/index.html as a user does (fills in name and password,
// clicks the submit button) and waits for the page the answer leads to; the session cookie's
// value, or "(none)".
async function login(t, base, name, pwd) {
  await t.goto(`${base}/index.html`);
  const form = t.page.locator('form:has(input[name="pwd"])');
  await form.locator('input[name="name"]').fill(name);
  await form.locator('input[name="pwd"]').fill(pwd);
  await Promise.all([
    t.page.waitForURL((url) => !url.pathname.endsWith('/index.html'), { waitUntil: 'load' }),
    form.locator('[type="submit"]').first().click(),
  ]);
  return sessionCookie(t, base);
}

// The value of the SessKey cookie the browser holds for the URL, or "(none)".
async function sessionCookie(t, url) {
  const cookie = (await t.context.cookies(url)).find((c) => c.name === 'SessKey');
  return cookie ? cookie.value : '(none)';
}

// Leaves a document that has scheduled its own refresh for about:blank; other documents stay.
// The refresh may still fire while the document is being left; it ends on its own page then,
// and the next try leaves that one.
async function leave(target) {
  const refreshes = await target.locator('meta[http-equiv="refresh" i]').count().catch(() => 0);
  if (!refreshes) return;
  for (let attempt = 1; attempt <= 3 && target.url() !== 'about:blank'; attempt++) {
    const left = await target.goto('about:blank').then(
      () => true,
      (error) => {
        if (attempt >= 3 || !/interrupted by another navigation/.test(error.message)) throw error;
        return false;
      },
    );
    if (!left) await target.waitForLoadState('load').catch(() => {});
  }
}

// Runs a scenario: scenario(t) with t = { args, context, page, fact, problem, shot, goto }.
// The scenario throws to fail; problems recorded on the way fail it too.
async function run(scenario) {
  const args = process.argv[2] ? JSON.parse(fs.readFileSync(process.argv[2], 'utf8')) : {};
  const problems = [];
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kvd-chromium-'));
  let context = null;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.KVD_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: kChromiumFlags,
      ignoreHTTPSErrors: true,
      viewport: { width: 1280, height: 900 },
      timeout: 60000,
    });
    context.setDefaultTimeout(kStepTimeout);
    context.on('page', (page) => watch(page, problems));
    const page = context.pages()[0] || (await context.newPage());
    watch(page, problems);
    const t = {
      args,
      context,
      page,
      fact: (name, value) => line('fact', `${name} ${value}`),
      problem: (text) => problems.push(text),
      // A full-page screenshot named NAME.png in the screenshot directory.
      shot: async (name, target = page) => {
        const file = path.join(screenshotDir(args), `${name}.png`);
        await target.mouse.move(0, 0);  // no hover effect where the last click was
        await target.screenshot({ path: file, fullPage: true });
        line('shot', file);
      },
      // Opens a URL and waits until it has loaded; the response (null for a download). A
      // current document with a refresh of its own (the wait pages) is left for a blank one
      // first: its refresh would cut into the navigation to the URL when the device answers
      // after it fires.
      goto: async (url, target = page) => {
        await leave(target);
        return target.goto(url, { waitUntil: 'load' });
      },
    };
    await scenario(t);
  } catch (error) {
    problems.push(`failed: ${error && error.message ? error.message.split('\n')[0] : error}`);
  }
  if (context) await context.close().catch(() => {});
  fs.rmSync(profile, { recursive: true, force: true });
  for (const text of problems) line('problem', text);
  line('result', problems.length ? 'fail' : 'ok');
  process.exit(problems.length ? 1 : 0);
}

module.exports = { run, login, sessionCookie };
