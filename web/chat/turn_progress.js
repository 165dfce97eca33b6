// The words of a turn's progress: what the running call does now, and once the turn ends,
// what it changed and ran, read from its tool cards.
import { changeCounts } from './tool_bodies.js';

const VERBS = {
  read_file: 'Reading', list_dir: 'Listing', view_image: 'Looking at', glob: 'Finding', grep: 'Searching for',
  web_search: 'Searching the web for', edit_file: 'Editing', write_file: 'Writing', move_path: 'Moving',
  copy_path: 'Copying', delete_path: 'Deleting', make_dir: 'Creating', run_command: 'Running',
  check_project: 'Checking', git_commit: 'Committing', git_status: 'Reading the git status',
  git_add_all: 'Staging the changes', update_plan: 'Updating the plan',
  browser_open: 'Opening', browser_read: 'Reading the page', browser_click: 'Clicking', browser_press: 'Pressing',
  browser_hover: 'Pointing at', browser_type: 'Typing', browser_drag: 'Dragging', browser_scroll: 'Scrolling to',
  browser_upload: 'Uploading', browser_sequence: 'Working through steps', browser_screenshot: 'Looking at the page',
};

// "Running make test", "Editing src/main.cpp", "Calling mcp__x__y".
export function activityText(name, target) {
  const verb = VERBS[name] || `Calling ${name}`;
  return target && !name.startsWith('git_') ? `${verb} ${target}` : verb;
}

function succeeded(card) {
  return card.classList.contains('ok');
}

// The paths the turn's successful calls changed, in the order they were first changed.
export function changedPathsOf(cards, argsOf) {
  const paths = [];
  const add = (p) => {
    if (typeof p === 'string' && p && !paths.includes(p)) paths.push(p);
  };
  for (const card of cards) {
    if (!succeeded(card)) continue;
    const a = argsOf(card) || {};
    switch (card.dataset.tool) {
      case 'edit_file':
      case 'write_file':
      case 'delete_path':
        add(a.path);
        break;
      case 'move_path':
        add(a.from);
        add(a.to);
        break;
      case 'copy_path':
        add(a.to);
        break;
      default:
        break;
    }
  }
  return paths;
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// "2 files changed (+5 −3) · 1 command run · 12 s", or empty when the turn changed and ran
// nothing.
export function turnSummaryText(cards, elapsed, argsOf) {
  const files = changedPathsOf(cards, argsOf);
  let added = 0;
  let removed = 0;
  for (const card of cards) {
    if (!succeeded(card)) continue;
    const [del, ins] = changeCounts(card.dataset.tool, argsOf(card) || {});
    removed += del;
    added += ins;
  }
  const commands = cards.filter((c) => c.dataset.tool === 'run_command' && c.dataset.state !== 'refused').length;
  const parts = [];
  if (files.length) parts.push(`${plural(files.length, 'file', 'files')} changed (+${added} −${removed})`);
  if (commands) parts.push(`${plural(commands, 'command', 'commands')} run`);
  if (!parts.length) return '';
  parts.push(elapsed);
  return parts.join(' · ');
}
