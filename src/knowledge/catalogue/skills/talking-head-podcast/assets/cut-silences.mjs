#!/usr/bin/env node
// Cuts the silences out of a talking-head video or a podcast with ffmpeg.
//   node cut-silences.mjs IN OUT [--min-silence 0.6] [--noise -35dB] [--keep 0.15] [--dry-run]
// A pause longer than --min-silence seconds, quieter than --noise, is cut down to --keep
// seconds at each side, so speech never starts or ends abruptly.
import { spawnSync } from 'node:child_process';

const args = process.argv.slice(2);
const files = args.filter((a, i) => !a.startsWith('--') && !(args[i - 1] || '').startsWith('--') || args[i - 1] === '--dry-run');
const [input, output] = files;
if (!input || !output) { console.error('usage: node cut-silences.mjs IN OUT [options]'); process.exit(2); }
const opt = (name, fallback) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : fallback; };
const minSilence = Number(opt('--min-silence', '0.6')), noise = opt('--noise', '-35dB'), keep = Number(opt('--keep', '0.15'));

function run(cmd, cmdArgs) {
  const r = spawnSync(cmd, cmdArgs, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (r.error) { console.error(`${cmd} could not start: ${r.error.message}`); process.exit(1); }
  return r;
}
const probe = run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', input]);
const duration = Number(probe.stdout.trim());
if (!duration) { console.error(`could not read the duration of ${input}`); process.exit(1); }

const detect = run('ffmpeg', ['-hide_banner', '-i', input, '-af', `silencedetect=noise=${noise}:d=${minSilence}`, '-f', 'null', '-']);
const silences = [];
let start = null;
for (const line of detect.stderr.split('\n')) {
  const s = line.match(/silence_start: ([\d.]+)/); if (s) start = Number(s[1]);
  const e = line.match(/silence_end: ([\d.]+)/); if (e && start !== null) { silences.push([start, Number(e[1])]); start = null; }
}
if (start !== null) silences.push([start, duration]);

const segments = [];
let from = 0;
for (const [a, b] of silences) {
  const cutStart = a + keep, cutEnd = b - keep;
  if (cutEnd - cutStart <= 0.05) continue;
  if (cutStart > from) segments.push([from, cutStart]);
  from = cutEnd;
}
if (from < duration) segments.push([from, duration]);
const kept = segments.reduce((t, [a, b]) => t + b - a, 0);
console.log(`${silences.length} pauses; keeping ${segments.length} parts, ${kept.toFixed(1)} of ${duration.toFixed(1)} s`);
if (args.includes('--dry-run')) { for (const [a, b] of segments) console.log(`${a.toFixed(2)} - ${b.toFixed(2)}`); process.exit(0); }

const select = segments.map(([a, b]) => `between(t,${a.toFixed(3)},${b.toFixed(3)})`).join('+');
const r = run('ffmpeg', ['-hide_banner', '-y', '-i', input,
  '-vf', `select='${select}',setpts=N/FRAME_RATE/TB`, '-af', `aselect='${select}',asetpts=N/SR/TB`,
  '-c:v', 'libx264', '-crf', '18', '-preset', 'medium', '-c:a', 'aac', '-b:a', '192k', output]);
if (r.status !== 0) { console.error(r.stderr.split('\n').slice(-15).join('\n')); process.exit(1); }
console.log(`wrote ${output}`);
