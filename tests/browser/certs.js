// Uses the certificate pages as an administrator would: the overview, the CA certificate form
// with a file chosen in the file field and sent with its button, and the page of the device's
// own certificate, each with a screenshot.
//
// args: base (the device's URL), name, pwd, file (the CA certificate to upload), prefix (of the
// screenshot names).
// Facts: "overview STATUS", "upload URL" (where the form's answer landed), "uploaded TEXT" (the
// heading and common name the answer shows), "listed N" (CA rows of the overview afterwards),
// "own TEXT" (the common name on the own certificate's page).
'use strict';

const { run, login } = require('./harness');

run(async (t) => {
  const { base, name, pwd, file, prefix = 'certs' } = t.args;
  await login(t, base, name, pwd);
  const overview = await t.goto(`${base}/security/certificate.html`);
  t.fact('overview', overview ? overview.status() : 0);
  await t.shot(`${prefix}-overview`);

  await t.goto(`${base}/security/ca.html`);
  await t.page.locator('#file').setInputFiles(file);
  await Promise.all([
    t.page.waitForNavigation({ waitUntil: 'load' }),
    t.page.locator('form.settings input[type="submit"]').click(),
  ]);
  t.fact('upload', t.page.url());
  const cells = await t.page.locator('table.list td').first().textContent();
  t.fact('uploaded', `${await t.page.locator('h1').textContent()}: ${cells}`);
  await t.shot(`${prefix}-uploaded`);

  await t.goto(`${base}/security/certificate.html`);
  t.fact('listed', await t.page.locator('input[name="delete_ca"]').count());
  await t.shot(`${prefix}-listed`);

  await t.goto(`${base}/security/showcert.html`);
  t.fact('own', await t.page.locator('table.list td').first().textContent());
  await t.shot(`${prefix}-showcert`);
});
