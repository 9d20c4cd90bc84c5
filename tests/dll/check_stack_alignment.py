#!/usr/bin/env python3
"""Checks, in the disassembly, that the 32-bit DLL never assumes an aligned stack.

Hosts built with the platform's own compiler keep the stack aligned to 4
bytes only. An SSE instruction that needs a 16-byte aligned memory operand
(an aligned move, or a legacy-encoded operation with a folded 128-bit memory
operand) faults on a stack slot unless its function first realigns the stack
(`and $-16, %esp` or stricter). Every function of the binary that touches the
stack that way must realign it; functions of unknown name are reported under
their address.

  check_stack_alignment.py --objdump OBJDUMP --binary HalvexDll.dll [--expect-vector-code NAME]...

--expect-vector-code names functions (a substring of the demangled name) that
must be found and use vector registers, so the check cannot pass by reading
a stripped binary or one without the SSE code. Closing line: "N passed, N failed".
"""

import argparse
import re
import subprocess
import sys

# Take no more than the bytes they name, or tolerate any alignment.
UNALIGNED_OK = {
    "movdqu", "movups", "movupd", "lddqu", "movq", "movd", "movss", "movsd", "movlps", "movhps", "movlpd",
    "movhpd", "pinsrb", "pinsrw", "pinsrd", "pextrb", "pextrw", "pextrd", "insertps", "extractps", "cvtsi2ss",
    "cvtsi2sd", "cvtss2sd", "cvtsd2ss", "comiss", "comisd", "ucomiss", "ucomisd", "movddup", "pmovzxbw",
    "pmovzxbd", "pmovzxwd", "pmovsxbw", "pmovsxbd", "pmovsxwd", "pmovzxdq", "pmovsxdq",
}
# VEX and EVEX forms ignore alignment, except the explicitly aligned moves.
VEX_ALIGNED = re.compile(r"^v(movdqa(32|64)?|movaps|movapd|movntdq|movntps|movntpd|movntdqa)$")
STACK_OPERAND = re.compile(r"\(%(esp|ebp)\)")
VECTOR_REGISTER = re.compile(r"%[xyz]mm\d+")
REALIGN = re.compile(r"^and\s+\$0xffffff([0-9a-f])0,%esp$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(.*)$")


def needs_alignment(text):
    parts = text.split(None, 1)
    if len(parts) < 2:
        return False
    mnemonic, operands = parts
    if not STACK_OPERAND.search(operands) or not VECTOR_REGISTER.search(operands):
        return False
    if mnemonic.startswith("v"):
        return bool(VEX_ALIGNED.match(mnemonic))
    return mnemonic not in UNALIGNED_OK


def functions(disassembly):
    name, body = None, []
    for line in disassembly.splitlines():
        m = FUNCTION.match(line)
        if m:
            if name is not None:
                yield name, body
            name, body = m.group(1), []
            continue
        m = INSTRUCTION.match(line)
        if m and name is not None:
            body.append(re.sub(r"\s+", " ", m.group(1).split("#")[0]).strip())
    if name is not None:
        yield name, body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--expect-vector-code", action="append", default=[])
    args = parser.parse_args()

    proc = subprocess.run([args.objdump, "-d", "-C", "--no-show-raw-insn", args.binary], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise SystemExit("%s -d %s failed: %s" % (args.objdump, args.binary, proc.stderr.decode(errors="replace")))

    unsafe, realigning, vector = [], [], []
    for name, body in functions(proc.stdout.decode(errors="replace")):
        if any(VECTOR_REGISTER.search(i) for i in body):
            vector.append(name)
        risky = [i for i in body if needs_alignment(i)]
        if not risky:
            continue
        if any(REALIGN.match(i) for i in body):
            realigning.append(name)
        else:
            unsafe.append("%s: %s" % (name, risky[0]))

    results = []

    def record(title, ok, detail=""):
        results.append(ok)
        print("%s %s%s" % ("PASS" if ok else "FAIL", title, (": " + detail) if detail and not ok else ""))

    record("every function with an aligned SSE stack operand realigns the stack (%d do)" % len(realigning),
           not unsafe, "; ".join(unsafe[:10]))
    for want in args.expect_vector_code:
        record("%s is found and uses vector registers" % want, any(want in name for name in vector),
               "functions with vector code: %s" % ", ".join(vector[:10]))

    passed = sum(1 for r in results if r)
    print("%d passed, %d failed" % (passed, len(results) - passed))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
