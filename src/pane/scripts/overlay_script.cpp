// The agent cursor overlay drawn inside the pane's page: an arrow that glides to where the agent
// aims, a ring where it clicks, and an edge vignette while it works. Every element is built with
// DOM calls (pages that enforce Trusted Types refuse HTML strings) and takes no pointer events.
#include "pane/scripts/page_scripts.hpp"

namespace brind::pane {

const std::string_view k_cursor_overlay_script = R"JS(function (a) {
  a = a || {};
  var P = '__brind_cu', doc = document, root = doc.documentElement;
  var PARTS = ['_glow', '_line', '_cursor', '_ring'];
  function byId(suffix) { return doc.getElementById(P + suffix); }
  if (a.capture === true) {
    PARTS.forEach(function (s) { var e = byId(s); if (e) e.style.visibility = a.show === false ? 'hidden' : ''; });
    return true;
  }
  if (a.show === false) {
    if (byId('_cursor')) PARTS.forEach(function (s) { var e = byId(s); if (e) e.style.display = 'none'; });
    return true;
  }
  if (!doc.body && !root) return false;
  var host = root || doc.body;
  function make(tag, suffix, css) {
    var e = doc.createElement(tag);
    e.id = P + suffix;
    if (css) e.style.cssText = css;
    host.appendChild(e);
    return e;
  }
  if (!byId('_style')) {
    make('style', '_style').textContent =
      '@property --' + P + '_turn{syntax:"<angle>";inherits:false;initial-value:0deg}' +
      '@keyframes ' + P + '_ring{from{transform:scale(.35);opacity:.9}to{transform:scale(2.8);opacity:0}}' +
      '@keyframes ' + P + '_in{from{opacity:0;transform:scale(1.12)}to{opacity:1;transform:scale(1)}}' +
      '@keyframes ' + P + '_breathe{0%{opacity:1}50%{opacity:.86}100%{opacity:1}}' +
      '@keyframes ' + P + '_spin{from{--' + P + '_turn:0deg}to{--' + P + '_turn:360deg}}' +
      '@media (prefers-reduced-motion:reduce){#' + P + '_glow,#' + P + '_line{animation:none!important}}';
  }
  var glow = byId('_glow'), cursor = byId('_cursor'), ring = byId('_ring'), line = byId('_line');
  if (!glow) glow = make('div', '_glow', 'position:fixed;left:0;top:0;right:0;bottom:0;z-index:2147483646;' +
    'pointer-events:none;display:none');
  if (!cursor) {
    cursor = make('div', '_cursor', 'position:fixed;left:0;top:0;width:66px;height:66px;z-index:2147483647;' +
      'pointer-events:none;transform:translate(-90px,-90px);transition:transform .15s ease-out');
    var NS = 'http://www.w3.org/2000/svg';
    var svg = doc.createElementNS(NS, 'svg');
    svg.setAttribute('width', '66');
    svg.setAttribute('height', '66');
    svg.setAttribute('viewBox', '0 0 24 24');
    var path = doc.createElementNS(NS, 'path');
    path.setAttribute('d', 'M5 3l14 8-6 1.3L9.7 19z');
    path.setAttribute('fill', '#ffffff');
    path.setAttribute('stroke', '#282828');
    path.setAttribute('stroke-width', '1.8');
    path.setAttribute('stroke-linejoin', 'round');
    svg.appendChild(path);
    cursor.appendChild(svg);
  }
  if (!ring) ring = make('div', '_ring', 'position:fixed;width:60px;height:60px;margin:-30px 0 0 -30px;' +
    'border-radius:50%;border:6px solid rgba(255,255,255,.9);box-sizing:border-box;z-index:2147483647;' +
    'pointer-events:none;display:none');
  if (!line) line = make('div', '_line', 'position:fixed;left:0;top:0;right:0;bottom:0;padding:3px;' +
    'box-sizing:border-box;z-index:2147483646;pointer-events:none;display:none;' +
    '-webkit-mask:linear-gradient(#000 0 0) content-box,linear-gradient(#000 0 0);-webkit-mask-composite:xor;' +
    'mask-composite:exclude;animation:' + P + '_spin 6s linear infinite');
  cursor.style.display = '';

  var edge = Math.round(Math.min(110, Math.max(28, 0.09 * Math.min(innerWidth, innerHeight))));
  var LOOKS = {
    fable: { edge: '255,150,70', deep: '232,100,40', far: '90,30,6',
      line: ['#ff9b57', '#ffd29a', '#e8834a', '#ff6a3d', '#ffb27a', '#ff9b57'], glow: 'rgba(255,140,70,.85)' },
    astra: { edge: '80,235,170', deep: '16,170,110', far: '4,60,40',
      line: ['#3ddc97', '#b9ffe0', '#10b981', '#34d3c4', '#7af0b8', '#3ddc97'], glow: 'rgba(61,220,151,.85)' }
  };
  var look = typeof a.look === 'string' && Object.prototype.hasOwnProperty.call(LOOKS, a.look) ? LOOKS[a.look] : null;
  if (look) {
    glow.style.boxShadow =
      'inset 0 0 ' + Math.round(0.35 * edge) + 'px ' + Math.round(0.1 * edge) + 'px rgba(' + look.edge + ',.95),' +
      'inset 0 0 ' + Math.round(0.8 * edge) + 'px ' + Math.round(0.45 * edge) + 'px rgba(' + look.deep + ',.75),' +
      'inset 0 0 ' + edge + 'px ' + edge + 'px rgba(' + look.far + ',.6)';
    line.style.background = 'conic-gradient(from var(--' + P + '_turn),' + look.line.join(',') + ')';
    line.style.filter = 'drop-shadow(0 0 5px ' + look.glow + ')';
    line.style.display = '';
  } else {
    glow.style.boxShadow = 'inset 0 0 ' + edge + 'px ' + edge + 'px rgba(0,0,0,.92)';
    line.style.display = 'none';
  }
  if (glow.style.display === 'none') {
    glow.style.display = '';
    glow.style.animation = 'none';
    void glow.offsetWidth;
    glow.style.animation = P + '_in .9s cubic-bezier(.22,.61,.36,1) both,' + P + '_breathe 4.2s ease-in-out .9s infinite';
  }
  var point = typeof a.point === 'string' && a.point ? a.point.split(',') : null;
  if (point) cursor.style.transform = 'translate(' + point[0].trim() + 'px,' + (point[1] || '').trim() + 'px)';
  if (a.click === true && point && point.length === 2) {
    ring.style.left = point[0].trim() + 'px';
    ring.style.top = point[1].trim() + 'px';
    ring.style.display = '';
    ring.style.animation = 'none';
    void ring.offsetWidth;
    ring.style.animation = P + '_ring .5s ease-out forwards';
  }
  return true;
})JS";

}  // namespace brind::pane
