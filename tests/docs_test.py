#!/usr/bin/env python3
"""docs_test.py ZARVIK SOURCE_DIR VERSION

The copies of what the tool prints and returns, in the README and the
manual page, held against the tool itself: the usage text, the messages and
the status that goes with each. And the claims of the README,
CONTRIBUTING.md, CHANGELOG.md and docs/ that a program can see: the
README's examples print what it shows when they are pasted, the manual
page's examples run, its Quick start installs what its scripts install and
CI runs its test command, every preset is said in CONTRIBUTING.md's table,
and every link, anchor, preset, test label, path and version named in them
exists.

Each fault is named on a line of its own; the status is 1 if there is any.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The documents' claims are the tree's and the tool's, not the builder's: a
# library preloaded into the build (a faked clock under reprotest, which
# Python's own calls about files' times trip over) is left out, so the tool
# and every command run without it too, and all of them run in a locale that
# every system has, whatever locale the builder chose or lacks.
clean = {name: value for name, value in os.environ.items()
         if name not in ("LD_PRELOAD", "LANG", "LANGUAGE") and not name.startswith("LC_")}
clean["LC_ALL"] = "C.UTF-8"
if os.environ.get("LD_PRELOAD"):
    os.execve(sys.executable, [sys.executable, *sys.argv], clean)
os.environ.clear()
os.environ.update(clean)

zarvik, root, version = sys.argv[1:4]
root, zarvik = os.path.abspath(root), os.path.abspath(zarvik)
faults = []


def fault(text):
    faults.append(text)
    print(f"FAULT: {text}")


def read(path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return f.read()


docs = ["README.md", "CONTRIBUTING.md", "CHANGELOG.md"] + sorted(
    os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))
texts = {name: read(name) for name in docs if os.path.exists(os.path.join(root, name))}
readme = texts["README.md"]
manual = read("man/zarvik.1")

# ---- What the tool prints and returns -------------------------------------

work = tempfile.mkdtemp()
try:
    def run(*args):
        r = subprocess.run([zarvik, *args], stdin=subprocess.DEVNULL, capture_output=True, cwd=work, timeout=60)
        if r.stderr:
            fault(f"zarvik {' '.join(args)} wrote to standard error: {r.stderr!r}")
        return r.stdout.decode("utf-8"), r.returncode

    sample = os.path.join(root, "examples", "sample.var")
    with open(os.path.join(work, "short.var"), "wb") as f:
        f.write(b"ZVK-SAMPLE")
    usage, usage_status = run()
    cases = [("the usage text", usage, usage_status),
             ("the usage text (--help)", *run("--help")),
             ("the usage text (--version)", *run("--version")),
             ("a completed rewrite", *run(sample, "out.var", "GAMES")),
             ("a missing input", *run("missing.var", "out2.var", "GAMES")),
             ("one file under two names", *run(sample, sample, "GAMES")),
             ("a short input", *run("short.var", "out3.var", "GAMES")),
             ("a folder as the input", *run(".", "out4.var", "GAMES"))]
    if os.access("/dev/full", os.W_OK):
        cases.append(("a full device as the output", *run(sample, "/dev/full", "GAMES")))
finally:
    shutil.rmtree(work)

for what, out, status in cases[1:3]:
    if (out, status) != (usage, usage_status):
        fault(f"{what}: the README says it prints the usage text with status {usage_status}; "
              f"it printed {out!r} with {status}")

# Every message the tool has, from the file that holds them all.
messages = set(re.findall(r'"(Error: [^"\\]*)\\n"', read("src/cli/texts.cpp")))
if not messages:
    fault("src/cli/texts.cpp holds no message that this test can find")
statuses = {status for _, _, status in cases}
said = {}  # each message the runs printed, with its status
for what, out, status in cases:
    first = out.split("\n", 1)[0]
    if first.startswith("Error: "):
        if first not in messages:
            fault(f"{what} printed {first!r}, which src/cli/texts.cpp does not hold")
        said[first] = (status, out[len(first) + 1:] == usage)

# ---- The README's copies ---------------------------------------------------


def fences(text):
    """(language, content, line number of the opening fence) of each fenced
    block, in order."""
    blocks, lines, i = [], text.split("\n"), 0
    while i < len(lines):
        m = re.match(r"^```(\w*)\s*$", lines[i])
        if m:
            start, i = i, i + 1
            while i < len(lines) and lines[i] != "```":
                i += 1
            blocks.append((m.group(1), "\n".join(lines[start + 1:i]), start))
        i += 1
    return blocks


def section(text, heading):
    m = re.search(rf"^## {re.escape(heading)}\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not m:
        fault(f"README.md has no section '## {heading}'")
        return ""
    return m.group(1)


blocks = fences(readme)
usage_copies = [content for _, content, _ in blocks if "Zarvik Tool" in content]
if not usage_copies:
    fault("README.md holds no copy of the usage text")
for copy in usage_copies:
    # The text ends in a space with no line feed: the block's last line.
    if copy != usage:
        fault(f"README.md's usage text differs from the tool's:\n{copy!r}\n{usage!r}")
synopsis = usage.split("\n")[8].strip()
if not any(content == synopsis for _, content, _ in blocks):
    fault(f"README.md shows no block that is the synopsis {synopsis!r}")

# The table of what the tool prints and the status that goes with it.
table = re.search(r"^\| it prints \| status \|.*\n\|[-|: ]+\|\n((?:\|.*\|\n)+)", readme, re.M)
rows = []
if not table:
    fault("README.md has no table headed '| it prints | status |'")
else:
    for line in table.group(1).splitlines():
        cells = [c.strip() for c in line.strip("|").split("|")]
        rows.append((cells[0], cells[1]))
for printed, status in rows:
    if not (status.isdigit() and int(status) in statuses) and status != "128+n":
        fault(f"README.md's table gives status {status!r}, which no run here ended with")


def statuses_of(match):
    return {status for printed, status in rows if match(printed)}


expected_rows = [("nothing", str(s)) for what, out, s in cases if out == ""]
expected_rows.append(("the usage text", str(usage_status)))
for printed, status in expected_rows:
    if status not in statuses_of(lambda p, printed=printed: p == printed):
        fault(f"README.md's table has no row '{printed}' with status {status}")
for message, (status, then_usage) in said.items():
    found = statuses_of(lambda p, m=message: f"`{m}`" in p)
    if found != {str(status)}:
        fault(f"README.md's table gives {message!r} the statuses {sorted(found)}; the tool ends with {status}")
    follows = {("the usage text" in p) for p, _ in rows if f"`{message}`" in p}
    if follows and follows != {then_usage}:
        fault(f"README.md's table is wrong about whether the usage text follows {message!r}")
for name, text in texts.items():
    for message in set(re.findall(r"Error: [A-Z][^`\"\n]*?\.", text)):
        if message not in messages:
            fault(f"{name} quotes {message!r}, which the tool never prints")
for message in messages:
    if f"`{message}`" not in readme:
        fault(f"README.md does not give the message {message!r}")

# The examples, pasted in order into a shell in a folder of their own that
# holds a copy of examples/, with the tool on PATH, and pasted all again
# there: each prints what the block after it shows, or nothing where no
# block follows, and ends with status 0.
scratch = tempfile.mkdtemp()
try:
    os.mkdir(os.path.join(scratch, "examples"))
    shutil.copy(sample, os.path.join(scratch, "examples"))
    os.mkdir(os.path.join(scratch, "bin"))
    os.symlink(os.path.abspath(zarvik), os.path.join(scratch, "bin", "zarvik"))
    env = dict(os.environ, LC_ALL="C", PATH=os.path.join(scratch, "bin") + os.pathsep + os.environ["PATH"])
    work = os.path.join(scratch, "work")
    shutil.copytree(os.path.join(scratch, "examples"), os.path.join(work, "examples"))
    examples = fences(section(readme, "Using it"))
    for n, (language, content, _) in enumerate(examples + examples):
        if language != "sh":
            continue
        shown = ""
        n %= len(examples)
        if n + 1 < len(examples) and examples[n + 1][0] == "text":
            shown = examples[n + 1][1] + "\n"
        r = subprocess.run(["sh", "-c", content.encode("utf-8")], cwd=work, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        if r.stdout != shown.encode("utf-8") or r.returncode != 0:
            fault(f"README.md's example\n{content}\nprinted (status {r.returncode}):\n"
                  f"{r.stdout.decode('utf-8', 'replace')}which is not what README.md shows:\n{shown}")
finally:
    shutil.rmtree(scratch)

# The Quick start: its scripts exist, it installs what they install, and CI
# runs its test command as it stands.
quick = section(readme, "Quick start")
commands = [line for _, content, _ in fences(quick) for line in content.split("\n") if line.strip()]
installed = set()
for command in commands:
    script = command.split()[-1]
    if not os.path.isfile(os.path.join(root, script)):
        fault(f"the Quick start runs {command!r}, but there is no {script}")
        continue
    body = read(script).replace("\\\n", " ")
    for found in re.findall(r"sh scripts/need\.sh ([^\n;&|]+)", body):
        installed |= set(found.split())
ci = [line.strip() for line in read(".ci/run").split("\n")]
if not commands or commands[-1] not in ci:
    fault(f"CI (.ci/run) does not run the Quick start's test command {commands[-1:]}")
listed = re.search(r"`(?:apt-get update && )?apt-get install ([^`]+)`", quick)
if not listed or set(listed.group(1).split()) != installed:
    fault(f"the Quick start's apt-get line names {sorted(set(listed.group(1).split())) if listed else None}; "
          f"its scripts install {sorted(installed)}")

# ---- The manual page's copies ---------------------------------------------


def man_section(name):
    m = re.search(rf"^\.SH {name}\n(.*?)(?=^\.SH |\Z)", manual, re.M | re.S)
    return m.group(1) if m else ""


words = []
for line in man_section("SYNOPSIS").splitlines():
    macro, _, rest = line.partition(" ")
    # .RI alternates roman and italic with no space between its words.
    words.append("".join(rest.split()) if macro == ".RI" else rest)
if " ".join(words) != synopsis:
    fault(f"the manual page's synopsis reads {' '.join(words)!r}, the usage text {synopsis!r}")
man_statuses = set(map(int, re.findall(r"^\.TP\n\.B (\d+)$", man_section("EXIT STATUS"), re.M)))
if man_statuses != statuses:
    fault(f"the manual page gives the statuses {sorted(man_statuses)}; the runs end with {sorted(statuses)}")
man_messages = set(re.findall(r'^\.B "(Error: [^"]*)"$', man_section("DIAGNOSTICS"), re.M))
if man_messages != messages:
    fault(f"the manual page's messages {sorted(man_messages)} are not the tool's {sorted(messages)}")
for message in set(re.findall(r"Error: [A-Z][^\"\n]*?\.", manual)):
    if message not in messages:
        fault(f"the manual page quotes {message!r}, which the tool never prints")
# The manual page's examples, run in order in a scratch folder as a reader
# would paste them, with the sample where the package installs it: each
# ends with status 0 and writes nothing to standard error. A file they
# name that does not exist makes a run fail silently, and so this test.
examples = re.findall(r"^\.EX\n(.*?)^\.EE$", man_section("EXAMPLES"), re.M | re.S)
if not examples:
    fault("the manual page shows no example")
installed_sample = "/usr/share/doc/zarvik/examples/sample.var"
scratch = tempfile.mkdtemp()
try:
    os.mkdir(os.path.join(scratch, "bin"))
    os.symlink(zarvik, os.path.join(scratch, "bin", "zarvik"))
    env = dict(os.environ, LC_ALL="C", PATH=os.path.join(scratch, "bin") + os.pathsep + os.environ["PATH"])
    for block in examples:
        command = block.replace("\\-", "-").replace(installed_sample, sample)
        r = subprocess.run(["sh", "-c", command], cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
        if r.returncode != 0 or r.stderr:
            fault(f"the manual page's example\n{command}ended with status {r.returncode}, "
                  f"standard error {r.stderr!r}")
finally:
    shutil.rmtree(scratch)
if not re.search(rf'^\.TH ZARVIK 1 \S+ "zarvik {re.escape(version)}"', manual, re.M):
    fault(f"the manual page's heading does not name zarvik {version}")

# ---- What the documents name exists ---------------------------------------


def anchors(text):
    """The anchors that a Markdown renderer makes of the headings."""
    made = set()
    for heading in re.findall(r"^#+ (.+)$", text, re.M):
        made.add(re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-"))
    return made


with open(os.path.join(root, "CMakePresets.json"), encoding="utf-8") as f:
    presets = {p["name"] for kind, listed in json.load(f).items() if kind.endswith("Presets") for p in listed}
labels = set()
for path in glob.glob(os.path.join(root, "tests", "**", "CMakeLists.txt"), recursive=True):
    with open(path, encoding="utf-8") as f:
        for found in re.findall(r"LABELS\s+(\S+)", f.read()):
            labels |= set(found.strip('"').split(";"))
# The names of the tree's files, build folders and npm's modules left out.
sources = set()
for folder, subfolders, files in os.walk(root):
    subfolders[:] = [d for d in subfolders if d not in ("build", ".git", "node_modules") and not d.startswith("obj-")]
    sources.update(files)
paths = re.compile(r"^(?:src|tests|docs|scripts|cmake|bench|debian|packaging|windows|web|man|examples|fuzz)/"
                   r"(?:[\w.*-]+/)*(?:[\w*-]+\.[\w.]+|)$")
for name, text in texts.items():
    here = os.path.dirname(os.path.join(root, name))
    for target, anchor in re.findall(r"\]\(([^)#\s]*)(?:#([^)\s]*))?\)", text):
        if re.match(r"^[a-z]+:", target):
            continue
        path = os.path.normpath(os.path.join(here, target)) if target else os.path.join(root, name)
        if not os.path.exists(path):
            fault(f"{name} links to {target}, which does not exist")
        elif anchor and path.endswith(".md"):
            with open(path, encoding="utf-8") as f:
                if anchor not in anchors(f.read()):
                    fault(f"{name} links to {target}#{anchor}, which has no such heading")
    for preset in re.findall(r"--preset[ =]([a-z][\w-]*)", text):
        if preset not in presets:
            fault(f"{name} names the preset {preset!r}, which CMakePresets.json does not have")
    for found in re.findall(r"ctest [^`\n]*?-L[E]? '?([\w|]+)", text):
        for label in found.split("|"):
            if label not in labels:
                fault(f"{name} names the test label {label!r}, which no test has")
    for span in re.findall(r"`([^`\n]+)`", text):
        for word in span.split():
            word = word.strip("(),;:")
            if re.fullmatch(r"[\w-]+\.(?:cpp|hpp|cmake|py|sh|mjs)", word) and word not in sources:
                fault(f"{name} names {word}, which no file in the tree is called")
            # What a Debian package build leaves in the tree is named, not kept.
            if paths.match(word) and not word.startswith("debian/zarvik/") and not glob.glob(os.path.join(root, word)):
                fault(f"{name} names {word}, which does not exist")
    if name != "CHANGELOG.md":
        for found in set(re.findall(r"zarvik[_-](\d+\.\d+\.\d+)", text)):
            if found != version:
                fault(f"{name} names version {found}; the project is at {version}")
# Every preset is said in CONTRIBUTING.md's table of what each is for.
with open(os.path.join(root, "CMakePresets.json"), encoding="utf-8") as f:
    configure_presets = {p["name"] for p in json.load(f)["configurePresets"] if not p.get("hidden")}
table = re.search(r"^\| preset \| what it is for \|\n\|[-| ]+\|\n((?:\|.*\|\n)+)", texts.get("CONTRIBUTING.md", ""), re.M)
said_presets = set()
if table:
    said_presets = {name for line in table.group(1).splitlines()
                    for name in re.findall(r"`([\w-]+)`", line.strip("|").split("|")[0])}
for preset in sorted(configure_presets - said_presets):
    fault(f"CONTRIBUTING.md's table of presets does not say what {preset!r} is for")
if not re.search(rf"^## {re.escape(version)} ", texts.get("CHANGELOG.md", ""), re.M):
    fault(f"CHANGELOG.md has no section for {version}")

if faults:
    print(f"{len(faults)} faults in the documents")
    sys.exit(1)
print("the documents agree with the tool and the tree")
