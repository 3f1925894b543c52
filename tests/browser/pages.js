// Visits pages one after the other in one tab; a dialog on any of them (the sign of markup that
// came through unescaped) fails the run through the harness, and so does an element that only
// the injected markup makes (an <img src="x">).
//
// args: base (the device's URL), paths (request paths, queries included, as a browser takes
// them).
'use strict';

require('./harness').run(async (t) => {
  for (const path of t.args.paths) {
    const response = await t.goto(`${t.args.base}${path}`).catch((error) => {
      t.problem(`${path}: ${error.message.split('\n')[0]}`);
      return undefined;
    });
    if (response === undefined) continue;
    t.fact('status', `${path} ${response ? response.status() : 0}`);
    const injected = await t.page.locator('img[src="x"]').count();
    if (injected) t.problem(`${path}: ${injected} injected <img> element(s)`);
  }
});
