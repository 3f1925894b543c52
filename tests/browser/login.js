// Logs in through the login form of /index.html and reports where the browser lands and the
// session cookie it got, with screenshots of the login page and of that page; then takes a
// screenshot of each page named in args.shots.
//
// args: base (the device's URL), name, pwd, shots (paths), prefix (of the screenshot names).
'use strict';

const { run, login } = require('./harness');

run(async (t) => {
  const { base, name, pwd, shots = [], prefix = 'web' } = t.args;
  await t.goto(`${base}/index.html`);
  await t.shot(`${prefix}-login`);
  const key = await login(t, base, name, pwd);
  t.fact('url', t.page.url());
  t.fact('SessKey', key);
  await t.shot(`${prefix}-start`);
  for (const path of shots) {
    const response = await t.goto(`${base}${path}`);
    t.fact('status', `${path} ${response ? response.status() : 0}`);
    await t.shot(`${prefix}${path.replace(/[/.]/g, '-')}`);
  }
});
