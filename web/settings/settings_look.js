// The window-look screen: the page's theme (kept in the settings), the look of the agent's
// pointer in the browser pane (the page keeps that choice and hands it to the back end at
// every start), and whether closing the window keeps the program in the tray.
import { invoke } from '../shared/bridge.js';
import { el } from '../shared/dom.js';
import { store, onSettingsChange, saveSettings } from '../shared/settings.js';
import { SettingField, showValue, selectOf, screen } from './settings_field.js';

const THEMES = [
  ['light', 'Light'],
  ['dark', 'Dark'],
  ['system', 'Follow the desktop'],
];
const CU_LOOKS = [
  ['', 'Plain'],
  ['fable', 'Fable'],
  ['astra', 'Astra'],
];
const CU_LOOK_KEY = 'brind.cuLook';

function savedCuLook() {
  try {
    const v = localStorage.getItem(CU_LOOK_KEY);
    return CU_LOOKS.some(([k]) => k === v) ? v : '';
  } catch (_) {
    return '';
  }
}

// The theme on the page, and the title bar told the colours it ended with. Following the
// desktop, the page's colours change with its preference, and the title bar is told again.
let appliedTheme = null;
const prefersDark = matchMedia('(prefers-color-scheme: dark)');
prefersDark.addEventListener('change', () => {
  if (appliedTheme !== null && appliedTheme !== 'light' && appliedTheme !== 'dark') applyTheme(appliedTheme);
});

export function applyTheme(theme) {
  appliedTheme = theme;
  const root = document.documentElement;
  if (theme === 'light' || theme === 'dark') root.dataset.theme = theme;
  else delete root.dataset.theme;
  // The root holds the page's background and text colours (the body is transparent over it).
  const style = getComputedStyle(root);
  const dark = theme === 'dark' || (theme !== 'light' && prefersDark.matches);
  invoke('paint_title_bar', { background: style.backgroundColor, text: style.color, dark }).catch(() => {});
}

// What the look does from the page's start, before its screen is ever built: the theme
// follows the settings, and the back end is handed the pointer's look kept in this page.
export function startLook() {
  let shownTheme = null;
  onSettingsChange(() => {
    const s = store.settings;
    if (!s || s.theme === shownTheme) return;
    shownTheme = s.theme;
    applyTheme(s.theme);
  });
  const look = savedCuLook();
  if (look) invoke('set_cu_look', { look }).catch(() => {});
}

export function buildLookScreen() {
  const theme = new SettingField({ id: 'settings-theme', label: 'Theme', control: selectOf(THEMES, { name: 'theme' }) });
  const cuLook = new SettingField({
    id: 'settings-cu-look',
    label: 'Look of the agent’s pointer in the browser pane',
    control: selectOf(CU_LOOKS, { name: 'cuLook' }),
  });
  const tray = new SettingField({
    id: 'settings-keep-in-tray',
    label: 'Keep running in the tray when the window is closed',
    control: el('input', { attrs: { type: 'checkbox', name: 'keepRunningInTray' } }),
    inline: true,
  });

  theme.control.addEventListener('change', () =>
    theme.save(() => saveSettings({ theme: theme.control.value }), () => showValue(theme.control, store.settings && store.settings.theme)));
  cuLook.control.addEventListener('change', () => {
    const look = cuLook.control.value;
    cuLook.save(async () => {
      await invoke('set_cu_look', { look });
      localStorage.setItem(CU_LOOK_KEY, look);
    }, () => showValue(cuLook.control, savedCuLook()));
  });
  tray.control.addEventListener('change', () => {
    const on = tray.control.checked;
    tray.save(() => saveSettings({ keepRunningInTray: on }), () => showValue(tray.control, store.settings && store.settings.keepRunningInTray));
  });

  function fromStore() {
    const s = store.settings;
    if (!s) return;
    showValue(theme.control, s.theme);
    showValue(tray.control, s.keepRunningInTray);
  }
  showValue(cuLook.control, savedCuLook());
  onSettingsChange(fromStore);
  fromStore();
  return screen('look', 'Window look', null, theme.row, cuLook.row, tray.row);
}
