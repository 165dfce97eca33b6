// The "/" menu of a composer: typing "/" at the start of the message offers the switched-on
// skills and the user's own commands whose names start with what follows; picking one puts
// "/name " into the message. A command is expanded into its prompt when the message is sent.
import { el, clear } from '../shared/dom.js';
import { mods, enabledSkills } from '../knowledge/knowledge_store.js';

export function attachSlashMenu(view) {
  const menu = el('ul', { className: 'slash-menu', attrs: { role: 'listbox', 'aria-label': 'Skills and commands', hidden: true } });
  let asked = 0;

  function pick(name) {
    view.input.value = `/${name} `;
    menu.hidden = true;
    view.input.focus();
  }

  async function update() {
    const m = /^\/([a-z0-9-]*)$/.exec(view.input.value);
    if (!m) {
      menu.hidden = true;
      return;
    }
    const ask = ++asked;
    let skills = [];
    try {
      skills = await enabledSkills(view.side === 'code' ? view.project : null);
    } catch (_) {
      skills = [];
    }
    if (ask !== asked) return;
    const typed = m[1];
    const rows = [
      ...mods.commands.filter((c) => c.name.startsWith(typed)).map((c) => ({ name: c.name, about: c.description || c.prompt, kind: 'command' })),
      ...skills.filter((s) => s.name.startsWith(typed)).map((s) => ({ name: s.name, about: s.description, kind: 'skill' })),
    ];
    clear(menu);
    for (const r of rows)
      menu.appendChild(el('li', { className: `slash-item ${r.kind}`, attrs: { role: 'option', tabindex: '-1' }, dataset: { slash: r.name, kind: r.kind },
        on: { mousedown: (ev) => { ev.preventDefault(); pick(r.name); } } },
        el('strong', { text: `/${r.name}` }), ' ', el('span', { className: 'hint', text: r.about })));
    menu.hidden = rows.length === 0;
  }

  view.input.addEventListener('input', update);
  view.input.addEventListener('keydown', (ev) => {
    if (menu.hidden) return;
    if (ev.key === 'Escape') {
      menu.hidden = true;
      ev.stopPropagation();
    } else if (ev.key === 'Tab' && menu.firstChild) {
      ev.preventDefault();
      pick(menu.firstChild.dataset.slash);
    }
  });
  view.input.addEventListener('blur', () => { menu.hidden = true; });
  return menu;
}
