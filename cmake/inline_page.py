#!/usr/bin/env python3
"""Makes the page one self-contained file: the style, the module's script,
its WebAssembly (as text the page decodes, so that nothing is fetched), the
zip library as web/package-lock.json pins it and npm ci installed it, and
the page's script inlined into the HTML template, the icon as a data
address, and a Content-Security-Policy that allows exactly that script and
that style, so that it works from file:// and from any static host alike.

usage: inline_page.py TEMPLATE STYLE MODULE_JS MODULE_WASM LOCK NODE_MODULES APP_JS ICON OUT
"""
import base64
import hashlib
import json
import os
import sys

# The one package the page takes from npm, and the file of it that works as
# a plain script: it defines a global and needs no loader.
ZIP_PACKAGE = "fflate"
ZIP_SCRIPT = os.path.join("umd", "index.js")


def zip_library(lock, node_modules):
    """The library's script, led by its licence, once the installed copy is
    shown to be the version that the lock file pins."""
    with open(lock, encoding="utf-8") as f:
        pinned = json.load(f)["packages"].get(f"node_modules/{ZIP_PACKAGE}", {}).get("version")
    if pinned is None:
        sys.exit(f"inline_page.py: {lock} pins no {ZIP_PACKAGE}")
    root = os.path.join(node_modules, ZIP_PACKAGE)
    try:
        with open(os.path.join(root, "package.json"), encoding="utf-8") as f:
            installed = json.load(f)["version"]
        with open(os.path.join(root, ZIP_SCRIPT), encoding="utf-8") as f:
            script = f.read()
        with open(os.path.join(root, "LICENSE"), encoding="utf-8") as f:
            licence = f.read()
    except OSError as error:
        sys.exit(f"inline_page.py: {error}; run npm ci --prefix web")
    if installed != pinned:
        sys.exit(f"inline_page.py: {root} is {installed}, the lock pins {pinned}; run npm ci --prefix web")
    if "*/" in licence:
        sys.exit(f"inline_page.py: the licence of {ZIP_PACKAGE} would end its comment early")
    return f"/*! {ZIP_PACKAGE} {installed}\n{licence.rstrip()}\n*/\n{script.rstrip()}\n"


def main():
    template, style, module, wasm, lock, node_modules, app, icon, out = sys.argv[1:]
    read = lambda path: open(path, encoding="utf-8").read()
    with open(wasm, "rb") as f:
        wasm_text = base64.b64encode(f.read()).decode("ascii")
    script = (read(module).rstrip("\n") + "\n\n" + f"const zarvikWasm = '{wasm_text}';\n\n" +
              zip_library(lock, node_modules) + "\n" + read(app))
    style_text = read(style)
    for name, text in (("script", script), ("style", style_text)):
        if f"</{name}" in text.lower():
            sys.exit(f"inline_page.py: the {name} holds </{name}, which would end it early")
    digest = lambda text: base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode("ascii")
    policy = (
        "default-src 'none'; "
        f"script-src 'sha256-{digest(script)}' 'wasm-unsafe-eval'; "
        f"style-src 'sha256-{digest(style_text)}'; "
        "img-src data:; base-uri 'none'; form-action 'none'"
    )
    with open(icon, "rb") as f:
        icon_address = "data:image/x-icon;base64," + base64.b64encode(f.read()).decode("ascii")
    page = read(template)
    for mark, value in (("@POLICY@", policy), ("@ICON@", icon_address), ("@STYLE@", style_text),
                        ("@SCRIPT@", script)):
        if page.count(mark) != 1:
            sys.exit(f"inline_page.py: {template} must hold {mark} once")
        page = page.replace(mark, value)
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write(page)


if __name__ == "__main__":
    main()
