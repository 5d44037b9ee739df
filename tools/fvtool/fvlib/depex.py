"""PEI dependency expressions: postfix opcodes, encoded from their own text form and decoded back.

The text is the opcodes in the order they are stored, e.g. `TRUE`, `PUSH <guid>`, or
`PUSH <guid1> PUSH <guid2> AND`; END is appended. The expression must leave exactly one value
on the stack, as the PEI Foundation evaluates it."""

from .layouts import DEPEX_OPCODE_NAMES, DEPEX_OPCODES, FvError, guid_bytes, guid_text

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
