// The library adder of setup step 2 and the dashboard's libraries page:
// folder suggestions, the install guide, the folder form and the folder browser.
import { firstKind, guessKind, installerCommand, kindName } from '../labels.js';
import { h, copyable, errorLine, field, fixCommand, onSubmit, pill, segmented, site, swap } from '../dom.js';
import { api } from '../client.js';
import { app } from '../state.js';

export const kindPicker = (initial, onChange) =>
  segmented(
    "What's in it",
    [
      ['movies', 'Films'],
      ['shows', 'TV shows'],
    ],
    initial,
    onChange,
    { class: 'small' },
  );

const GUIDES = {
  docker: () => ({
    title: 'Quillmar is running in Docker',
    line: 'It only sees folders you mount into the container.',
    body: [
      h(
        'p',
        {},
        "A container has its own files, separate from your computer's. Folders from the computer show up inside it only when you mount them, and Quillmar lists them under ",
        h('code', {}, '/media'),
        '. Anything else you see when browsing, like ',
        h('code', {}, '/home/ubuntu'),
        ", belongs to the container, not your computer.",
      ),
      h('p', {}, 'To add a folder, recreate the container with one more mount, for example:'),
      copyable('-v /path/on/your/computer/films:/media/films:ro'),
      h(
        'p',
        {},
        'Network shares and USB drives have to be mounted on the computer itself, at boot (in /etc/fstab), before Docker starts. Otherwise the container sees an empty folder. ',
        site('/setup#docker', 'Docker guide'),
      ),
      h(
        'p',
        { class: 'note' },
        "If a mounted folder shows as locked, its files aren't readable by the container's user. Make them readable (chmod -R o+rX) or run the container with --user set to their owner.",
      ),
    ],
  }),
  native: (env) => ({
    title: `Quillmar runs as the ${env.service_user} user`,
    line: "Folders it can't read show a lock.",
    body: [
      h(
        'p',
        {},
        'To give Quillmar access to a folder, run this on the server. It lets Quillmar read the folder and everything added to it later, and nothing else:',
      ),
      copyable('sudo quillmar grant "/path/to/folder"'),
      h(
        'p',
        { class: 'note' },
        "Network shares and USB drives need to be mounted at boot (in /etc/fstab) so they're there when Quillmar starts. For shares that don't support permissions, mount them with uid=quillmar.",
      ),
    ],
  }),
  other: (env) => ({
    title: `Quillmar runs as ${env.service_user}`,
    line: 'It can use any folder that account can read.',
    body: [
      h(
        'p',
        {},
        'Started by hand, Quillmar stops when you log out or restart. To run it as a service that starts with the computer, use the installer: ',
      ),
      copyable(installerCommand(app.identity?.web_url)),
    ],
  }),
};

export function installGuide(env, { open } = {}) {
  const guide = (GUIDES[env.install] ?? GUIDES.other)(env);
  return h(
    'details',
    { class: 'guide', open: Boolean(open) },
    h('summary', {}, h('strong', {}, guide.title), h('span', { class: 'note' }, guide.line)),
    h('div', { class: 'guide-body' }, guide.body),
  );
}

// The folder browser box; `choose` gets the chosen folder's path.
function folderBrowser(env, choose) {
  const box = h('div', { class: 'browser', hidden: true });
  let opening = 0;
  async function open(path) {
    const number = ++opening;
    box.hidden = false;
    box.replaceChildren(h('p', { class: 'note' }, 'Opening…'));
    let listing;
    try {
      listing = await api(`/folders?path=${encodeURIComponent(path)}`);
    } catch (problem) {
      if (number !== opening) return;
      // A folder that is gone or unreadable: start again from the top.
      if (path !== '') return open('');
      box.replaceChildren(h('p', { class: 'error' }, problem.message));
      return;
    }
    if (number === opening) draw(listing);
  }
  function draw(listing) {
    const here = listing.path ?? '';
    const rows = (listing.folders ?? []).map((f) =>
      h(
        'li',
        { class: f.readable ? 'folder' : 'folder locked' },
        h(
          'button',
          {
            type: 'button',
            class: 'folder-open',
            title: f.readable ? `Open ${f.name}` : `${env.service_user} can't read this folder`,
            onclick: () => open(f.path),
          },
          f.name,
        ),
        f.readable
          ? h('button', { type: 'button', class: 'btn small ghost', onclick: () => choose(f.path) }, 'Choose')
          : h('span', { class: 'note' }, 'Locked'),
      ),
    );
    swap(box, () => [
      h(
        'div',
        { class: 'browser-head' },
        listing.parent != null ? h('button', { type: 'button', class: 'btn small ghost', onclick: () => open(listing.parent) }, '↑ Up') : null,
        // The marks keep a long path that is cut from the left reading right.
        here ? h('code', { class: 'cwd', title: here }, `\u200e${here}\u200e`) : h('strong', { class: 'cwd' }, 'This computer'),
        here ? h('button', { type: 'button', class: 'btn small', onclick: () => choose(here) }, 'Choose this folder') : null,
      ),
      env.install === 'docker' && here && !here.startsWith('/media')
        ? h(
            'p',
            { class: 'note' },
            "This is inside Quillmar's container. Your computer's folders are only here if they're mounted, usually under /media.",
          )
        : null,
      rows.length ? h('ul', { class: 'folders' }, rows) : h('p', { class: 'note' }, 'No folders in here.'),
    ]);
  }
  box.open = open;
  box.close = () => {
    opening += 1;
    box.hidden = true;
  };
  return box;
}

