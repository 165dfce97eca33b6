#!/usr/bin/env node
// Turns a timed transcript into SRT or VTT cues that read well on a phone.
//   node captions.mjs TRANSCRIPT.json OUT.srt|OUT.vtt [--max-chars 32] [--max-lines 2] [--min 1.0] [--max 6.0]
// TRANSCRIPT.json: an array of {start, end, text} (seconds), per word or per segment, or an
// object with such an array under "segments" or "words". Segments are split into words
// with their times spread evenly.
import { readFileSync, writeFileSync } from 'node:fs';

const args = process.argv.slice(2);
const [input, output] = args.filter((a, i) => !a.startsWith('--') && !(args[i - 1] || '').startsWith('--'));
if (!input || !output) { console.error('usage: node captions.mjs TRANSCRIPT.json OUT.srt|OUT.vtt [options]'); process.exit(2); }
const opt = (name, fallback) => { const i = args.indexOf(name); return i >= 0 ? Number(args[i + 1]) : fallback; };
const maxChars = opt('--max-chars', 32), maxLines = opt('--max-lines', 2), minDur = opt('--min', 1.0), maxDur = opt('--max', 6.0);

const raw = JSON.parse(readFileSync(input, 'utf8'));
const items = Array.isArray(raw) ? raw : raw.words || raw.segments || [];
const words = [];
for (const it of items) {
  const parts = String(it.text || it.word || '').trim().split(/\s+/).filter(Boolean);
  const span = (it.end - it.start) / Math.max(parts.length, 1);
  parts.forEach((w, i) => words.push({ text: w, start: it.start + i * span, end: it.start + (i + 1) * span }));
}

const cues = [];
let cur = null;
const lineOf = (ws) => ws.map((w) => w.text).join(' ');
function wrap(ws) {
  const lines = [[]];
  for (const w of ws) {
    const line = lines[lines.length - 1];
    if (line.length && lineOf([...line, w]).length > maxChars) lines.push([w]); else line.push(w);
  }
  return lines;
}
for (const w of words) {
  if (!cur) { cur = [w]; continue; }
  const next = [...cur, w];
  const tooLong = wrap(next).length > maxLines || w.end - cur[0].start > maxDur;
  const pause = w.start - cur[cur.length - 1].end > 0.6;
  const sentenceEnd = /[.!?]$/.test(cur[cur.length - 1].text) && cur[cur.length - 1].end - cur[0].start >= minDur;
  if (tooLong || pause || sentenceEnd) { cues.push(cur); cur = [w]; } else cur = next;
}
if (cur) cues.push(cur);

const vtt = output.endsWith('.vtt');
const stamp = (s) => {
  const ms = Math.max(0, Math.round(s * 1000));
  const p = (n, l = 2) => String(n).padStart(l, '0');
  return `${p(Math.floor(ms / 3600000))}:${p(Math.floor(ms / 60000) % 60)}:${p(Math.floor(ms / 1000) % 60)}${vtt ? '.' : ','}${p(ms % 1000, 3)}`;
};
const blocks = cues.map((c, i) => {
  const start = c[0].start;
  let end = Math.max(c[c.length - 1].end, start + minDur);
  if (cues[i + 1]) end = Math.min(end, cues[i + 1][0].start - 0.05);
  const text = wrap(c).map(lineOf).join('\n');
  return (vtt ? '' : `${i + 1}\n`) + `${stamp(start)} --> ${stamp(end)}\n${text}\n`;
});
writeFileSync(output, (vtt ? 'WEBVTT\n\n' : '') + blocks.join('\n'));
console.log(`wrote ${cues.length} cues to ${output}`);
