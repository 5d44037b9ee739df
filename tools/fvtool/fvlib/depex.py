"""PEI dependency expressions: postfix opcodes, encoded from their own text form and decoded back.

The text is the opcodes in the order they are stored, e.g. `TRUE`, `PUSH <guid>`, or
`PUSH <guid1> PUSH <guid2> AND`; END is appended. The expression must leave exactly one value
on the stack, as the PEI Foundation evaluates it, and never hold more than its 32 values."""

from .layouts import DEPEX_MAX_STACK, DEPEX_OPCODE_NAMES, DEPEX_OPCODES, FvError, guid_bytes, guid_text

_STACK_EFFECT = {"PUSH": 1, "TRUE": 1, "FALSE": 1, "AND": -1, "OR": -1, "NOT": 0}
_OPERANDS_NEEDED = {"AND": 2, "OR": 2, "NOT": 1}


def encode_depex(text):
    tokens = text.split()
    if not tokens:
        raise FvError("empty dependency expression (use TRUE for a PEIM that needs nothing)")
    if tokens[-1].upper() == "END":
        tokens.pop()
    out = bytearray()
    depth = 0
    position = 0
    while position < len(tokens):
        word = tokens[position].upper()
        if word not in _STACK_EFFECT:
            raise FvError(f"dependency expression: unknown opcode '{tokens[position]}' at token "
                          f"{position + 1} (known: {', '.join(_STACK_EFFECT)}, END last)")
        if depth < _OPERANDS_NEEDED.get(word, 0):
            raise FvError(f"dependency expression: {word} at token {position + 1} has too few operands")
        if depth + _STACK_EFFECT[word] > DEPEX_MAX_STACK:
            raise FvError(f"dependency expression: {word} at token {position + 1} would hold "
                          f"{depth + 1} values, more than the PEI Foundation's {DEPEX_MAX_STACK}")
        out.append(DEPEX_OPCODES[word])
        if word == "PUSH":
            if position + 1 >= len(tokens):
                raise FvError("dependency expression: PUSH at the end has no GUID")
            position += 1
            out += guid_bytes(tokens[position])
        depth += _STACK_EFFECT[word]
        position += 1
    if depth != 1:
        raise FvError(f"dependency expression leaves {depth} values instead of one: '{text}'")
    out.append(DEPEX_OPCODES["END"])
    return bytes(out)


def depex_problem(data):
    """Why a PEI Foundation would refuse the stored expression DATA (so never dispatch its file),
    or None: an opcode PEI does not have (BEFORE, AFTER and SOR belong to DXE), an operator
    without its operands, a PUSH without a whole GUID, more values than the Foundation's stack
    holds, END on other than one value, bytes after END, or no END."""
    depth = position = 0
    while position < len(data):
        opcode = data[position]
        word = DEPEX_OPCODE_NAMES.get(opcode)
        if word is None:
            return f"unknown opcode {opcode:#04x} at byte {position}"
        if word == "END":
            if depth != 1:
                return f"END at byte {position} leaves {depth} values instead of one"
            trailing = len(data) - position - 1
            return f"{trailing} byte{'s' if trailing > 1 else ''} after END" if trailing else None
        if depth < _OPERANDS_NEEDED.get(word, 0):
            return f"{word} at byte {position} has too few operands"
        if word == "PUSH" and position + 17 > len(data):
            return f"PUSH at byte {position} has no whole GUID"
        if depth + _STACK_EFFECT[word] > DEPEX_MAX_STACK:
            return f"{word} at byte {position} would hold more than the PEI Foundation's {DEPEX_MAX_STACK} values"
        depth += _STACK_EFFECT[word]
        position += 17 if word == "PUSH" else 1
    return "no END"


def decode_depex(data):
    """The expression's text, or the text up to the first byte that is not an opcode."""
    words = []
    position = 0
    while position < len(data):
        opcode = data[position]
        name = DEPEX_OPCODE_NAMES.get(opcode)
        if name is None:
            words.append(f"<unknown opcode {opcode:#04x} at byte {position}>")
            break
        words.append(name)
        position += 1
        if name == "PUSH":
            if position + 16 > len(data):
                words.append("<truncated GUID>")
                break
            words.append(guid_text(data[position:position + 16]))
            position += 16
        if name == "END":
            break
    return " ".join(words)
