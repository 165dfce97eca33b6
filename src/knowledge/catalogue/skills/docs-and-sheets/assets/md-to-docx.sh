#!/usr/bin/env bash
# Converts a Markdown file to a Word document with pandoc, optionally styled by a reference
# .docx (its fonts, heading styles and margins are used).
#   bash md-to-docx.sh INPUT.md OUTPUT.docx [REFERENCE.docx]
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: bash md-to-docx.sh INPUT.md OUTPUT.docx [REFERENCE.docx]" >&2
  exit 2
fi
input=$1
output=$2
reference=${3:-}
if ! command -v pandoc >/dev/null 2>&1; then
  echo "pandoc is not installed: on Debian or Ubuntu run 'sudo apt-get install pandoc'" >&2
  exit 1
fi
[ -f "$input" ] || { echo "no file at $input" >&2; exit 1; }
args=(--from=markdown+pipe_tables+grid_tables+yaml_metadata_block --to=docx --toc-depth=3 -o "$output")
if [ -n "$reference" ]; then
  [ -f "$reference" ] || { echo "no reference document at $reference" >&2; exit 1; }
  args+=(--reference-doc="$reference")
fi
# Pictures named relative to the Markdown file are found from its folder.
args+=(--resource-path="$(dirname "$input")")
pandoc "${args[@]}" "$input"
echo "wrote $output"
