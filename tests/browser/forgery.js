// Logs in, then opens pages of another site each of whose forms posts itself into the device as
// soon as it has loaded, and reports where each post left the browser; as the control, changes
// one field through the device's own form.
//
// args: base (the device's URL), name, pwd, pages (the foreign pages' URLs), own: { path, field,
// value } (the device's page, the field to fill in, its new value; optional).
// Facts: "landed PAGE URL" per foreign page, "own STATUS URL" for the device's own form.
'use strict';

const { run, login } = require('./harness');

run(async (t) => {
  const { base, name, pwd, pages, own } = t.args;
  await login(t, base, name, pwd);
  for (const page of pages) {
    // The page posts its form once it has loaded, so the browser is on the foreign page first.
    await t.page.goto(page, { waitUntil: 'commit' });
    await t.page.waitForURL((url) => url.href.startsWith(`${base}/`), { waitUntil: 'load' });
    t.fact('landed', `${page} ${t.page.url()}`);
  }
  if (!own) return;
  await t.goto(`${base}${own.path}`);
  const form = t.page.locator(`form:has([name="${own.field}"])`);
  await form.locator(`[name="${own.field}"]`).fill(own.value);
  const [response] = await Promise.all([
    t.page.waitForNavigation({ waitUntil: 'load' }),
    form.locator('[type="submit"]').first().click(),
  ]);
  // The answer to the post itself (the page may refresh itself later).
  t.fact('own', `${response ? response.status() : 0} ${response ? response.url() : ''}`);
});
