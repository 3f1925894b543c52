// Opens the WLAN page, finds the scan list entry whose SSID cell shows args.ssid, clicks the copy
// control of that entry and reads back the network name field. A dialog fails the run through
// the harness; an element that only the SSID's markup makes (an <img src="x">) is reported.
//
// args: base (the device's URL), name, pwd, ssid, prefix (of the screenshot name).
// Facts: "entries N" (scan list rows showing the SSID), "controls N" (clickable elements in the
// first of them), "wifi_name JSON" (the field's value after the click, as a JSON string),
// "injected N" (injected elements on the page).
'use strict';

const { run, login } = require('./harness');

run(async (t) => {
  const { base, name, pwd, ssid, prefix = 'wlan' } = t.args;
  await login(t, base, name, pwd);
  await t.goto(`${base}/network/wlan.html`);
  const rows = t.page.locator('tr').filter({
    has: t.page.locator('td').filter({ hasText: new RegExp(`^${ssid.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }),
  });
  t.fact('entries', await rows.count());
  await t.shot(`${prefix}-wlan`);
  if ((await rows.count()) > 0) {
    const controls = rows
      .first()
      .locator('button, input[type="button"], input[type="submit"], a, [onclick]');
    t.fact('controls', await controls.count());
    if ((await controls.count()) > 0) await controls.first().click();
  }
  t.fact('wifi_name', JSON.stringify(await t.page.locator('#wifi_name').inputValue()));
  t.fact('injected', await t.page.locator('img[src="x"]').count());
});
