// One web search for BRINDLEMARSH, printed as JSON on stdout.
//
// It runs the installed web-access package's own provider code, the code the pi agent runs,
// directly: no browser, no local server, no delegated agent, no model call. DuckDuckGo needs
// no account; the package's zero-configuration Exa search is the fallback when DuckDuckGo is
// unreachable. It never calls process.exit(): ending node while its network layer is still
// closing has killed runs whose JSON was already written.
//
// node search.mjs <package-dir> <max-results> <query...>
import { register } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

register("./ts-loader.mjs", import.meta.url);

const [packageDir = "", rawCount = "5", ...words] = process.argv.slice(2);
const query = words.join(" ").trim();
let count = Number.parseInt(rawCount, 10);
if (!Number.isFinite(count) || count === 0) count = 5;
count = Math.min(10, Math.max(1, count));

function print(answer) {
  process.stdout.write(JSON.stringify(answer));
}

function removeAll(text, piece) {
  return piece ? text.split(piece).join("") : text;
}

// An error as a short line that says nothing about where the package lives.
function condense(error) {
  let text = error instanceof Error ? error.message : String(error);
  if (packageDir) {
    text = removeAll(text, pathToFileURL(packageDir).href);
    text = removeAll(text, packageDir);
  }
  text = text.replace(/file:\/\/\/\S*/g, "").replace(/(?<![A-Za-z0-9])[A-Za-z]:[\\/]\S*/g, "");
  return text.replace(/\s+/g, " ").trim().slice(0, 300);
}

function oneLine(value) {
  return typeof value === "string" ? value.replace(/\s+/g, " ").trim() : "";
}

function loadFromPackage(name) {
  return import(pathToFileURL(path.join(packageDir, name)).href);
}

async function search() {
  const options = { numResults: count };
  const errors = [];
  let response;
  try {
    const duckduckgo = await loadFromPackage("duckduckgo.ts");
    response = await duckduckgo.searchWithDuckDuckGo(query, options);
  } catch (error) {
    errors.push(condense(error));
  }
  if (!response) {
    try {
      const exa = await loadFromPackage("exa.ts");
      if (await exa.isExaAvailable()) response = await exa.searchWithExa(query, options);
    } catch (error) {
      errors.push(condense(error));
    }
  }
  const results = Array.isArray(response?.results) ? response.results : [];
  if (results.length === 0) {
    print({ ok: false, error: errors.length > 0 ? errors.join("; ") : "no results" });
    return;
  }
  print({
    ok: true,
    query,
    results: results.slice(0, count).map((item) => ({
      title: oneLine(item?.title),
      url: typeof item?.url === "string" ? item.url.trim() : "",
      snippet: oneLine(item?.snippet).slice(0, 400),
    })),
  });
}

if (!packageDir || !query) {
  print({ ok: false, error: "the search runner needs a package directory and a query" });
  process.exitCode = 2;
} else {
  await search().catch((error) => print({ ok: false, error: condense(error) }));
}
