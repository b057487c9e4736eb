#!/usr/bin/env python3
"""Lists the C/C++ files of PDFium's "pdfium" library as its own BUILD.gn files
describe them for a Windows build without V8, XFA or Skia.

    gn_sources.py CHROMIUM_SRC  ->  one path per line, relative to CHROMIUM_SRC

It evaluates just enough of GN for PDFium's build files: assignments, lists,
if/else, declare_args, imports of .gni files that are present, and targets
(source_set, static_library, component, group) whose deps are followed from
//third_party/pdfium:pdfium. Test, fuzzer and embedder-test targets are never
reached that way. Labels that would pull in Chromium's own copies of zlib, ICU
or Abseil are left to the caller, which builds those from their sources.
"""
import os
import re
import sys

# The build arguments: Windows x64, mingw (no clang), no V8/XFA/Skia, the bundled
# FreeType, lcms, OpenJPEG and libjpeg-turbo, the system's zlib. libjpeg-turbo
# is taken without assembly (the path Chromium uses where assembly cannot run).
ARGS = {
    "is_win": True, "is_posix": False, "is_linux": False, "is_mac": False, "is_ios": False,
    "is_android": False, "is_chromeos": False, "is_fuchsia": False, "is_apple": False,
    "is_clang": False, "is_debug": False, "is_component_build": False, "is_msan": True,
    "is_asan": False, "is_tsan": False, "is_ubsan": False, "use_qt": True,
    "current_cpu": "x64", "target_cpu": "x64", "current_os": "win", "target_os": "win",
    "build_with_chromium": False, "use_libjpeg_turbo": True, "use_system_libjpeg": False,
    "pdf_bundle_freetype_override": True, "pdf_enable_v8_override": False,
    "pdf_enable_xfa_override": False, "pdf_use_skia_override": False,
    "pdf_use_skia_paths_override": False, "pdfium_use_system_zlib": True,
    "arm_use_neon": False, "mips_use_msa": False,
}
# Chromium's copies that are built apart, not from these lists.
EXTERNAL = ("//third_party/zlib", "//third_party/icu", "//third_party/abseil-cpp",
            "//build/", "//testing/", "//third_party/googletest")
TARGETS = {"source_set", "static_library", "component", "group", "shared_library", "jumbo_source_set"}
TOKEN = re.compile(r'\s*(?:(#[^\n]*)|("(?:[^"\\]|\\.)*")|(-?\d+)|([A-Za-z_][A-Za-z0-9_]*)|'
                   r'(\+=|-=|==|!=|<=|>=|&&|\|\||[{}\[\](),=!<>+\-.]))')


def tokenize(text):
    out, pos = [], 0
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            if text[pos:].strip() == "":
                break
            raise SyntaxError("bad GN near: " + text[pos:pos + 40])
        pos = m.end()
        if m.group(1):
            continue
        if m.group(2):
            out.append(("str", m.group(2)[1:-1].replace('\\"', '"').replace("\\$", "$")))
        elif m.group(3):
            out.append(("num", int(m.group(3))))
        elif m.group(4):
            out.append(("id", m.group(4)))
        else:
            out.append(("op", m.group(5)))
    return out


class Parser:
    """Turns tokens into nested statement tuples."""

    def __init__(self, tokens):
        self.t, self.i = tokens, 0

    def peek(self, value=None):
        if self.i >= len(self.t):
            return None
        tok = self.t[self.i]
        return tok if value is None or tok[1] == value else None

    def take(self, value=None):
        tok = self.t[self.i]
        if value is not None and tok[1] != value:
            raise SyntaxError("expected %s, got %s" % (value, tok[1]))
        self.i += 1
        return tok

    def block(self):
        self.take("{")
        body = self.statements("}")
        self.take("}")
        return body

    def statements(self, end=None):
        body = []
        while self.peek() is not None and not (end and self.peek(end)):
            body.append(self.statement())
        return body

    def statement(self):
        if self.peek("if"):
            self.take()
            self.take("(")
            cond = self.expr()
            self.take(")")
            then, other = self.block(), []
            if self.peek("else"):
                self.take()
                other = [self.statement()] if self.peek("if") else self.block()
            return ("if", cond, then, other)
        lhs = self.primary()
        if self.peek("=") or self.peek("+=") or self.peek("-="):
            op = self.take()[1]
            return ("assign", lhs, op, self.expr())
        if lhs[0] == "call":
            body = self.block() if self.peek("{") else None
            return ("call", lhs[1], lhs[2], body)
        raise SyntaxError("statement expected")

    BINARY = [("||",), ("&&",), ("==", "!="), ("<", ">", "<=", ">="), ("+", "-")]

    def expr(self, level=0):
        if level == len(self.BINARY):
            return self.unary()
        left = self.expr(level + 1)
        while self.peek() and self.peek()[0] == "op" and self.peek()[1] in self.BINARY[level]:
            op = self.take()[1]
            left = ("bin", op, left, self.expr(level + 1))
        return left

    def unary(self):
        if self.peek("!"):
            self.take()
            return ("not", self.unary())
        return self.primary()

    def primary(self):
        kind, value = self.take()
        if kind in ("str", "num"):
            node = ("lit", value)
        elif kind == "id" and value in ("true", "false"):
            node = ("lit", value == "true")
        elif kind == "id":
            node = ("var", value)
            if self.peek("("):
                self.take()
                args = []
                while not self.peek(")"):
                    args.append(self.expr())
                    if self.peek(","):
                        self.take()
                self.take(")")
                node = ("call", value, args)
        elif value == "(":
            node = self.expr()
            self.take(")")
        elif value == "[":
            items = []
            while not self.peek("]"):
                items.append(self.expr())
                if self.peek(","):
                    self.take()
            self.take("]")
            node = ("list", items)
        else:
            raise SyntaxError("unexpected " + str(value))
        while self.peek(".") or self.peek("["):
            if self.take()[1] == ".":
                node = ("member", node, self.take()[1])
            else:
                node = ("index", node, self.expr())
                self.take("]")
        return node


