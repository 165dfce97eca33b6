#!/usr/bin/env node
// Answers "session list --format json -n 1" and "session export ID" the way the tests ask
// through BRIND_FIXTURE_CLI: warn, empty, badid, slashid, synthetic, big, huge, hang, notitle.
'use strict';
const mode = process.env.BRIND_FIXTURE_CLI || 'warn';
const args = process.argv.slice(2);
const out = (s) => process.stdout.write(s);

if (mode === 'hang') setInterval(() => {}, 1000);
else if (args[0] === 'session' && args[1] === 'list') {
  const ids = { empty: [], badid: [{ id: 'a b' }], slashid: [{ id: 'a/b' }] };
  out('Warning: a newer version is available\n');
  out(JSON.stringify(ids[mode] || [{ id: 'ses_01-A', title: 'x' }]) + '\n');
} else if (args[0] === 'session' && args[1] === 'export') {
  const part = (text, extra) => Object.assign({ type: 'text', text }, extra || {});
  let messages = [
    { info: { role: 'user' }, parts: [part('  Build the parser  ')] },
    { info: { role: 'assistant' }, parts: [part('First part.'), { type: 'tool', text: 'ran ls' }, part('Second part.')] },
    { role: 'system', parts: [part('You are a CLI.')] },
    { info: { role: 'tool' }, parts: [part('tool output')] },
    { info: { role: 'user' }, parts: [part('   ')] },
    { info: { role: 'assistant' }, parts: [part('hidden', { synthetic: true })] },
  ];
  if (mode === 'synthetic') messages = [{ info: { role: 'user' }, parts: [part('x', { synthetic: true }), { type: 'file' }] }];
  if (mode === 'big') messages = [{ info: { role: 'user' }, parts: [part('\u20ac' + 'y'.repeat(600000))] }];
  if (mode === 'huge') messages = Array.from({ length: 5000 }, () => ({ info: { role: 'user' }, parts: [part('z'.repeat(1000))] }));
  const value = { info: mode === 'notitle' ? {} : { title: 'Parser work' }, messages };
  out('Exporting session ' + args[2] + '...\n' + JSON.stringify(value) + '\n');
  if (mode === 'huge') out('done, exported 5000 messages\n');
}
