"""Reads the status codes and array bounds out of include/usbdaq.h, and the
field widths out of the library's src/protocol/values.h."""

import ast
import os
import re

HEADER = os.environ.get("USBDAQ_HEADER") or os.path.join(
    os.path.dirname(__file__), "..", "..", "include", "usbdaq.h")
PROTOCOL_VALUES = os.path.join(os.path.dirname(__file__), "..", "..", "src", "protocol", "values.h")


def _text():
    with open(HEADER, encoding="utf-8") as f:
        # Comments may hold "=" and names; drop them first.
        return re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)


def statuses():
    """{name: value} of enum DAQ_Status."""
    body = re.search(r"enum\s+DAQ_Status\s*\{(.*?)\}", _text(), re.S).group(1)
    return {name: int(value) for name, value in re.findall(r"(DAQ_\w+)\s*=\s*(-?\d+)", body)}


def _evaluate(expression, known):
    def value(node):
        if isinstance(node, ast.Constant) and isinstance(node.value, int):
            return node.value
        if isinstance(node, ast.Name):
            return known[node.id]
        if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Add, ast.Sub, ast.Mult)):
            left, right = value(node.left), value(node.right)
            return {ast.Add: left + right, ast.Sub: left - right,
                    ast.Mult: left * right}[type(node.op)]
        raise ValueError(f"cannot evaluate {expression!r}")
    return value(ast.parse(expression, mode="eval").body)


def array_bounds():
    """{name: value} of every integer #define DAQ_... in the header."""
    known = {}
    for name, expression in re.findall(r"^#define\s+(DAQ_\w+)\s+(.+?)\s*$", _text(), re.M):
        try:
            known[name] = _evaluate(expression, known)
        except (ValueError, KeyError, SyntaxError):
            continue  # DAQ_CALL, DAQ_API and the like are not numbers
    return known


def prototypes():
    """{function: [parameter type, ...]} with types written like "int *"."""
    found = {}
    for name, params in re.findall(r"DAQ_CALL\s+(DAQ_\w+)\s*\(([^)]*)\)", _text()):
        types = []
        for param in params.split(","):
            words = param.replace("*", " * ").split()
            types.append(" ".join(words[:-1]))  # drop the parameter's name
        found[name] = types
    return found


def protocol_values():
    """{name: value} of every integer `inline constexpr ... kName = ...;` of
    src/protocol/values.h that is a number or names earlier ones."""
    with open(PROTOCOL_VALUES, encoding="utf-8") as f:
        text = re.sub(r"//[^\n]*", "", f.read())
    known = {}
    for name, expression in re.findall(r"inline\s+constexpr\s+[\w:]+\s+(k\w+)\s*=\s*([^;]+);", text):
        try:
            known[name] = _evaluate(expression.strip(), known)
        except (ValueError, KeyError, SyntaxError):
            continue  # doubles and expressions of the command table
    return known
