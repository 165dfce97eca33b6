// The user's custom modes and commands and the skills list, as the page last read them,
// shared by the mode menu, the "/" menu of the composers and the editors. A change made in
// an editor reads the lists again and tells every listener.
import { invoke } from '../shared/bridge.js';

const listeners = new Set();
export const mods = { commands: [], modes: [] };

export function onModsChange(f) {
  listeners.add(f);
  return () => listeners.delete(f);
}

export async function reloadMods() {
  try {
    const got = await invoke('mods_get');
    mods.commands = Array.isArray(got && got.commands) ? got.commands : [];
    mods.modes = Array.isArray(got && got.modes) ? got.modes : [];
  } catch (_) {
    // An unreadable answer keeps what was shown; the editors report their own errors.
  }
  for (const f of listeners) f();
  return mods;
}

// The skills the agent can use here, switched on, for the "/" menu.
export async function enabledSkills(project) {
  const list = await invoke('skills_list', { project: project || null });
  return (Array.isArray(list) ? list : []).filter((s) => s && s.enabled);
}

// The text a typed command becomes: its prompt, then the words typed after it. Anything
// that is not a known command stays as typed.
export function expandCommand(text) {
  const m = /^\/([a-z0-9-]+)(?:\s+([\s\S]*))?$/.exec(text.trim());
  if (!m) return text;
  const command = mods.commands.find((c) => c.name === m[1]);
  if (!command) return text;
  const rest = (m[2] || '').trim();
  return rest ? `${command.prompt}\n\n${rest}` : command.prompt;
}
