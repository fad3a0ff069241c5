// The page's side of zarvik: it reads each chosen file's header, hands it to
// the project's own rewrite compiled to WebAssembly, and offers the result
// for download: a single file as itself, the new header joined to the rest
// of the file as it stands, and several files as one zip.
//
// createZarvik, zarvikWasm (the WebAssembly, as base64) and the zip library
// (the global fflate) come before this script in the same page, put there
// by the build: nothing is fetched. Nothing leaves the page.
/* global createZarvik, zarvikWasm, fflate */

const tooShort = 'Error: Input file is too short to be a variable file.';
const readError = 'Error: Could not read the input file.';
const changedError = 'Error: This file has changed since it was chosen. Choose it again.';
const sameName = 'Left out: another chosen file has the same name.';

const $ = (id) => document.getElementById(id);
const encoder = new TextEncoder();
const strict = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
const grouped = new Intl.NumberFormat('en');
const bytesText = (n) => `${grouped.format(n)} ${n === 1 ? 'byte' : 'bytes'}`;

function unsupported() {
  $('unsupported').hidden = false;
  $('form').hidden = true;
  document.body.dataset.ready = 'unsupported';
}

let zarvik;
try {
  if (typeof WebAssembly !== 'object') throw new Error('no WebAssembly');
  zarvik = await createZarvik({ wasmBinary: Uint8Array.from(atob(zarvikWasm), (c) => c.charCodeAt(0)) });
} catch {
  zarvik = null;
}
if (zarvik === null) {
  unsupported();
} else {
  start();
}

