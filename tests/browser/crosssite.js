// Opens a page of another site whose form posts a login (name, pwd, action=set) to the
// device, submits it, and reports the session cookie the browser holds for the device then;
// as the control, the same browser then logs in through the device's own form.
//
// args: page (the foreign page's URL), device (the device's URL), name, pwd.
'use strict';

const { run, login, sessionCookie } = require('./harness');

run(async (t) => {
  const { page, device, name, pwd } = t.args;
  await t.goto(page);
  await Promise.all([
    t.page.waitForURL((url) => url.href.startsWith(device), { waitUntil: 'load' }),
    t.page.locator('[type="submit"]').click(),
  ]);
  t.fact('url', t.page.url());
  t.fact('SessKey', await sessionCookie(t, device));
  t.fact('own-form-SessKey', await login(t, device, name, pwd));
});
