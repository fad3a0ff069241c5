// The page's side of zarvik: it reads the chosen file's header, hands it to
// the project's own rewrite compiled to WebAssembly, and offers the new
// header joined to the rest of the file, as the file stands, for download.
// No byte of the rest passes through the page, so a file of any size costs
// the same memory. Nothing leaves the page.
//
// createZarvik and zarvikWasm (the WebAssembly, as base64) come before
// this script in the same page, put there by the build: nothing is fetched.
/* global createZarvik, zarvikWasm */

const tooShort = 'Error: Input file is too short to be a variable file.';
const readError = 'Error: Could not read the input file.';
const statusTexts = {
  1: tooShort,
  2: readError,
  3: 'Error: Could not write the output file.',
};

const $ = (id) => document.getElementById(id);
const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8');

const zarvik = await createZarvik({ wasmBinary: Uint8Array.from(atob(zarvikWasm), (c) => c.charCodeAt(0)) });
const headerSize = zarvik._zarvik_header_size();
const widths = {
  folder: zarvik._zarvik_folder_width(),
  description: zarvik._zarvik_description_width(),
};

let chosen = null; // { file, header } of the file chosen now, once its header is read
let choices = 0; // the latest choice wins, however long an earlier read takes

function say(text, isError = false) {
  $('message').textContent = text;
  $('message').classList.toggle('error', isError);
}

// Runs `work` with a block of the module's memory for each size given, and
// frees them all afterwards.
function withMemory(sizes, work) {
  const pointers = sizes.map((size) => zarvik._malloc(Math.max(size, 1)));
  try {
    return work(pointers);
  } finally {
    pointers.forEach((pointer) => zarvik._free(pointer));
  }
}

function put(pointer, bytes) {
  zarvik.HEAPU8.set(bytes, pointer);
}

function take(pointer, size) {
  return zarvik.HEAPU8.slice(pointer, pointer + size);
}

// A field's bytes as text, its zero bytes left out.
function fieldText(bytes) {
  return decoder.decode(bytes.filter((byte) => byte !== 0));
}

function readFields(header) {
  return withMemory([header.length, widths.folder, widths.description], ([input, folder, description]) => {
    put(input, header);
    const status = zarvik._zarvik_read_fields(input, header.length, folder, description);
    if (status !== 0) return null;
    return {
      folder: fieldText(take(folder, widths.folder)),
      description: fieldText(take(description, widths.description)),
    };
  });
}

function rewriteHeader(header, folderBytes, descriptionBytes, keepDescription) {
  return withMemory(
    [header.length, folderBytes.length, descriptionBytes.length, header.length],
    ([input, folder, description, output]) => {
      put(input, header);
      put(folder, folderBytes);
      put(description, descriptionBytes);
      const status = zarvik._zarvik_rewrite_header(input, header.length, folder, folderBytes.length, description,
        descriptionBytes.length, keepDescription ? 1 : 0, output);
      return { status, header: status === 0 ? take(output, header.length) : null };
    });
}

// The header as the file holds it now; null when the file has become too
// short. A file that cannot be read, or that changed since it was chosen,
// throws.
async function readHeader(file) {
  if (file.size < headerSize) return null;
  const header = new Uint8Array(await file.slice(0, headerSize).arrayBuffer());
  return header.length === headerSize ? header : null;
}

// Shows a text's byte count against its field's width, and warns when the
// field will cut it, above all part way through a character.
function count(kind, label) {
  const bytes = encoder.encode($(kind).value);
  const width = widths[kind];
  $(`${kind}-count`).textContent = `${bytes.length} of ${width} bytes`;
  const warning = $(`${kind}-warning`);
  if (bytes.length > width) {
    const partWay = (bytes[width] & 0xc0) === 0x80;
    warning.textContent = partWay
      ? `The ${label} is cut to ${width} bytes, part way through a character.`
      : `The ${label} is cut to its first ${width} bytes.`;
    warning.hidden = false;
  } else {
    warning.hidden = true;
  }
  return bytes;
}

const outsideAscii = (text) => /[^\x00-\x7f]/.test(text);

function refresh() {
  const keep = $('keep-description').checked;
  $('description').disabled = keep;
  count('folder', 'folder name');
  count('description', 'description');
  $('encoding-note').hidden = !(outsideAscii($('folder').value) || (!keep && outsideAscii($('description').value)));
}

// No file is chosen any more: nothing of the last one stays on screen.
function forget(name = 'No file chosen') {
  chosen = null;
  $('current').hidden = true;
  $('current-folder').textContent = '';
  $('current-description').textContent = '';
  $('chosen-name').textContent = name;
}

async function choose(file) {
  if (!file) return;
  const choice = ++choices;
  forget(file.name);
  // Emptied, so that choosing the same file again, changed on disk or
  // not, reads it afresh.
  $('file').value = '';
  say(`Reading ${file.name}…`);
  let header;
  try {
    header = await readHeader(file);
  } catch {
    if (choice === choices) {
      forget();
      say(readError, true);
    }
    return;
  }
  if (choice !== choices) return;
  if (header === null) {
    say(tooShort, true);
    return;
  }
  const fields = readFields(header);
  chosen = { file, header };
  $('current-folder').textContent = fields.folder;
  $('current-description').textContent = fields.description;
  $('current').hidden = false;
  say(`${file.name}: ${file.size} bytes.`);
}

async function download(event) {
  event.preventDefault();
  if (chosen === null) {
    say($('chosen-name').textContent === 'No file chosen' ? 'Choose a variable file first.' : $('message').textContent,
      true);
    return;
  }
  const { file } = chosen;
  const choice = choices;
  // Read again: a file that has changed or gone since it was chosen fails
  // here, and nothing is downloaded.
  let header;
  try {
    header = await readHeader(file);
    await file.slice(Math.max(file.size - 1, 0)).arrayBuffer();
  } catch {
    header = undefined;
  }
  if (choice !== choices) return;
  if (header === undefined) {
    forget();
    say(readError, true);
    return;
  }
  if (header === null) {
    forget(file.name);
    say(tooShort, true);
    return;
  }
  const keep = $('keep-description').checked;
  const result = rewriteHeader(header, encoder.encode($('folder').value), encoder.encode($('description').value), keep);
  if (result.status !== 0) {
    say(statusTexts[result.status] ?? statusTexts[3], true);
    return;
  }
  const blob = new Blob([result.header, file.slice(headerSize)], { type: 'application/octet-stream' });
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = file.name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  say(`Rewritten: ${file.name}, ${blob.size} bytes.`);
}

$('file').addEventListener('change', () => choose($('file').files[0]));
$('folder').addEventListener('input', refresh);
$('description').addEventListener('input', refresh);
$('keep-description').addEventListener('change', refresh);
$('form').addEventListener('submit', download);

const drop = $('drop');
drop.addEventListener('dragover', (event) => {
  event.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  choose(event.dataTransfer.files[0]);
});

forget();
refresh();
document.body.dataset.ready = 'true';
