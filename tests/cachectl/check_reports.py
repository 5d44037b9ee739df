#!/usr/bin/python3
"""cachectl's JSON reports against docs/cachectl-report.schema.json, and the exit statuses of
--strict, --trace and diff. Usage: check_reports.py CACHECTL SOURCE_DIR"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import jsonschema

CACHECTL, SOURCE = sys.argv[1], Path(sys.argv[2])
SCHEMA = json.loads((SOURCE / "docs/cachectl-report.schema.json").read_text())
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)
failures = []


def cachectl(*args):
    # errors="replace": messages on stderr name files as they are, in whatever bytes.
    return subprocess.run([CACHECTL, *args], capture_output=True, text=True, errors="replace", timeout=60)


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def report(name, args, status):
    """Runs cachectl with --json, checks the exit status and validates the report."""
    result = cachectl(*args, "--json")
    check(name, result.returncode == status, f"exit {result.returncode}, expected {status}: {result.stderr}")
    try:
        document = json.loads(result.stdout)
    except json.JSONDecodeError as error:
        check(name, False, f"not JSON: {error}")
        return {}
    for error in VALIDATOR.iter_errors(document):
        check(name, False, f"{'/'.join(map(str, error.absolute_path))}: {error.message}")
    return document


with tempfile.TemporaryDirectory() as scratch:
    examples = SOURCE / "examples"
    run = report("run with trace", ["run", str(examples / "layouts.json"), "--trace", "--op", "msr:0x2ff:0xc06"], 0)
    set_call = run.get("operations", [{}] * 2)[1]
    check("numeric call", (set_call.get("base"), set_call.get("length"), set_call.get("type")) == (0, 3 << 30, 6),
          json.dumps(set_call))
    check("trace brackets", any("bracket" in entry for entry in set_call.get("trace", [])), json.dumps(set_call))
    check("warning kinds", "fixed-ranges-govern" in [w["kind"] for w in run.get("warnings", [])],
          json.dumps(run.get("warnings")))
    report("faulted run", ["run", "--op", "msr:0x1b:0"], 1)
    report("decode", ["decode", str(examples / "dump.json")], 0)
    rdmsr = report("decode of rdmsr output", ["decode", str(examples / "rdmsr-dump.txt"), "--phys-bits", "39"], 0)
    decoded = Path(scratch) / "decoded.json"
    decoded.write_text(json.dumps(rdmsr))
    report("diff of a dump and its decode", ["diff", str(examples / "rdmsr-dump.txt"), str(decoded), "--phys-bits", "39"], 0)
    saved = Path(scratch) / "run.json"
    saved.write_text(json.dumps(run))
    report("diff of a run and a dump", ["diff", str(saved), str(examples / "dump.json")], 1)
    same = report("diff of a state with itself", ["diff", str(saved), str(saved)], 0)
    check("diff same", same.get("same") is True, json.dumps(same))
    ten, eight = Path(scratch) / "ten.json", Path(scratch) / "eight.json"
    ten.write_text('{"msrs": {"0xfe": "0x50a", "0x2ff": "0xc06", "0x212": "0x80000000", "0x213": "0xf80000800"}}')
    eight.write_text('{"msrs": {"0xfe": "0x508", "0x2ff": "0xc06"}}')
    absent = report("diff of 10 pairs and 8", ["diff", str(ten), str(eight)], 1)
    check("a pair one state lacks", {"name": "IA32_MTRR_PHYSBASE9", "msr": 0x212, "a": 0x80000000, "b": None}
          in absent.get("registers", []), json.dumps(absent.get("registers")))

    # A file name that is not UTF-8 (Linux allows any bytes): every report still prints, the name
    # with each ill-formed sequence as U+FFFD.
    odd = Path(scratch).joinpath(os.fsdecode(b"odd\xff\xe2\x82name.json"))
    odd_shown = str(Path(scratch) / "odd\ufffd\ufffdname.json")
    scenario, dump = json.dumps({"operations": ["reset"]}), (examples / "dump.json").read_text()
    for kind, content, args in [("run", scenario, ["run", str(odd), "--op", "reset"]),
                                ("decode", dump, ["decode", str(odd)]), ("diff", dump, ["diff", str(odd), str(odd)])]:
        odd.write_text(content)
        document = report(f"{kind} of a file whose name is not UTF-8", args, 0)
        shown = document.get("a" if kind == "diff" else "source")
        check(f"{kind}: the name shown", shown == odd_shown, repr(shown))

    # A processor of another width and pair count: the run says what the module read, and decode
    # takes the width and the pairs from the run's report.
    wide = report("run on a 39-bit ten-pair processor",
                  ["run", "--phys-bits", "39", "--pairs", "10", "--op", "reset", "--op", "set:0:2G:WB"], 0)
    check("processor", wide.get("processor") == {"max_extended_leaf": 0x80000008, "address_sizes": 0x3027,
                                                 "phys_bits": 39, "variable_pairs": 10}, json.dumps(wide.get("processor")))
    check("pairs reported", len(wide.get("variable_ranges", [])) == 10, json.dumps(wide.get("variable_ranges")))
    wide_saved = Path(scratch) / "wide.json"
    wide_saved.write_text(json.dumps(wide))
    redecoded = report("decode of a 39-bit run", ["decode", str(wide_saved)], 0)
    check("width from the report", redecoded.get("phys_bits") == 39 and len(redecoded.get("variable_ranges", [])) == 10
          and redecoded.get("effective_map") == wide.get("effective_map"), json.dumps(redecoded.get("phys_bits")))
    conflict = cachectl("decode", str(wide_saved), "--phys-bits", "36")
    check("a width against the report's", conflict.returncode == 2 and "the dump says 39 bits" in conflict.stderr,
          conflict.stderr)

    # --strict turns any warning into exit 1; a run without warnings still exits 0.
    check("strict with a warning", cachectl("run", "--strict", "--op", "set:0:3G:WB").returncode == 1)
    check("strict without warnings", cachectl("run", "--strict", "--op", "set:4G:4G:WB").returncode == 0)
    check("warnings without strict", cachectl("run", "--op", "set:0:3G:WB").returncode == 0)
    qemu_trace = cachectl("run", "--on", "qemu", "--trace", "--op", "reset")
    check("trace under QEMU", qemu_trace.returncode == 2 and "--trace needs --on simulator" in qemu_trace.stderr,
          qemu_trace.stderr)
    mtrr_trace = cachectl("run", "--trace", "--format", "mtrr", "--op", "reset")
    check("trace with --format mtrr", mtrr_trace.returncode == 2 and "--trace" in mtrr_trace.stderr, mtrr_trace.stderr)

    # A volume whose module file is corrupted boots, but the PEI core skips the module: none of the
    # calls is made, so the run did not complete (exit 1), in every format: once, on the text
    # report's first line, else on stderr.
    image = SOURCE / "build/firmware/platform/rom/cachectl.rom"
    if image.exists() and shutil.which("qemu-system-i386"):
        rom = bytearray(image.read_bytes())
        module = rom.find(bytes.fromhex("A32D9517AAC1B446BAFC10B8F7B192B2"))
        rom[module + 0x30] ^= 1  # inside the TE section: only the data checksum tells
        corrupted = Path(scratch) / "corrupted.rom"
        corrupted.write_bytes(rom)
        why = "the run did not complete: the PEI core skipped the module's file (bad data checksum)"
        for form in ("text", "json", "mtrr"):
            skipped = cachectl("run", "--on", "qemu", "--rom", str(corrupted), "--op", "reset", "--format", form)
            said = skipped.stdout.splitlines()[0] if form == "text" else skipped.stderr
            if form == "json":
                check("module skipped: the JSON's error", why.split(": ", 1)[1] in (json.loads(skipped.stdout).get("error") or ""),
                      skipped.stdout[:300])
            check(f"module skipped ({form})", skipped.returncode == 1 and why in said and
                  (skipped.stdout + skipped.stderr).count("did not complete") == 1 and "completed" not in said,
                  f"exit {skipped.returncode}: {skipped.stdout[:200]} {skipped.stderr}")
    else:
        print("skipped the corrupted volume: no firmware image or no QEMU")
    if image.exists() and shutil.which("qemu-system-x86_64"):
        on_x86_64 = report("run on qemu-system-x86_64", ["run", "--on", "qemu", "--cpu", "x86-64", "--phys-bits", "52",
                                                         "--op", "reset"], 0)
        check("x86-64 processor", (on_x86_64.get("emulator"), on_x86_64.get("processor", {}).get("phys_bits"),
                                   on_x86_64.get("processor", {}).get("variable_pairs"), on_x86_64.get("mtrrcap"))
              == ("qemu-system-x86_64", 52, 8, 0x508), json.dumps(on_x86_64.get("processor")))
    else:
        print("skipped the x86-64 run: no firmware image or no qemu-system-x86_64")

for failure in failures:
    print("FAIL", failure)
sys.exit(1 if failures else 0)
