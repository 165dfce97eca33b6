// The page's icons: small inline SVG drawings (24-unit grid, drawn with the text colour), so
// that nothing is fetched and every icon follows the theme. An icon stands beside a text
// label, so it is hidden from assistive technology; where it stands alone, its control
// carries an aria-label.
const SVG_NS = 'http://www.w3.org/2000/svg';

const PATHS = {
  read: ['M6 3h8l4 4v14H6z', 'M14 3v4h4', 'M9 12h6M9 16h6'],
  edit: ['M4 20h4L19 9l-4-4L4 16z', 'M13 7l4 4'],
  write: ['M6 3h8l4 4v14H6z', 'M14 3v4h4', 'M12 11v6M9 14h6'],
  move: ['M4 12h14', 'M14 7l5 5-5 5'],
  delete: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13'],
  command: ['M3 5h18v14H3z', 'M7 10l3 2-3 2', 'M12 15h5'],
  git: ['M7 4v10', 'M7 20a2 2 0 1 0 0-4 2 2 0 0 0 0 4z', 'M17 10a2 2 0 1 0 0-4 2 2 0 0 0 0 4z', 'M17 10c0 4-10 2-10 6'],
  search: ['M10 17a7 7 0 1 0 0-14 7 7 0 0 0 0 14z', 'M15 15l6 6'],
  connector: ['M9 3v5M15 3v5', 'M6 8h12v3a6 6 0 0 1-12 0z', 'M12 17v4'],
  plan: ['M9 6h11M9 12h11M9 18h11', 'M4 6h1M4 12h1M4 18h1'],
  web: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M3 12h18', 'M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18'],
  tool: ['M14 6a4 4 0 0 0 5 5l-8 8-3-3 8-8a4 4 0 0 0-2-2z'],
  stop: ['M7 7h10v10H7z'],
  copy: ['M9 9h11v11H9z', 'M5 15H4V4h11v1'],
  chats: ['M4 5h16v11H8l-4 4z'],
  folder: ['M3 6h6l2 2h10v11H3z'],
  undo: ['M9 14L4 9l5-5', 'M4 9h10a6 6 0 0 1 0 12h-3'],
  mic: ['M9 5a3 3 0 0 1 6 0v6a3 3 0 0 1-6 0z', 'M5 11a7 7 0 0 0 14 0', 'M12 18v3'],
  improve: ['M12 3l2 5 5 2-5 2-2 5-2-5-5-2 5-2z', 'M19 16l1 2 2 1-2 1-1 2-1-2-2-1 2-1z'],
  picture: ['M3 5h18v14H3z', 'M3 16l5-5 4 4 3-3 6 6', 'M15 9h.01'],
};

// An icon element; `name` falls back to the general tool drawing.
export function icon(name, className = '') {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', `icon${className ? ` ${className}` : ''}`);
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '2');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  for (const d of PATHS[name] || PATHS.tool) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.appendChild(path);
  }
  svg.dataset.icon = PATHS[name] ? name : 'tool';
  return svg;
}
