#!/usr/bin/env python3
"""Checks tool definitions with a real JSON Schema validator.

  validate_schemas.py FILE

FILE holds {"tools": [definitions...], "valid": {name: [arguments...]}, "invalid": {name: [arguments...]}}.
Every definition's parameters must be a valid JSON Schema under the 2020-12 metaschema, every
"valid" argument object must validate against its tool's parameters and every "invalid" one must
not. Prints one line per problem and exits 1 when there is any.
"""

import json
import sys

import jsonschema


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    problems = []
    schemas = {}
    for tool in data["tools"]:
        name = tool["function"]["name"]
        parameters = tool["function"]["parameters"]
        try:
            jsonschema.Draft202012Validator.check_schema(parameters)
        except jsonschema.SchemaError as e:
            problems.append(f"{name}: not a valid schema: {e.message}")
            continue
        schemas[name] = jsonschema.Draft202012Validator(parameters)
    for name in schemas:
        if name not in data["valid"]:
            problems.append(f"{name}: no sample arguments")
    for expect_valid, key in ((True, "valid"), (False, "invalid")):
        for name, samples in data[key].items():
            if name not in schemas:
                problems.append(f"{name}: sample for a tool that is not there")
                continue
            for sample in samples:
                errors = list(schemas[name].iter_errors(sample))
                if expect_valid and errors:
                    problems.append(f"{name}: {json.dumps(sample)} refused: {errors[0].message}")
                if not expect_valid and not errors:
                    problems.append(f"{name}: {json.dumps(sample)} accepted")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
