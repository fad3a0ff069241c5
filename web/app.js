// The page's side of zarvik: it reads the chosen file as bytes, hands them
// to the project's own rewrite compiled to WebAssembly, and offers the
// result for download. Nothing leaves the page.
import createZarvik from './zarvik.mjs';

const tooShort = 'Error: Input file is too short to be a variable file.';
const statusTexts = {
  1: tooShort,
  2: 'Error: Could not read the input file.',
  3: 'Error: Could not write the output file.',
};

const $ = (id) => document.getElementById(id);
const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8');

const zarvik = await createZarvik();
const widths = {
  folder: zarvik._zarvik_folder_width(),
  description: zarvik._zarvik_description_width(),
};

let chosen = null; // { name, bytes }

function say(text, isError = false) {
  $('message').textContent = text;
  $('message').classList.toggle('error', isError);
}

// Runs `work` with a block of the module's memory for each array of bytes
// and each size given, and frees them all afterwards.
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

function readFields(bytes) {
  return withMemory([bytes.length, widths.folder, widths.description], ([input, folder, description]) => {
    put(input, bytes);
    const status = zarvik._zarvik_read_fields(input, bytes.length, folder, description);
    if (status !== 0) return null;
    return {
      folder: fieldText(take(folder, widths.folder)),
      description: fieldText(take(description, widths.description)),
    };
  });
}

function rewrite(bytes, folderBytes, descriptionBytes, keepDescription) {
  return withMemory(
    [bytes.length, folderBytes.length, descriptionBytes.length, bytes.length],
    ([input, folder, description, output]) => {
      put(input, bytes);
      put(folder, folderBytes);
      put(description, descriptionBytes);
      const status = zarvik._zarvik_rewrite(input, bytes.length, folder, folderBytes.length, description,
        descriptionBytes.length, keepDescription ? 1 : 0, output);
      return { status, bytes: status === 0 ? take(output, bytes.length) : null };
    });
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

async function choose(file) {
  if (!file) return;
  const bytes = new Uint8Array(await file.arrayBuffer());
  chosen = { name: file.name, bytes };
  const fields = readFields(bytes);
  $('current').hidden = fields === null;
  if (fields === null) {
    say(tooShort, true);
    return;
  }
  $('current-folder').textContent = fields.folder;
  $('current-description').textContent = fields.description;
  say(`${file.name}: ${bytes.length} bytes.`);
}

function download(event) {
  event.preventDefault();
  if (chosen === null) {
    say('Choose a variable file first.', true);
    return;
  }
  const keep = $('keep-description').checked;
  const result = rewrite(chosen.bytes, encoder.encode($('folder').value), encoder.encode($('description').value), keep);
  if (result.status !== 0) {
    say(statusTexts[result.status] ?? statusTexts[3], true);
    return;
  }
  const url = URL.createObjectURL(new Blob([result.bytes], { type: 'application/octet-stream' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = chosen.name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  say(`Rewritten: ${chosen.name}, ${result.bytes.length} bytes.`);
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

refresh();
document.body.dataset.ready = 'true';
