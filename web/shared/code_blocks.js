// Fenced code in an answer: a head with the language and a copy button over the block, and
// the code coloured by a small tokenizer for the common languages (comments, strings,
// numbers, keywords). The colouring only wraps runs of the text in spans; the text itself is
// never changed and never read as markup.
import { el } from './dom.js';

const C_LIKE = 'break case catch class const continue default do else enum export extends false finally for if import in instanceof new null return static struct super switch this throw true try typeof var void while';
const KEYWORDS = {
  js: `${C_LIKE} async await delete function let of yield undefined from as`,
  ts: `${C_LIKE} async await function let of yield undefined from as interface type implements private public protected readonly declare namespace abstract keyof`,
  py: 'and as assert async await break class continue def del elif else except False finally for from global if import in is lambda None nonlocal not or pass raise return True try while with yield self',
  c: `${C_LIKE} auto char double extern float goto inline int long register short signed sizeof typedef union unsigned volatile include define`,
  cpp: `${C_LIKE} auto bool char constexpr co_await co_return decltype delete double explicit float friend inline int long mutable namespace noexcept nullptr operator private protected public template typename unsigned using virtual include define`,
  rust: 'as async await break const continue crate else enum extern false fn for if impl in let loop match mod move mut pub ref return self Self static struct super trait true type unsafe use where while',
  go: 'break case chan const continue default defer else fallthrough for func go goto if import interface map package range return select struct switch type var nil true false',
  java: `${C_LIKE} abstract boolean byte char double final float implements int interface long native package private protected public short synchronized throws transient`,
  sh: 'if then else elif fi for while until do done case esac function in return exit export local readonly echo cd',
  css: 'important',
  sql: 'select from where insert into values update set delete create table drop alter join left right inner outer on group by order having limit and or not null as distinct',
  json: 'true false null',
};
const ALIASES = {
  javascript: 'js', jsx: 'js', mjs: 'js', typescript: 'ts', tsx: 'ts', python: 'py', h: 'c', hpp: 'cpp', 'c++': 'cpp',
  cc: 'cpp', cxx: 'cpp', rs: 'rust', golang: 'go', kotlin: 'java', bash: 'sh', shell: 'sh', zsh: 'sh', console: 'sh',
  scss: 'css', postgres: 'sql', sqlite: 'sql', jsonc: 'json',
};
const HASH_COMMENTS = new Set(['py', 'sh']);
const SLASH_COMMENTS = new Set(['js', 'ts', 'c', 'cpp', 'rust', 'go', 'java', 'css']);

function languageOf(lang) {
  const l = String(lang || '').toLowerCase();
  return KEYWORDS[l] ? l : ALIASES[l] || '';
}

const keywordSets = new Map();
function keywords(lang) {
  if (!keywordSets.has(lang)) keywordSets.set(lang, new Set(KEYWORDS[lang].split(' ')));
  return keywordSets.get(lang);
}

// The runs of `text` as [kind, text]; kind '' is plain. Linear in the text's length.
export function tokenize(text, lang) {
  const l = languageOf(lang);
  if (!l) return [['', text]];
  const words = keywords(l);
  const out = [];
  let plain = '';
  const push = (kind, t) => {
    if (plain) out.push(['', plain]);
    plain = '';
    out.push([kind, t]);
  };
  let i = 0;
  const n = text.length;
  while (i < n) {
    const c = text[i];
    const next = text[i + 1];
    if ((HASH_COMMENTS.has(l) && c === '#') || (SLASH_COMMENTS.has(l) && c === '/' && next === '/' && l !== 'css') || (l === 'sql' && c === '-' && next === '-')) {
      let end = text.indexOf('\n', i);
      if (end === -1) end = n;
      push('comment', text.slice(i, end));
      i = end;
      continue;
    }
    if (SLASH_COMMENTS.has(l) && c === '/' && next === '*') {
      let end = text.indexOf('*/', i + 2);
      end = end === -1 ? n : end + 2;
      push('comment', text.slice(i, end));
      i = end;
      continue;
    }
    if (c === '"' || c === "'" || (c === '`' && (l === 'js' || l === 'ts' || l === 'go' || l === 'sh'))) {
      let j = i + 1;
      while (j < n && text[j] !== c && !(text[j] === '\n' && c !== '`')) j += text[j] === '\\' ? 2 : 1;
      j = Math.min(n, j + 1);
      push('string', text.slice(i, j));
      i = j;
      continue;
    }
    if (/[0-9]/.test(c) && !/[\w$]/.test(text[i - 1] || '')) {
      const m = /^(0x[0-9a-fA-F_]+|[0-9][0-9_]*(\.[0-9_]+)?([eE][+-]?[0-9]+)?)[a-zA-Z]*/.exec(text.slice(i, i + 40));
      push('number', m[0]);
      i += m[0].length;
      continue;
    }
    if (/[A-Za-z_$]/.test(c) && !/[\w$]/.test(text[i - 1] || '')) {
      let j = i + 1;
      while (j < n && /[\w$]/.test(text[j])) j++;
      const word = text.slice(i, j);
      if (words.has(l === 'sql' ? word.toLowerCase() : word)) push('keyword', word);
      else plain += word;
      i = j;
      continue;
    }
    plain += c;
    i++;
  }
  if (plain) out.push(['', plain]);
  return out;
}

export async function copyText(text) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (_) {
    // falls back to the selection below
  }
  const area = el('textarea', { value: text, attrs: { 'aria-hidden': 'true', tabindex: '-1' } });
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch (_) {
    ok = false;
  }
  area.remove();
  return ok;
}

// The block shown for a fenced code block of an answer (`pre` is the plain block the
// Markdown renderer made); diagrams are left to their own renderer.
export function codeFence({ lang, text, pre }) {
  if (String(lang).toLowerCase() === 'mermaid') return null;
  const code = pre.querySelector('code');
  if (code && text.length <= 200000) {
    code.replaceChildren(...tokenize(text, lang).map(([kind, t]) => (kind ? el('span', { className: `tok-${kind}`, text: t }) : document.createTextNode(t))));
  }
  pre.tabIndex = 0;
  pre.setAttribute('aria-label', lang ? `${lang} code` : 'Code');
  const status = el('span', { className: 'code-copied', attrs: { role: 'status' } });
  const copy = el('button', {
    className: 'quiet code-copy',
    text: 'Copy',
    attrs: { type: 'button', 'aria-label': lang ? `Copy the ${lang} code` : 'Copy the code' },
    on: {
      click: async () => {
        status.textContent = (await copyText(text)) ? 'Copied' : 'Could not copy';
      },
    },
  });
  return el('div', { className: 'code-block' },
    el('div', { className: 'code-head' }, el('span', { className: 'code-lang', text: lang || 'text' }), status, copy),
    pre);
}
