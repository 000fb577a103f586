#!/usr/bin/env python3
"""Writes the case-mapping tables of src/base/text.cpp from the Unicode Character Database.

Usage: make_case_table.py OUTPUT UCD_FOLDER

Reads UnicodeData.txt (simple mappings), SpecialCasing.txt (the unconditional full mappings) and
DerivedCoreProperties.txt (Cased and Case_Ignorable, for the final-sigma rule).
"""
import os
import sys


def code_points(field):
    return [int(part, 16) for part in field.split()]


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def main():
    out_path, ucd = sys.argv[1], sys.argv[2]
    upper, lower = {}, {}
    for fields in read_lines(os.path.join(ucd, "UnicodeData.txt")):
        cp = int(fields[0], 16)
        if fields[12]:
            upper[cp] = [int(fields[12], 16)]
        if fields[13]:
            lower[cp] = [int(fields[13], 16)]
    for fields in read_lines(os.path.join(ucd, "SpecialCasing.txt")):
        # code; lower; title; upper; [conditions;] - conditional mappings (language or context)
        # are not the language-independent ones.
        if len(fields) > 4 and fields[4]:
            continue
        cp = int(fields[0], 16)
        for table, field in ((lower, fields[1]), (upper, fields[3])):
            mapped = code_points(field)
            if mapped == [cp]:
                table.pop(cp, None)
            else:
                table[cp] = mapped

    props = {"Cased": [], "Case_Ignorable": []}
    for fields in read_lines(os.path.join(ucd, "DerivedCoreProperties.txt")):
        if fields[1] in props:
            first, _, last = fields[0].partition("..")
            props[fields[1]].append((int(first, 16), int(last or first, 16)))

    pool = []

    def entries(table):
        rows = []
        for cp in sorted(table):
            mapped = table[cp]
            if len(mapped) == 1:
                value = mapped[0]
            else:
                assert len(mapped) <= 3
                value = 0x80000000 | (len(pool) << 2) | len(mapped)
                pool.extend(mapped)
            rows.append("{0x%X, 0x%X}" % (cp, value))
        return rows

    def ranges(spans):
        merged = []
        for first, last in sorted(spans):
            if merged and first <= merged[-1][1] + 1:
                merged[-1][1] = max(merged[-1][1], last)
            else:
                merged.append([first, last])
        return ["{0x%X, 0x%X}" % (first, last) for first, last in merged]

    def block(kind, name, rows):
        body = ",\n".join("    " + ", ".join(rows[i:i + 6]) for i in range(0, len(rows), 6))
        return "constexpr %s %s[] = {\n%s,\n};\n" % (kind, name, body)

    upper_rows, lower_rows = entries(upper), entries(lower)
    text = [
        "// Case-mapping tables made by tools/make_case_table.py from the Unicode Character Database.",
        "// Mapping values below 0x110000 are one code point; others are 0x80000000 | offset << 2 |",
        "// length into kCasePool.",
        "",
        block("CaseMapping", "kUpperMappings", upper_rows),
        block("CaseMapping", "kLowerMappings", lower_rows),
        block("char32_t", "kCasePool", ["0x%X" % cp for cp in pool]),
        block("CodeRange", "kCasedRanges", ranges(props["Cased"])),
        block("CodeRange", "kCaseIgnorableRanges", ranges(props["Case_Ignorable"])),
    ]
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(text))
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
