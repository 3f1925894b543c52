// The administrator's walk through the web interface: logs in through the form, takes the
// screenshots asked for, visits every page of the list, then submits every settings form of the
// form pages without editing it and compares the parameter file before and after each submit.
//
// args: base (the device's URL), name, pwd, prefix (of the screenshot names), shots (paths),
// paths (visited in order), formPages (paths), paramsFile (the daemon's params.dat as this
// process sees it), skipActions (form action paths that are never submitted).
//
// Facts: per screenshot "disconnect-forms PATH N" (the start page's disconnect buttons) and
// "narrow-cells PATH N" (list table cells squeezed to a letter's width); "offered PATH" per page the sitemap links to; "status PATH CODE" per visited page; per submitted form "form PAGE#I CODE BYTES" with
// the size of the whole request as sent (request line, headers, body); "changed PAGE#I DIFF"
// when the parameter file changed; "headinfo PAGE#I TEXT" with the posted form when the answer
// says that parameters have been changed.
'use strict';

const fs = require('fs');
const { run, login } = require('./harness');

// The submit buttons that send the form as it stands: those without a name of their own (named
// ones ask for an action: scan, check mail now, clear, delete, disconnect).
const kPlainSubmit = 'input[type="submit"]:not([name]), button[type="submit"]:not([name])';

// The lines of a that b lacks and those of b that a lacks, as "-line" and "+line".
function diffLines(a, b) {
  const before = a.split('\n');
  const after = b.split('\n');
  return [
    ...before.filter((l) => !after.includes(l)).map((l) => `-${l}`),
    ...after.filter((l) => !before.includes(l)).map((l) => `+${l}`),
  ].join(' | ');
}

// The settings forms of the loaded page that are submitted: those that post action=set to a path
// that is not skipped, without a file upload, with a plain submit button. Their indexes among the
// page's forms.
async function settingsForms(t, skipActions) {
  return t.page.$$eval(
    'form',
    (forms, [plain, skipped]) =>
      forms
        .map((form, index) => ({ form, index }))
        .filter(({ form }) => {
          // The attribute: form.action would be the form's field named "action".
          const target = new URL(form.getAttribute('action') || '', document.baseURI);
          const action = target.pathname.replace(/_[a-z]{2}(\.\w+)$/, '$1');
          return (
            form.method === 'post' &&
            form.enctype !== 'multipart/form-data' &&
            !skipped.includes(action) &&
            form.querySelector('input[name="action"][value="set"]') !== null &&
            form.querySelector(plain) !== null
          );
        })
        .map(({ index }) => index),
    [kPlainSubmit, skipActions],
  );
}

// The size of a request as it goes out: request line, header lines, blank line, body.
async function requestBytes(request) {
  const url = new URL(request.url());
  let bytes = `${request.method()} ${url.pathname}${url.search} HTTP/1.1\r\n`.length + 2;
  for (const { name, value } of await request.headersArray()) bytes += name.length + value.length + 4;
  const body = request.postDataBuffer();
  return bytes + (body ? body.length : 0);
}

// Submits form `index` of the page at path unchanged; reports its answer, its size and what it
// did to the parameter file.
async function submitUnchanged(t, base, path, index, paramsFile) {
  const label = `${path}#${index}`;
  await t.goto(`${base}${path}`);
  const before = fs.readFileSync(paramsFile);
  const form = t.page.locator('form').nth(index);
  const [request] = await Promise.all([
    t.page.waitForRequest((r) => r.method() === 'POST' && r.isNavigationRequest()),
    t.page.waitForNavigation({ waitUntil: 'load' }),
    form.locator(kPlainSubmit).first().click(),
  ]);
  const response = await request.response();
  t.fact('form', `${label} ${response ? response.status() : 0} ${await requestBytes(request)}`);
  const after = fs.readFileSync(paramsFile);
  if (!before.equals(after)) t.fact('changed', `${label} ${diffLines(before.toString(), after.toString())}`);
  const info = await t.page.locator('text=Parameters have been changed').count();
  if (info) t.fact('headinfo', `${label} Parameters have been changed. (posted ${request.postData()})`);
}

run(async (t) => {
  const { base, name, pwd, prefix = 'walk', shots = [], paths = [], formPages = [] } = t.args;
  await login(t, base, name, pwd);
  for (const path of shots) {
    const response = await t.goto(`${base}${path}`);
    t.fact('shot-status', `${path} ${response ? response.status() : 0}`);
    t.fact('disconnect-forms', `${path} ${await t.page.locator('form:has(input[name="disconnect"])').count()}`);
    // A list table's column narrower than a letter and a half wraps its texts letter by letter.
    const narrow = await t.page.$$eval('table.list th, table.list td', (cells) =>
      cells.filter((cell) => {
        const style = getComputedStyle(cell);
        const content =
          cell.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return cell.textContent.trim().length > 2 && content < 1.5 * parseFloat(style.fontSize);
      }).length,
    );
    t.fact('narrow-cells', `${path} ${narrow}`);
    await t.shot(`${prefix}${path.replace(/[/.]/g, '-')}`);
  }
  // The pages the sitemap offers on this model (those of features it lacks are left out).
  await t.goto(`${base}/sitemap.html`);
  const offered = await t.page.$$eval('main a[href]', (links) =>
    links.map((a) => new URL(a.href).pathname.replace(/_[a-z]{2}(\.\w+)$/, '$1')),
  );
  for (const path of new Set(offered)) t.fact('offered', path);
  for (const path of paths) {
    const response = await t.goto(`${base}${path}`).catch((error) => {
      t.problem(`${path}: ${error.message.split('\n')[0]}`);
      return undefined;
    });
    if (response !== undefined) t.fact('status', `${path} ${response ? response.status() : 0}`);
  }
  for (const path of formPages) {
    await t.goto(`${base}${path}`);
    for (const index of await settingsForms(t, t.args.skipActions || [])) {
      await submitUnchanged(t, base, path, index, t.args.paramsFile).catch((error) =>
        t.problem(`${path}#${index}: ${error.message.split('\n')[0]}`),
      );
    }
  }
});
