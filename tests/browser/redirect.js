// Opens a page over plain HTTP and waits for the browser to arrive on HTTPS by itself (the
// redirector page's delayed switch); reports the URLs before and after.
//
// args: url (a plain-HTTP page of the device).
'use strict';

require('./harness').run(async (t) => {
  await t.goto(t.args.url);
  t.fact('first', t.page.url());
  await t.page.waitForURL(/^https:/, { waitUntil: 'load' });
  t.fact('url', t.page.url());
});