class Build:
    def __init__(self, src):
        self.src = src
        self.pdfium = os.path.join(src, "third_party", "pdfium")
        self.globals = dict(ARGS)
        self.files = {}     # BUILD.gn path -> {target: scope}
        self.done = set()
        self.sources = []

    def path_of(self, label, here):
        """The folder a GN path names: // is tried in PDFium's tree, then Chromium's."""
        if label.startswith("//"):
            inner = os.path.join(self.pdfium, label[2:])
            return inner if os.path.exists(inner) else os.path.join(self.src, label[2:])
        return os.path.normpath(os.path.join(here, label))

    def evaluate(self, node, scope):
        kind = node[0]
        if kind == "lit":
            return node[1]
        if kind == "var":
            return scope.get(node[1], self.globals.get(node[1], False))
        if kind == "list":
            return [self.evaluate(n, scope) for n in node[1]]
        if kind == "not":
            return not self.evaluate(node[1], scope)
        if kind == "call":
            if node[1] == "defined":
                target = node[2][0]
                return target[0] == "var" and (target[1] in scope or target[1] in self.globals)
            return False
        if kind in ("member", "index"):
            return False
        op, a = node[1], self.evaluate(node[2], scope)
        if op == "&&":
            return bool(a) and bool(self.evaluate(node[3], scope))
        if op == "||":
            return bool(a) or bool(self.evaluate(node[3], scope))
        b = self.evaluate(node[3], scope)
        if op == "+":
            return a + b if isinstance(a, list) == isinstance(b, list) else a + [b]
        if op == "-":
            return [x for x in a if x not in b] if isinstance(a, list) else a - b
        return {"==": a == b, "!=": a != b, "<": a < b, ">": a > b, "<=": a <= b, ">=": a >= b}[op]

    def run(self, body, scope, here, targets):
        for st in body:
            if st[0] == "if":
                self.run(st[2] if self.evaluate(st[1], scope) else st[3], scope, here, targets)
            elif st[0] == "assign":
                name = st[1][1] if st[1][0] == "var" else None
                if name is None:
                    continue
                value = self.evaluate(st[3], scope)
                old = scope.get(name, self.globals.get(name, [] if st[2] != "=" else None))
                if st[2] == "+=":
                    value = old + (value if isinstance(value, list) else [value])
                elif st[2] == "-=":
                    value = [x for x in old if x not in value]
                scope[name] = value
            elif st[0] == "call":
                name, args, inner = st[1], st[2], st[3]
                if name == "import":
                    path = self.evaluate(args[0], scope)
                    gni = self.path_of(path, here)
                    if os.path.isfile(gni):
                        self.run(self.parse(gni), self.globals, os.path.dirname(gni), {})
                        self.globals.update(ARGS)  # the arguments above win over defaults
                elif name == "declare_args":
                    # An argument given above keeps its value.
                    fresh = {}
                    self.run(inner, fresh, here, targets)
                    for key, value in fresh.items():
                        if key not in ARGS:
                            self.globals[key] = value
                elif name in TARGETS and inner is not None:
                    own = {}
                    self.run(inner, own, here, targets)
                    targets[self.evaluate(args[0], scope)] = own

    def parse(self, path):
        with open(path, encoding="utf-8") as f:
            return Parser(tokenize(f.read())).statements()

    def targets_in(self, folder):
        path = os.path.join(folder, "BUILD.gn")
        if path not in self.files:
            targets = {}
            self.run(self.parse(path), {}, folder, targets)
            self.files[path] = targets
        return self.files[path]

    def follow(self, label, here):
        if label.startswith(EXTERNAL):
            return
        folder, _, name = label.partition(":")
        folder = self.path_of(folder, here) if folder else here
        name = name or os.path.basename(folder)
        key = (folder, name)
        if key in self.done:
            return
        self.done.add(key)
        target = self.targets_in(folder).get(name)
        if target is None:
            raise KeyError("no target %s in %s" % (name, folder))
        for source in target.get("sources", []):
            if source.endswith((".c", ".cc", ".cpp")):
                path = self.path_of(source, folder)
                self.sources.append(os.path.relpath(path, self.src))
        for dep in target.get("deps", []) + target.get("public_deps", []):
            self.follow(dep, folder)


def main():
    build = Build(os.path.abspath(sys.argv[1]))
    build.follow("//third_party/pdfium:pdfium", build.pdfium)
    for source in sorted(set(build.sources)):
        print(source)


if __name__ == "__main__":
    main()
