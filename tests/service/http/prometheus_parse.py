#!/usr/bin/python3
# Reads Prometheus text on standard input with the reference client's parser and prints what it
# found as JSON: [{"name", "type", "help", "samples": [{"name", "labels", "value"}]}].
# A text the parser refuses ends this with its exception and a non-zero status.
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.buffer.read().decode("utf-8")
    families = []
    for family in text_string_to_metric_families(text):
        families.append({
            "name": family.name,
            "type": family.type,
            "help": family.documentation,
            "samples": [{"name": s.name, "labels": s.labels, "value": s.value}
                        for s in family.samples],
        })
    json.dump(families, sys.stdout, ensure_ascii=False)


main()
