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
const filesText = (n) => `${grouped.format(n)} ${n === 1 ? 'file' : 'files'}`;

function unsupported() {
  $('no-script').remove();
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

  // Each chosen file: { file, path, zipName, fields, error }. A row with
  // an error is shown with it and left out of the download.
  let rows = [];
  let choices = 0; // the latest choice wins, however long an earlier read takes
  let removals = 0; // with `choices`, tells Download one choice of files from the next
  // A field's text is written only once the visitor has edited it; until
  // then each file keeps its own bytes, which the text may not be able to
  // show (a zero byte, bytes that are not text, files that differ).
  const edited = { folder: false, description: false };
  const prefill = { folder: '', description: '' }; // null where no one text is every file's value

  function say(text, isError = false) {
    const message = $('message');
    message.textContent = text;
    message.classList.toggle('error', isError);
    // An error is brought into view, at any width, and the focus stays
    // where it is: a screen reader reads the status region as it changes,
    // and would read it a second time if the focus moved into it.
    if (isError) message.scrollIntoView({ block: 'nearest' });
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
    const row = { file, path, zipName: zipEntryName(path), fields: null, error: null };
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
    // Emptied as well as hidden: the field is described by it, and a
    // description is read even from what is hidden.
    warning.hidden = true;
    warning.textContent = '';
    if (ok().length === 0) {
      countLine.textContent = '';
      return;
    }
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

  // Whether the bytes a field writes hold one outside ASCII: not those that
  // its width cuts away.
  const writesOutsideAscii = (kind) => edited[kind]
    && encoder.encode($(kind).value).subarray(0, widths[kind]).some((byte) => byte >= 0x80);

  function refresh() {
    const keep = $('keep-description').checked;
    $('description').disabled = keep || ok().length === 0;
    count('folder');
    count('description');
    // While the description is kept, nothing typed there counts, and the
    // field is not described by a count or a warning that is not shown.
    $('description-count').hidden = keep;
    if (keep) {
      $('description-warning').hidden = true;
      $('description-warning').textContent = '';
    }
    if (keep) $('description').removeAttribute('aria-describedby');
    else $('description').setAttribute('aria-describedby', 'description-count description-warning');
    $('encoding-note').hidden = !(writesOutsideAscii('folder') || (!keep && writesOutsideAscii('description')));
  }

  // The fields start with what the files hold, where one text says it for
  // every file; then a download with no edit changes nothing.
  function fillFields() {
    hush();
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
    // A name that is only composed differs in nothing that shows.
    if (row.zipName !== row.path.normalize('NFC')) {
      const zipped = document.createElement('p');
      zipped.className = 'zip-name';
      zipped.textContent = `Named in a zip: ${row.zipName}`;
      item.append(zipped);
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
    for (const id of ['folder', 'keep-description']) $(id).disabled = ok().length === 0;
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
    if (zipping) {
      say('The zip is being made; remove files once it is done.');
      return;
    }
    const name = rows[index].path;
    rows.splice(index, 1);
    removals += 1;
    showRows();
    if (rows.length > 0) {
      refillFields();
    } else {
      // Nothing left: the form as it was before any choice.
      $('keep-description').checked = true;
      fillFields();
    }
    say(`Removed ${name}.`);
    const buttons = $('files').querySelectorAll('.remove');
    (buttons[Math.min(index, buttons.length - 1)] ?? $('choose')).focus();
  }

  const ok = () => rows.filter((row) => !row.error);

  // Code-unit order, so that the same files make the same zip however they
  // were chosen.
  const byPath = (a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0);

  // Names that an unpacked zip gives one file, as one key: the same
  // characters composed or decomposed, which some readers unpack under one
  // name, or in another case, which macOS and Windows take for one name. A
  // name's key is its full case folding, normalised. The browser's own case
  // mappings, lower, then upper, then lower again, fold as Unicode does
  // (ß, ẞ and ss alike, ﬁ and fi), but for the dotless ı, which they would
  // take for i and folding keeps apart.
  const nameKey = (name) => name.normalize('NFD').split('\u0131')
    .map((part) => part.toLowerCase().toUpperCase().toLowerCase()).join('\u0131').normalize('NFC');

  // A path as a zip entry names it. Every zip reader splits a name at a
  // backslash on some system, and some drop or mangle control characters,
  // so each is written as a character that looks like it: a backslash as
  // its full-width form, a control as its picture (U+2400 on), and a C1
  // control, which has none, as the replacement character.
  //
  // The name is stored composed (NFC). bsdtar composes a decomposed name as
  // it unpacks it, where unzip and Python keep it as stored, so a name
  // stored decomposed would unpack under one name here and another there;
  // NFC is also what Windows and Linux keyboards type. Names that differ
  // only so are already one name to the page (above), so no two entries
  // become one.
  const zipEntryName = (path) => path.replace(/[\\\u0000-\u001f\u007f-\u009f]/g, (c) => {
    const code = c.charCodeAt(0);
    if (c === '\\') return '\uff3c';
    if (code < 0x20) return String.fromCharCode(0x2400 + code);
    return code === 0x7f ? '\u2421' : '\ufffd';
  }).normalize('NFC');

  // What the page is busy with, if anything: the reading of a choice or the
  // making of a zip, each with the progress bar and Cancel (or Escape),
  // which leaves the page as it was before.
  let reading = null; // { cancelled, pending, before, count, what }
  let zipping = null; // { cancelled, sink, errors }
  let shownAt = 0;

  function startWork(label, total, returnFocus) {
    $('work-label').textContent = label;
    $('progress').max = Math.max(total, 1);
    $('progress').value = 0;
    $('work').hidden = false;
    $('work').dataset.returnFocus = returnFocus;
    shownAt = 0;
  }

  function progressTo(done) {
    // The bar moves at most ten times a second: each move costs a layout.
    const now = performance.now();
    if (now - shownAt < 100) return;
    shownAt = now;
    $('progress').value = done;
  }

  function endWork() {
    const hadFocus = document.activeElement === $('cancel');
    $('work').hidden = true;
    if (hadFocus) $($('work').dataset.returnFocus).focus();
  }

  // The page as it stood before a choice, for Cancel to bring back.
  function pageState() {
    return {
      rows,
      edited: { ...edited },
      prefill: { ...prefill },
      folder: $('folder').value,
      description: $('description').value,
      keep: $('keep-description').checked,
    };
  }

  function restore(state) {
    rows = state.rows;
    showRows();
    Object.assign(edited, state.edited);
    Object.assign(prefill, state.prefill);
    $('folder').value = state.folder;
    $('description').value = state.description;
    $('keep-description').checked = state.keep;
    refresh();
  }

  function cancelZip() {
    if (!zipping) return false;
    zipping.cancelled = true;
    zipping.sink.abort();
    zipping = null;
    endWork();
    return true;
  }

  function cancelWork() {
    lastPress = null;
    if (reading) {
      const job = reading;
      job.cancelled = true;
      job.pending?.target?.then((got) => got.writable?.abort().catch(() => {}));
      reading = null;
      choices += 1; // whatever the cancelled reads still return is for no choice
      endWork();
      restore(job.before);
      say(rows.length === 0 ? 'Reading cancelled; no file is chosen.'
        : 'Reading cancelled; the files chosen before are chosen still.');
      $('choose').focus();
    } else if (zipping) {
      const { errors } = zipping;
      cancelZip();
      rows.forEach((row, i) => { row.error = errors[i]; });
      showRows();
      refresh();
      say('Zip cancelled; nothing was saved.');
      $('download').focus();
    }
  }

  // What the count and the warnings of the field last typed in say, once
  // the typing has paused for a second, and only when it says something
  // new: so a screen reader hears a warning as it appears, and not a count
  // on every key.
  let announceTimer = 0;
  let announced = '';
  // Nothing waits to be said, and nothing said stays, once the fields are
  // filled afresh from the files, or from none.
  function hush() {
    clearTimeout(announceTimer);
    announced = '';
    $('field-status').textContent = '';
  }
  function announceLater(kind) {
    clearTimeout(announceTimer);
    announceTimer = setTimeout(() => {
      const said = [`${kind}-count`, `${kind}-warning`, 'encoding-note'].map($)
        .filter((e) => !e.hidden && e.textContent !== '').map((e) => e.textContent.replace(/\s+/g, ' ').trim());
      const text = `${$(kind).labels[0].textContent}: ${said.map((line) => line.replace(/\.$/, '')).join('. ')}.`;
      if (said.length > 0 && text !== announced) {
        announced = text;
        $('field-status').textContent = text;
      }
    }, 1000);
  }

  async function choose(picked) {
    if (picked.length === 0) return;
    // A new choice: a zip of the old one is no longer wanted.
    cancelZip();
    const choice = ++choices;
    $('file').value = '';
    $('directory').value = '';
    const what = picked.length === 1 ? picked[0].path : `${grouped.format(picked.length)} files`;
    // A choice made while another is read replaces it; Cancel goes back to
    // what was there before either.
    if (reading) reading.cancelled = true;
    const job = { cancelled: false, pending: reading?.pending ?? null, before: reading?.before ?? pageState(),
      count: picked.length, what };
    reading = job;
    rows = [];
    showRows();
    fillFields();
    startWork(`Reading ${what}`, picked.length, 'choose');
    say(job.pending ? `Reading ${what}; the download starts once ${picked.length === 1 ? 'it is' : 'they are'} read.`
      : `Reading ${what}…`);
    const read = new Array(picked.length);
    let next = 0;
    let done = 0;
    // A few reads at a time: a folder of thousands must not open them all at once.
    const reader = async () => {
      while (next < picked.length && !job.cancelled) {
        const i = next++;
        read[i] = await readRow(picked[i].file, picked[i].path);
        done += 1;
        if (reading === job) progressTo(done);
      }
    };
    await Promise.all(Array.from({ length: Math.min(16, picked.length) }, reader));
    if (job.cancelled || choice !== choices) return;
    reading = null;
    endWork();
    read.sort(byPath);
    // Of files that a zip would give one name, the first is kept.
    const named = new Set();
    for (const row of read) {
      if (row.error) continue;
      const key = nameKey(row.zipName);
      if (named.has(key)) row.error = sameName;
      else named.add(key);
    }
    rows = read;
    showRows();
    fillFields();
    document.body.dataset.read = String(choice);
    if (job.pending) {
      await downloadChosen(job.pending.target);
      return;
    }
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

  // The text each field writes: null keeps the file's own.
  function fieldTexts() {
    const keep = $('keep-description').checked;
    return {
      folder: edited.folder ? $('folder').value : null,
      description: !keep && edited.description ? $('description').value : null,
    };
  }

  // The bytes each field gets: null keeps the file's own.
  function fieldBytes() {
    const texts = fieldTexts();
    return {
      folder: texts.folder === null ? null : encoder.encode(texts.folder),
      description: texts.description === null ? null : encoder.encode(texts.description),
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
        refresh();
      }
      say(failure(error), true);
      return;
    }
    if (choice !== choices) return;
    if (header === null) {
      row.error = tooShort;
      showRows();
      refresh();
      say(tooShort, true);
      return;
    }
    const blob = new Blob([rewriteHeader(header, texts.folder, texts.description), row.file.slice(headerSize)],
      { type: 'application/octet-stream' });
    offer(blob, row.file.name);
    // Of several chosen, the others were left out, each for the reason on
    // its row: said as a zip says it, so that no one takes this file for all.
    const left = rows.length - 1;
    const leftOut = left === 0 ? '' : ` ${grouped.format(left)} other ${left === 1 ? 'file' : 'files'} left out, `
      + 'marked in the list below.';
    say(`Handed to your browser to save as ${row.file.name} (${bytesText(blob.size)}); it may number the name if `
      + `the folder already holds one.${leftOut} Leave the file as it is until the download has finished.`, left > 0);
  }

  const zipName = 'variables.zip';
  const zip32Limit = 2 ** 32 - 1;
  // Where the browser can write to a file as the zip is made, the zip need
  // not fit in memory. Elsewhere it is held whole until it is saved, which
  // takes one and a half to three times its size, and a browser may cancel
  // the download of a larger one without a word; so a zip is kept to
  // 256 MiB, or an eighth of the memory that the browser says the device
  // has, where that is less.
  const canStream = typeof window.showSaveFilePicker === 'function';
  const memoryLimit = Math.min(2 ** 28, (navigator.deviceMemory ?? 2) * 2 ** 27);
  const sizeText = (n) => (n >= 2 ** 30 ? `${n / 2 ** 30} GiB` : `${Math.floor(n / 2 ** 20)} MiB`);

  // The zip's size worked out from the files' sizes and names: stored
  // entries, each with a data descriptor.
  function zipSize(good) {
    return good.reduce((n, row) => n + 30 + 16 + 46 + 2 * encoder.encode(row.zipName).length + row.file.size, 22);
  }

  // A zip entry's time is the file's own, within what a zip can hold.
  function entryTime(file) {
    const earliest = new Date(1980, 0, 1, 0, 0, 0).getTime();
    const latest = new Date(2099, 11, 31, 23, 59, 58).getTime();
    return Math.min(Math.max(file.lastModified, earliest), latest);
  }

  // Where the zip's bytes go as they are made: blobs in memory, gathered
  // into a few large ones, or the file the visitor chose.
  function memorySink() {
    let done = [];
    let parts = [];
    let held = 0;
    return {
      add(chunk, final) {
        parts.push(chunk);
        held += chunk.length;
        if (held >= 1 << 24 || final) {
          done.push(new Blob(parts));
          parts = [];
          held = 0;
        }
      },
      flush: async () => {},
      async restart() {
        done = [];
        parts = [];
        held = 0;
      },
      finish: async () => new Blob(done, { type: 'application/zip' }),
      abort() {},
    };
  }

  function fileSink(writable) {
    const writer = writable.getWriter();
    let queue = [];
    let size = 0;
    // A failed write is the file's fault, not the input's: marked so.
    const flush = async () => {
      try {
        for (const chunk of queue.splice(0)) await writer.write(chunk);
      } catch (error) {
        throw Object.assign(new Error(error?.message ?? String(error)), { written: false });
      }
    };
    return {
      add(chunk) {
        queue.push(chunk);
        size += chunk.length;
      },
      flush,
      async restart() {
        queue = [];
        size = 0;
        await writer.write({ type: 'truncate', size: 0 });
      },
      async finish() {
        await flush();
        await writer.close();
        return { size };
      },
      abort() {
        writer.abort().catch(() => {});
      },
    };
  }

  // Asks where to save the zip. Called while the press that asks for it is
  // being handled, as the browser shows its dialog only then.
  function pickTarget() {
    return window.showSaveFilePicker({
      suggestedName: zipName,
      types: [{ description: 'Zip archive', accept: { 'application/zip': ['.zip'] } }],
    }).then(async (handle) => ({ name: handle.name, writable: await handle.createWritable() }), (error) => ({ error }));
  }

  // One zip of the good rows into `sink`, each file streamed into it as it
  // is read. Returns the zip, the row whose read failed part way, which a
  // new zip must leave out, or that the zip was cancelled.
  async function zipRows(good, texts, sink, job) {
    let zipError = null;
    let finished = false;
    const archive = new fflate.Zip((error, chunk, final) => {
      if (error) {
        zipError = error;
        return;
      }
      sink.add(chunk, final);
      if (final) finished = true;
    });
    const total = good.reduce((n, row) => n + row.file.size, 0);
    let zipped = 0;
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
    const cancelled = () => {
      archive.terminate();
      return { cancelled: true };
    };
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
        if (job.cancelled) return cancelled();
        archive.terminate();
        return { failed: row, error: failure(error) };
      }
      if (job.cancelled) {
        source.return().catch(() => {});
        return cancelled();
      }
      const entry = new fflate.ZipPassThrough(row.zipName);
      entry.mtime = entryTime(row.file);
      // Made on Unix, a plain file that its owner may write and anyone
      // read: readers take the name as UTF-8 (flagged so where it is not
      // ASCII) and give the file those permissions.
      entry.os = 3;
      entry.attrs = (0o100644 << 16) >>> 0;
      archive.add(entry);
      let size = head.length;
      try {
        entry.push(rewriteHeader(head.subarray(0, headerSize), texts.folder, texts.description), false);
        let rest = head.subarray(headerSize);
        for (;;) {
          await sink.flush();
          if (job.cancelled) {
            source.return().catch(() => {});
            return cancelled();
          }
          const { done: end, value } = await source.next();
          if (end) break;
          if (rest.length > 0) entry.push(rest, false);
          rest = value;
          size += value.length;
          progressTo(zipped + size);
        }
        // A file whose size changed under the read is no longer the one chosen.
        if (size !== row.file.size) throw changed();
        entry.push(rest, true);
        zipped += size;
      } catch (error) {
        source.return().catch(() => {});
        if (job.cancelled) return cancelled();
        archive.terminate();
        if (error.written === false) throw error;
        return { failed: row, error: failure(error) };
      }
      if (zipError) throw zipError;
    }
    archive.end();
    if (zipError) throw zipError;
    if (!finished) throw new Error('the zip did not finish');
    return { zip: await sink.finish() };
  }

  async function downloadZip(texts, target) {
    const good = ok();
    const size = zipSize(good);
    if (good.length > 0xffff || size >= zip32Limit) {
      target?.then((got) => got.writable?.abort().catch(() => {}));
      say('Error: These files would make a zip of 4 GiB or more, or of more than 65,535 files, which this page '
        + 'does not write. Choose fewer files, or download the largest on its own.', true);
      return;
    }
    if (!canStream && size > memoryLimit) {
      say(`Error: These files would make a zip of ${bytesText(size)}, and this browser holds a zip in memory until `
        + `it is saved, up to ${sizeText(memoryLimit)} here. Choose fewer files, or download the largest on its own.`,
      true);
      return;
    }
    let saveAs = zipName;
    let sink;
    if (canStream) {
      const got = await (target ?? pickTarget());
      if (got.error?.name === 'AbortError') {
        lastPress = null;
        say('Nothing saved: no file was chosen to save the zip in.');
        return;
      }
      if (got.error) {
        say(`Error: The zip cannot be saved: ${got.error.message}`, true);
        return;
      }
      saveAs = got.name;
      sink = fileSink(got.writable);
    } else {
      sink = memorySink();
    }
    const job = { cancelled: false, sink, errors: rows.map((row) => row.error) };
    zipping = job;
    startWork(`Zipping ${grouped.format(good.length)} files`, good.reduce((n, row) => n + row.file.size, 0),
      'download');
    say(`Zipping ${grouped.format(good.length)} files…`);
    try {
      for (;;) {
        const now = ok();
        if (now.length === 0) break;
        const result = await zipRows(now, texts, sink, job);
        if (job.cancelled) return;
        if (result.zip) {
          zipping = null;
          endWork();
          const left = rows.length - now.length;
          const leftOut = left === 0 ? '' : ` ${grouped.format(left)} left out, marked in the list below.`;
          if (canStream) {
            say(`Saved as ${saveAs} (${filesText(now.length)}, ${bytesText(result.zip.size)}).${leftOut}`,
              left > 0);
          } else {
            offer(result.zip, zipName);
            say(`Handed to your browser to save as ${zipName} (${filesText(now.length)}, `
              + `${bytesText(result.zip.size)}); it may number the name if the folder already holds one.${leftOut}`,
            left > 0);
          }
          return;
        }
        result.failed.error = result.error;
        showRows();
        await sink.restart();
      }
      zipping = null;
      endWork();
      sink.abort();
      say('Error: None of the chosen files can be rewritten; each is marked in the list below.', true);
    } catch (error) {
      if (job.cancelled) return;
      zipping = null;
      endWork();
      sink.abort();
      say(`Error: The zip cannot be saved: ${error.message}`, true);
    }
  }

  // A press of Download for the same files and texts as the one before,
  // within a second of it, is a double click or a key held down, not a
  // second wish; it does nothing at all. It would ask the browser for a
  // download that the browser may drop without a word (Chromium drops a
  // page's downloads past ten a second), or say again what was said.
  // Cancel, and a dismissed Save dialog, let the next press count.
  let lastPress = null; // { choice, at }
  const repeatMs = 1000;
  const pressChoice = () => JSON.stringify([choices, removals, fieldTexts()]);

  // Every press ends in a download or in a message that says why not yet,
  // but for one that repeats the press before.
  function download(event) {
    event.preventDefault();
    const choice = pressChoice();
    if (lastPress?.choice === choice && event.timeStamp - lastPress.at < repeatMs) return;
    lastPress = { choice, at: event.timeStamp };
    if (zipping) {
      say('The zip is being made and is saved once it is done; press Cancel or Escape to stop it.');
      return;
    }
    if (reading) {
      if (!reading.pending) {
        // The dialog for where to save the zip opens now, while the press
        // is being handled; the browser would not open it once the reading
        // is done.
        reading.pending = { target: canStream && reading.count > 1 ? pickTarget() : null };
      }
      say(`Reading ${reading.what}; the download starts once ${reading.count === 1 ? 'it is' : 'they are'} read.`);
      return;
    }
    downloadChosen(null);
  }

  async function downloadChosen(target) {
    const unused = () => target?.then((got) => got.writable?.abort().catch(() => {}));
    if (rows.length === 0) {
      unused();
      say('Error: Choose a variable file first.', true);
      return;
    }
    const texts = fieldBytes();
    if (ok().length === 0 && rows.length === 1) {
      unused();
      say(rows[0].error, true);
      return;
    }
    if (ok().length <= 1) {
      unused();
      if (ok().length === 1) await downloadOne(ok()[0], texts);
      else say('Error: None of the chosen files can be rewritten; each is marked in the list below.', true);
      return;
    }
    await downloadZip(texts, target);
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
      announceLater(kind);
    });
  }
  $('keep-description').addEventListener('change', () => {
    say('');
    refresh();
  });
  $('file').addEventListener('change', () => choose(picked($('file'))));
  $('directory').addEventListener('change', () => choose(picked($('directory'))));
  $('form').addEventListener('submit', download);
  // Enter held down on Download, or in a field, where it submits the form,
  // repeats its press many times a second; only the first counts.
  $('form').addEventListener('keydown', (event) => {
    const submits = event.target === $('download') || event.target instanceof HTMLInputElement;
    if (event.repeat && event.key === 'Enter' && submits) event.preventDefault();
  });
  $('choose').addEventListener('click', () => $('file').click());
  $('choose-directory').addEventListener('click', () => $('directory').click());
  $('cancel').addEventListener('click', cancelWork);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && (reading || zipping)) {
      event.preventDefault();
      cancelWork();
    }
  });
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

  $('zip-limit').textContent = canStream
    ? 'The zip is written to the file you choose as it is made, so it may be as large as 4 GiB.'
    : `This browser holds a zip in memory until it is saved, so a zip can be up to ${sizeText(memoryLimit)} here.`;
  showRows();
  fillFields();
  $('no-script').remove();
  $('form').hidden = false;
  document.body.dataset.ready = 'true';
}
