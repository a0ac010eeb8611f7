#!/usr/bin/python3
"""Reads a /metrics answer on standard input and parses it with Debian's
python3-prometheus-client, as a monitoring stack would. Prints one JSON
object: {"families": {name: type}, "samples": [[name, labels, value], ...]}.
Exit 1 when the text does not parse, 3 when the parser is not installed."""

import json
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("python3-prometheus-client is missing (tools/install-deps.sh installs it)", file=sys.stderr)
    sys.exit(3)

text = sys.stdin.read()
try:
    families = list(text_string_to_metric_families(text))
except Exception as error:  # the parser raises ValueError and others
    print(f"the metrics do not parse: {error}", file=sys.stderr)
    sys.exit(1)
out = {"families": {}, "samples": []}
for family in families:
    out["families"][family.name] = family.type
    for sample in family.samples:
        out["samples"].append([sample.name, sample.labels, sample.value])
json.dump(out, sys.stdout)