// The folder form. Gives the form and `reset` (with the fresh library list).
export function libraryForm(env, libraries, added) {
  let typed = false;
  const nameInput = h('input', { name: 'name', maxlength: 64, required: true, value: kindName(firstKind(libraries)) });
  nameInput.addEventListener('input', () => {
    typed = true;
  });
  const picker = kindPicker(firstKind(libraries), (kind) => {
    if (!typed) nameInput.value = kindName(kind);
  });
  const pathInput = h('input', {
    name: 'path',
    required: true,
    placeholder: env.install === 'docker' ? '/media/films' : '/path/to/films',
    spellcheck: 'false',
    autocomplete: 'off',
  });
  const browser = folderBrowser(env, (path) => {
    pathInput.value = path;
    browser.close();
    const guess = guessKind(path);
    if (guess.kind) {
      picker.value = guess.kind;
      if (!typed) nameInput.value = kindName(guess.kind);
    } else if (!typed && guess.folder) {
      nameInput.value = guess.folder;
    }
  });
  const browse = h(
    'button',
    {
      type: 'button',
      class: 'btn ghost',
      onclick: () => (browser.hidden ? browser.open(pathInput.value || env.start || '') : browser.close()),
    },
    'Browse…',
  );
  const button = h('button', { type: 'submit', class: 'btn' }, 'Add library');
  const form = h(
    'form',
    { class: 'form panel' },
    picker,
    h('div', { class: 'inline' }, field('Folder', pathInput), browse),
    browser,
    field('Name', nameInput, 'What people see in Quillmar.'),
    button,
  );
  onSubmit(form, button, 'Adding…', async () => {
    await api('/libraries', { method: 'POST', body: { name: nameInput.value, kind: picker.value, path: pathInput.value } });
    await added();
  });
  const reset = (libs) => {
    pathInput.value = '';
    browser.close();
    typed = false;
    picker.value = firstKind(libs);
    nameInput.value = kindName(picker.value);
  };
  return { form, reset };
}

export async function libraryAdder(libraries, added) {
  let libs = libraries;
  let env = await api('/folders/suggestions');
  const suggestions = h('div', { class: 'suggestions' });
  const formHead = h('h3', {});

  async function refresh() {
    [libs, env] = await Promise.all([api('/libraries'), api('/folders/suggestions')]);
    drawSuggestions();
    form.reset(libs);
    added(libs);
  }

  function suggestionRow(s) {
    const used = s.used_by !== null && s.used_by !== undefined;
    const locked = !used && s.readable === false;
    const error = errorLine();
    let action = null;
    if (!used && !locked) {
      const picker = kindPicker(s.kind ?? firstKind(libs));
      const add = h('button', { type: 'button', class: 'btn small' }, 'Add');
      add.addEventListener('click', async () => {
        add.disabled = true;
        add.textContent = 'Adding…';
        error.show('');
        try {
          const kind = picker.value;
          await api('/libraries', { method: 'POST', body: { name: s.kind ? kindName(kind) : s.name, kind, path: s.path } });
          await refresh();
        } catch (problem) {
          error.show(problem?.message || 'Something went wrong.');
          add.disabled = false;
          add.textContent = 'Add';
        }
      });
      action = h('div', { class: 'suggestion-actions' }, picker, add);
    }
    return h(
      'li',
      { class: ['suggestion', used && 'done', locked && 'locked'].filter(Boolean).join(' ') },
      h('div', { class: 'suggestion-main' }, h('strong', {}, s.name), h('code', { class: 'path' }, s.path)),
      used ? pill(`Added as ${s.used_by}`, 'good') : locked ? pill('Locked', 'warn') : null,
      action,
      s.fix && !used ? h('div', { class: 'suggestion-fix' }, fixCommand(s.fix)) : null,
      error,
    );
  }

  function drawSuggestions() {
    const list = env.suggestions ?? [];
    suggestions.hidden = list.length === 0;
    formHead.textContent = list.length ? 'Or choose another folder' : 'Choose a folder';
    swap(suggestions, () => [
      h('h3', {}, 'Found on this server'),
      h('p', { class: 'note' }, env.install === 'docker' ? "Folders mounted into Quillmar's container." : 'Drives and folders that look like they hold films or TV.'),
      h('ul', { class: 'suggestion-list' }, list.map(suggestionRow)),
    ]);
  }

  const form = libraryForm(env, libs, refresh);
  drawSuggestions();
  return h(
    'div',
    { class: 'adder' },
    installGuide(env, { open: env.install === 'docker' && libs.length === 0 }),
    suggestions,
    h('section', { class: 'adder-form' }, formHead, form.form),
  );
}
