#!/usr/bin/env node
// capture-apk.mjs - records an Android device's screen with adb, for an app's film.
import { isMain, toolArgs, fail, run, onPath } from "./render-video.mjs";

const HELP = `Usage: node video/capture-apk.mjs --out take.mp4 --seconds S [--serial ID] [--install app.apk]
Records the connected device (or emulator) with adb's screenrecord (at most 180 s) and pulls
the file. --install puts the APK on the device first. Needs adb (Debian's adb package) and a
device that "adb devices" lists.
  --help   this text`;

async function main() {
  const o = toolArgs(HELP);
  const secs = Math.min(180, Number(o.seconds));
  if (!o.out || !(secs > 0)) fail(HELP);
  const adb = onPath("adb");
  if (!adb) fail("adb is not installed, so nothing was recorded: install the adb package and connect the device.", 2);
  const pick = o.serial ? ["-s", String(o.serial)] : [];
  const devices = await run(adb, ["devices"]);
  if (!/\tdevice\b/.test(devices.stdout)) fail("No device: connect one with USB debugging on (or start an emulator) until \"adb devices\" lists it.", 2);
  if (o.install) {
    const i = await run(adb, [...pick, "install", "-r", String(o.install)]);
    if (i.code !== 0) fail(`adb could not install ${o.install}: ${(i.stdout + i.stderr).trim()}`);
  }
  const remote = "/sdcard/kit-take.mp4";
  const rec = await run(adb, [...pick, "shell", "screenrecord", "--time-limit", String(secs), remote]);
  if (rec.code !== 0) fail(`screenrecord failed: ${(rec.stdout + rec.stderr).trim()}`);
  const pull = await run(adb, [...pick, "pull", remote, String(o.out)]);
  await run(adb, [...pick, "shell", "rm", "-f", remote]);
  if (pull.code !== 0) fail(`adb could not pull the take: ${pull.stderr.trim()}`);
  console.log(`Recorded: ${o.out}. Next: node video/check-take.mjs ${o.out}`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`capture-apk failed: ${e.message}`));