function start() {
  const headerSize = zarvik._zarvik_header_size();
  const widths = { folder: zarvik._zarvik_folder_width(), description: zarvik._zarvik_description_width() };
  const labels = { folder: 'folder', description: 'description' };

  // Each chosen file: { file, path, fields, error }. A row with an
  // error is shown with it and left out of the download.
  let rows = [];
  let choices = 0; // the latest choice wins, however long an earlier read takes
  // A field's text is written only once the visitor has edited it; until
  // then each file keeps its own bytes, which the text may not be able to
  // show (a zero byte, bytes that are not text, files that differ).
  const edited = { folder: false, description: false };
  const prefill = { folder: '', description: '' }; // null where no one text is every file's value

  function say(text, isError = false) {
    const message = $('message');
    message.textContent = text;
    message.classList.toggle('error', isError);
    // The focus brings the message into view at any width, and a screen
    // reader reads it there; where it has the focus already, only the
    // scroll brings it back into view.
    if (isError) {
      message.focus();
      message.scrollIntoView({ block: 'nearest' });
    }
  }

  // Runs `work` with a block of the module's memory for each size given,
  // and frees them all afterwards.
  function withMemory(sizes, work) {
    const pointers = sizes.map((size) => zarvik._malloc(Math.max(size, 1)));
    try {
      return work(pointers);
    } finally {
      pointers.forEach((pointer) => zarvik._free(pointer));
    }
  }

  const take = (pointer, size) => zarvik.HEAPU8.slice(pointer, pointer + size);

  function readFields(header) {
    return withMemory([headerSize, widths.folder, widths.description], ([input, folder, description]) => {
      zarvik.HEAPU8.set(header, input);
      zarvik._zarvik_read_fields(input, folder, description);
      return { folder: take(folder, widths.folder), description: take(description, widths.description) };
    });
  }

  // The new header for `header`: each field the bytes given for it, or the
  // file's own where null is given.
  function rewriteHeader(header, folderBytes, descriptionBytes) {
    const folder = folderBytes ?? readFields(header).folder;
    const description = descriptionBytes ?? new Uint8Array(0);
    return withMemory([headerSize, folder.length, description.length, headerSize], ([input, f, d, output]) => {
      zarvik.HEAPU8.set(header, input);
      zarvik.HEAPU8.set(folder, f);
      zarvik.HEAPU8.set(description, d);
      zarvik._zarvik_rewrite_header(input, f, folder.length, d, description.length, descriptionBytes === null ? 1 : 0,
        output);
      return take(output, headerSize);
    });
  }

  // A field's value to show: the bytes before its zero padding, as text
  // where they are text, and as escapes where they are not (\0 for a zero
  // byte, \xNN for any other), so nothing is dropped from view. `plain` is
  // the text that writes the same bytes back, or null where there is none.
  function fieldView(bytes) {
    let end = bytes.length;
    while (end > 0 && bytes[end - 1] === 0) end -= 1;
    let shown = '';
    let plain = '';
    for (let i = 0; i < end;) {
      let step = 0;
      for (let n = 1; n <= 4 && i + n <= end && step === 0; n += 1) {
        try {
          const text = strict.decode(bytes.subarray(i, i + n));
          // Controls, and characters that show nothing (a byte order mark,
          // a zero-width space), are not text to show.
          if (!/\p{C}/u.test(text)) step = n;
        } catch {
          // not yet a whole character
        }
      }
      if (step === 0) {
        shown += bytes[i] === 0 ? '\\0' : `\\x${bytes[i].toString(16).padStart(2, '0').toUpperCase()}`;
        plain = null;
        i += 1;
      } else {
        const text = strict.decode(bytes.subarray(i, i + step));
        shown += text === '\\' ? '\\\\' : text;
        if (plain !== null) plain += text;
        i += step;
      }
    }
    return { shown, plain, empty: end === 0 };
  }

  const sameBytes = (a, b) => a.length === b.length && a.every((byte, i) => byte === b[i]);

  // Why a read failed, in the words shown for it: the browser refuses to
  // read a file that changed on disk after it was chosen.
  const failure = (error) => (error?.name === 'NotReadableError' ? changedError : readError);

  // The header as the file holds it; null when the file is too short. A
  // file that cannot be read, or that changed since it was chosen, throws.
  async function readHeader(file) {
    if (file.size < headerSize) return null;
    const header = new Uint8Array(await file.slice(0, headerSize).arrayBuffer());
    if (header.length !== headerSize) throw Object.assign(new Error('changed'), { name: 'NotReadableError' });
    return header;
  }

  async function readRow(file, path) {
    const row = { file, path, fields: null, error: null };
    try {
      const header = await readHeader(file);
      if (header === null) row.error = tooShort;
      else row.fields = readFields(header);
    } catch (error) {
      row.error = failure(error);
    }
    return row;
  }

  // Shows a text's byte count against its field's width, and warns when
  // the field will cut it, above all part way through a character, or
  // empty it.
  function count(kind) {
    const label = labels[kind];
    const width = widths[kind];
    const countLine = $(`${kind}-count`);
    const warning = $(`${kind}-warning`);
    warning.hidden = true;
    if (!edited[kind] && prefill[kind] === null) {
      const good = rows.filter((row) => row.fields).length;
      countLine.textContent = good > 1 ? `Each file keeps its own ${label} until you type a new one.`
        : good === 1 ? `The file keeps its ${label} as it is until you type a new one: it holds bytes that are not text.`
          : '';
      return;
    }
    const bytes = encoder.encode($(kind).value);
    countLine.textContent = `${bytes.length} of ${width} bytes`;
    if (bytes.length > width) {
      const partWay = (bytes[width] & 0xc0) === 0x80;
      warning.textContent = partWay
        ? `The ${label} is cut to ${width} bytes, part way through a character.`
        : `The ${label} is cut to its first ${width} bytes.`;
      warning.hidden = false;
    } else if (bytes.length === 0 && edited[kind]) {
      warning.textContent = `The ${label} will be emptied: all ${width} of its bytes become zero.`;
      warning.hidden = false;
    }
  }

  const outsideAscii = (text) => /[^\x00-\x7f]/.test(text);

  function refresh() {
    const keep = $('keep-description').checked;
    $('description').disabled = keep || rows.length === 0;
    count('folder');
    count('description');
    // While the description is kept, nothing typed there counts.
    $('description-count').hidden = keep;
    if (keep) $('description-warning').hidden = true;
    const typed = (kind) => edited[kind] && outsideAscii($(kind).value);
    $('encoding-note').hidden = !(typed('folder') || (!keep && typed('description')));
  }

  // The fields start with what the files hold, where one text says it for
  // every file; then a download with no edit changes nothing.
  function fillFields() {
    for (const kind of ['folder', 'description']) {
      edited[kind] = false;
      const good = rows.filter((row) => row.fields);
      const first = good[0]?.fields[kind];
      const common = first && good.every((row) => sameBytes(row.fields[kind], first));
      prefill[kind] = good.length === 0 ? '' : common ? fieldView(first).plain : null;
      $(kind).value = prefill[kind] ?? '';
    }
    refresh();
  }

  function fileLabel() {
    const name = rows.length === 0 ? 'No file chosen'
      : rows.length === 1 ? rows[0].path : `${grouped.format(rows.length)} files chosen`;
    $('chosen-name').textContent = name;
    $('choose').setAttribute('aria-label', `Choose files: ${rows.length === 1 ? `${name} chosen` : name}`);
  }

  function valueItem(list, term, bytes) {
    const view = fieldView(bytes);
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = view.empty ? 'empty' : view.shown;
    dd.classList.toggle('empty', view.empty);
    dd.dataset.field = term.toLowerCase();
    list.append(dt, dd);
  }

  function rowItem(row, index) {
    const item = document.createElement('li');
    item.className = row.error ? 'file left-out' : 'file';
    const name = document.createElement('p');
    name.className = 'name';
    name.textContent = row.path;
    const size = document.createElement('span');
    size.className = 'size';
    size.textContent = ` ${bytesText(row.file.size)}`;
    name.append(size);
    item.append(name);
    if (row.fields) {
      const values = document.createElement('dl');
      valueItem(values, 'Folder', row.fields.folder);
      valueItem(values, 'Description', row.fields.description);
      item.append(values);
    }
    if (row.error) {
      const error = document.createElement('p');
      error.className = 'row-error';
      error.textContent = row.error;
      item.append(error);
    }
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'remove';
    remove.textContent = 'Remove';
    remove.setAttribute('aria-label', `Remove ${row.path}`);
    remove.addEventListener('click', () => removeRow(index));
    item.append(remove);
    return item;
  }

  function showRows() {
    const list = $('files');
    list.replaceChildren(...rows.map(rowItem));
    $('chosen').hidden = rows.length === 0;
    // Nothing is typed before there is a file to type it for, as a choice
    // fills the fields from the files.
    for (const id of ['folder', 'keep-description']) $(id).disabled = rows.length === 0;
    fileLabel();
  }

  // The fields refilled from the files that are left, but for what the
  // visitor typed.
  function refillFields() {
    const kept = { folder: edited.folder, description: edited.description };
    const values = { folder: $('folder').value, description: $('description').value };
    fillFields();
    for (const kind of ['folder', 'description']) {
      if (kept[kind]) {
        edited[kind] = true;
        $(kind).value = values[kind];
      }
    }
    refresh();
  }

  function removeRow(index) {
    // The zip being made holds the rows as they were.
    if (busy) {
      say('The zip is being made; remove files once it is done.');
      return;
    }
    const name = rows[index].path;
    rows.splice(index, 1);
    showRows();
    refillFields();
    say(`Removed ${name}.`);
    const buttons = $('files').querySelectorAll('.remove');
    (buttons[Math.min(index, buttons.length - 1)] ?? $('choose')).focus();
  }

  const ok = () => rows.filter((row) => !row.error);

  // Code-unit order, so that the same files make the same zip however they
  // were chosen.
  const byPath = (a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0);

  async function choose(picked) {
    if (picked.length === 0) return;
    const choice = ++choices;
    $('file').value = '';
    $('directory').value = '';
    rows = [];
    showRows();
    fillFields();
    say(picked.length === 1 ? `Reading ${picked[0].path}…` : `Reading ${grouped.format(picked.length)} files…`);
    const read = new Array(picked.length);
    let next = 0;
    // A few reads at a time: a folder of thousands must not open them all at once.
    const reader = async () => {
      while (next < picked.length) {
        const i = next++;
        read[i] = await readRow(picked[i].file, picked[i].path);
      }
    };
    await Promise.all(Array.from({ length: Math.min(16, picked.length) }, reader));
    if (choice !== choices) return;
    read.sort(byPath);
    for (let i = 1; i < read.length; i += 1) {
      if (read[i].path === read[i - 1].path && !read[i].error) read[i].error = sameName;
    }
    rows = read;
    showRows();
    fillFields();
    document.body.dataset.read = String(choice);
    const left = rows.length - ok().length;
    if (rows.length === 1) {
      if (rows[0].error) say(rows[0].error, true);
      else say(`${rows[0].path}: ${bytesText(rows[0].file.size)}.`);
    } else if (left > 0) {
      say(`Error: ${grouped.format(left)} of ${grouped.format(rows.length)} files cannot be rewritten and will be left `
        + 'out; each is marked in the list below.', true);
    } else {
      say(`${grouped.format(rows.length)} files, ${bytesText(rows.reduce((n, row) => n + row.file.size, 0))}.`);
    }
  }

  // The bytes each field gets: null keeps the file's own.
  function fieldBytes() {
    const keep = $('keep-description').checked;
    return {
      folder: edited.folder ? encoder.encode($('folder').value) : null,
      description: !keep && edited.description ? encoder.encode($('description').value) : null,
    };
  }

  function offer(blob, name) {
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  async function downloadOne(row, texts) {
    const choice = choices;
    // Read again: a file that has changed or gone since it was chosen fails
    // here, and nothing is downloaded.
    let header;
    try {
      header = await readHeader(row.file);
      if (header !== null) await row.file.slice(Math.max(row.file.size - 1, 0)).arrayBuffer();
    } catch (error) {
      if (choice !== choices) return;
      if (failure(error) === readError && rows.length === 1) {
        // Gone: nothing of it stays on screen.
        rows = [];
        showRows();
        fillFields();
      } else {
        row.error = failure(error);
        showRows();
      }
      say(failure(error), true);
      return;
    }
    if (choice !== choices) return;
    if (header === null) {
      row.error = tooShort;
      showRows();
      say(tooShort, true);
      return;
    }
    const blob = new Blob([rewriteHeader(header, texts.folder, texts.description), row.file.slice(headerSize)],
      { type: 'application/octet-stream' });
    offer(blob, row.file.name);
    say(`Handed to your browser to save as ${row.file.name} (${bytesText(blob.size)}); it may number the name if `
      + 'the folder already holds one. Leave the file as it is until the download has finished.');
  }

  const zipName = 'variables.zip';
  const zip32Limit = 2 ** 32 - 1;

  // The zip's size worked out from the files' sizes and names: stored
  // entries, each with a data descriptor.
  function zipSize(good) {
    return good.reduce((n, row) => n + 30 + 16 + 46 + 2 * encoder.encode(row.path).length + row.file.size, 22);
  }

  // A zip entry's time is the file's own, within what a zip can hold.
  function entryTime(file) {
    const earliest = new Date(1980, 0, 1, 0, 0, 0).getTime();
    const latest = new Date(2099, 11, 31, 23, 59, 58).getTime();
    return Math.min(Math.max(file.lastModified, earliest), latest);
  }

  // One zip of the good rows, each file streamed into it as it is read, the
  // zip's own bytes gathered into blobs as they come, so that the memory
  // held is about the zip's size. Returns the zip, or the row whose read
  // failed part way, which a new zip must leave out.
  async function zipRows(good, texts) {
    const done = [];
    let parts = [];
    let held = 0;
    let zipError = null;
    let finished = false;
    const archive = new fflate.Zip((error, chunk, final) => {
      if (error) {
        zipError = error;
        return;
      }
      parts.push(chunk);
      held += chunk.length;
      if (held >= 1 << 24 || final) {
        done.push(new Blob(parts));
        parts = [];
        held = 0;
      }
      if (final) finished = true;
    });
    // Files up to `whole` bytes are read whole, a few ahead, while earlier
    // ones go into the zip, as most of the time goes in the browser's reads;
    // a larger file is streamed. What is read ahead is at most `ahead` times
    // `whole` bytes beyond the zip.
    const whole = 1 << 20;
    const ahead = 8;
    const early = new Map();
    const readEarly = (i) => {
      const row = good[i];
      if (row && row.file.size <= whole && !early.has(i)) {
        early.set(i, row.file.arrayBuffer().then((buffer) => ({ bytes: new Uint8Array(buffer) }), (error) => ({ error })));
      }
    };
    async function* chunks(i) {
      if (early.has(i)) {
        const got = await early.get(i);
        early.delete(i);
        if (got.error) throw got.error;
        yield got.bytes;
        return;
      }
      const reader = good[i].file.stream().getReader();
      try {
        for (;;) {
          const { done: end, value } = await reader.read();
          if (end) return;
          yield value;
        }
      } finally {
        reader.cancel().catch(() => {});
      }
    }
    const changed = () => Object.assign(new Error('changed'), { name: 'NotReadableError' });
    for (let i = 0; i < good.length; i += 1) {
      for (let j = i; j < i + ahead; j += 1) readEarly(j);
      const row = good[i];
      const source = chunks(i);
      let head = new Uint8Array(0);
      try {
        while (head.length < headerSize) {
          const { done: end, value } = await source.next();
          if (end) break;
          head = head.length === 0 ? value : Uint8Array.from([...head, ...value]);
        }
        if (head.length < headerSize) throw changed();
      } catch (error) {
        source.return().catch(() => {});
        return { failed: row, error: failure(error) };
      }
      const entry = new fflate.ZipPassThrough(row.path);
      entry.mtime = entryTime(row.file);
      archive.add(entry);
      let size = head.length;
      try {
        entry.push(rewriteHeader(head.subarray(0, headerSize), texts.folder, texts.description), false);
        let rest = head.subarray(headerSize);
        for (;;) {
          const { done: end, value } = await source.next();
          if (end) break;
          if (rest.length > 0) entry.push(rest, false);
          rest = value;
          size += value.length;
        }
        // A file whose size changed under the read is no longer the one chosen.
        if (size !== row.file.size) throw changed();
        entry.push(rest, true);
      } catch (error) {
        source.return().catch(() => {});
        archive.terminate();
        return { failed: row, error: failure(error) };
      }
      if (zipError) throw zipError;
    }
    archive.end();
    if (zipError) throw zipError;
    if (!finished) throw new Error('the zip did not finish');
    return { zip: new Blob(done, { type: 'application/zip' }) };
  }

  async function downloadZip(texts) {
    const choice = choices;
    if (ok().length > 0xffff || zipSize(ok()) >= zip32Limit) {
      say('Error: These files would make a zip of 4 GiB or more, or of more than 65,535 files, which this page '
        + 'does not write. Choose fewer files, or download the largest on its own.', true);
      return;
    }
    say(`Zipping ${grouped.format(ok().length)} files…`);
    for (;;) {
      const good = ok();
      if (good.length === 0) break;
      const result = await zipRows(good, texts);
      if (choice !== choices) return;
      if (result.zip) {
        offer(result.zip, zipName);
        const left = rows.length - good.length;
        const leftOut = left === 0 ? '' : ` ${grouped.format(left)} left out, marked in the list below.`;
        say(`Handed to your browser to save as ${zipName} (${grouped.format(good.length)} files, `
          + `${bytesText(result.zip.size)}); it may number the name if the folder already holds one.${leftOut}`,
        left > 0);
        return;
      }
      result.failed.error = result.error;
      showRows();
    }
    say('Error: None of the chosen files can be rewritten; each is marked in the list below.', true);
  }

  let busy = false; // a second press while a zip is being made would make it twice

  async function download(event) {
    event.preventDefault();
    if (busy) return;
    busy = true;
    try {
      await downloadChosen();
    } finally {
      busy = false;
    }
  }

  async function downloadChosen() {
    if (rows.length === 0) {
      say('Error: Choose a variable file first.', true);
      return;
    }
    const texts = fieldBytes();
    if (rows.length === 1) {
      if (rows[0].error) say(rows[0].error, true);
      else await downloadOne(rows[0], texts);
      return;
    }
    if (ok().length === 1) {
      await downloadOne(ok()[0], texts);
      return;
    }
    await downloadZip(texts);
  }

  // What a drop holds: its files, and the files of its folders, each named
  // by its path inside the drop. The entries must be taken while the drop
  // event runs; the browser empties the drop afterwards.
  async function dropped(transfer) {
    const entries = [];
    const loose = [];
    for (const item of transfer.items ?? []) {
      if (item.kind !== 'file') continue;
      const entry = item.webkitGetAsEntry?.();
      if (entry) entries.push(entry);
      else if (item.getAsFile()) loose.push(item.getAsFile());
    }
    if (entries.length === 0 && loose.length === 0) loose.push(...transfer.files);
    const picked = loose.map((file) => ({ file, path: file.name }));
    const walk = async (entry) => {
      if (entry.isFile) {
        const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
        picked.push({ file, path: entry.fullPath.replace(/^\//, '') });
        return;
      }
      const reader = entry.createReader();
      for (;;) {
        const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
        if (batch.length === 0) break;
        for (const child of batch) await walk(child);
      }
    };
    for (const entry of entries) await walk(entry);
    return picked;
  }

  const picked = (input) => [...input.files].map((file) => ({ file, path: file.webkitRelativePath || file.name }));

  for (const kind of ['folder', 'description']) {
    $(kind).addEventListener('input', () => {
      edited[kind] = true;
      say('');
      refresh();
    });
  }
  $('keep-description').addEventListener('change', () => {
    say('');
    refresh();
  });
  $('file').addEventListener('change', () => choose(picked($('file'))));
  $('directory').addEventListener('change', () => choose(picked($('directory'))));
  $('form').addEventListener('submit', download);
  $('choose').addEventListener('click', () => $('file').click());
  $('choose-directory').addEventListener('click', () => $('directory').click());
  if (!('webkitdirectory' in $('directory'))) $('choose-directory').hidden = true;

  // The whole page takes a drop, so that a file dropped beside the box is
  // not opened by the browser in place of the page.
  const drop = $('drop');
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  document.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null) drop.classList.remove('over');
  });
  document.addEventListener('drop', async (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    let files;
    try {
      files = await dropped(event.dataTransfer);
    } catch {
      files = null;
    }
    if (files === null) say(`${readError} The drop could not be read; choose the files instead.`, true);
    else if (files.length === 0) say('Error: The drop held no files; what was chosen before stays chosen.', true);
    else choose(files);
  });

  $('form').hidden = false;
  showRows();
  fillFields();
  document.body.dataset.ready = 'true';
}
