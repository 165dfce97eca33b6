// A module-loader hook for the search runner: node refuses to strip TypeScript types from
// files under node_modules, which is exactly where the installed package lives, so this hook
// strips them itself and hands the module over directly.
import { readFile } from "node:fs/promises";
import { stripTypeScriptTypes } from "node:module";
import { fileURLToPath } from "node:url";

export async function load(url, context, nextLoad) {
  const bare = url.split(/[?#]/)[0];
  if (bare.startsWith("file:") && (bare.endsWith(".ts") || bare.endsWith(".mts"))) {
    const source = await readFile(fileURLToPath(bare), "utf8");
    return {
      format: "module",
      source: stripTypeScriptTypes(source, { mode: "strip", sourceUrl: url }),
      shortCircuit: true,
    };
  }
  return nextLoad(url, context);
}
