// The pages before the app itself: linking a new server (step 1), signing
// in, not on this server, awaiting approval, and adding libraries (step 2).
import { app } from '../state.js';
import { API, CLAIM_TOKEN_PREFIX, countLabel, hostOf, kindLabel } from '../labels.js';
import { h, card, field, onSubmit, segmented, site, swap } from '../dom.js';
import { api, keepSession, request, signIn, tessary } from '../client.js';
import { addView, go, homeRedirect, render, show, signOut } from '../nav.js';
import { libraryAdder } from './adder.js';

export function setupSteps(current) {
  const steps = [
    [1, 'Link your account'],
    [2, 'Add libraries'],
  ];
  const items = [];
  for (const [n, label] of steps) {
    if (n > 1) items.push(h('span', { class: 'step-line', 'aria-hidden': 'true' }));
    items.push(
      h('li', { class: n < current ? 'step done' : 'step', 'data-n': n, 'aria-current': n === current ? 'step' : null }, label),
    );
  }
  return h('ol', { class: 'steps', 'aria-label': `Step ${current} of 2` }, items);
}

const loginInput = () =>
  h('input', { name: 'login', autocomplete: 'username', required: true, autocapitalize: 'none', spellcheck: 'false' });
const passwordInput = () => h('input', { type: 'password', name: 'password', autocomplete: 'current-password', required: true });
const forgotLink = () => site('/forgot-password', 'Forgot your password?');

export function setupLinkPage() {
  const id = app.identity;
  const nameInput = h('input', { name: 'name', value: id.name, maxlength: 64, required: true, autocomplete: 'off' });

  // After a claim: with a session the owner goes on to step 2; after a
  // claim by token alone they sign in first.
  async function finish(answer) {
    if (app.session) return go('/setup', true);
    history.replaceState(null, '', '/setup');
    app.identity = await request(API, '/identity');
    document.title = `${app.identity.name} · Quillmar`;
    show(signInPage(`Linked to ${answer.owner}'s account. Sign in to add your libraries.`), true);
  }
  const claim = (claimToken) =>
    request(API, '/setup/claim', { method: 'POST', body: { claim_token: claimToken, name: nameInput.value } });
  // The name sits outside both forms, so each checks it before it starts.
  const nameOk = () => nameInput.reportValidity();

  const login = loginInput();
  const password = passwordInput();
  const signInButton = h('button', { type: 'submit', class: 'btn wide' }, 'Sign in and link this server');
  const signInForm = h(
    'form',
    { class: 'form' },
    field('Username or email', login),
    field('Password', password, forgotLink()),
    signInButton,
    h('p', { class: 'note center' }, 'New to Quillmar? ', site('/sign-up', 'Create a free account'), ', then sign in here.'),
  );
  onSubmit(signInForm, signInButton, 'Linking…', async () => {
    if (!nameOk()) return;
    const session = await signIn(login.value, password.value);
    keepSession(session);
    const claimToken = await tessary('/claim-tokens', { method: 'POST', token: session });
    await finish(await claim(claimToken.token));
  });

  const tokenInput = h('input', {
    name: 'claim_token',
    required: true,
    autocomplete: 'off',
    spellcheck: 'false',
    placeholder: `${CLAIM_TOKEN_PREFIX}…`,
  });
  const tokenButton = h('button', { type: 'submit', class: 'btn wide' }, 'Link this server');
  const tokenForm = h(
    'form',
    { class: 'form', hidden: true },
    field(
      'Claim token',
      tokenInput,
      ['Get one at ', site('/servers/add', `${hostOf(id.web_url)} → Add a server`), '. It works once, within an hour.'],
    ),
    tokenButton,
  );
  onSubmit(tokenForm, tokenButton, 'Linking…', async () => {
    if (!nameOk()) return;
    await finish(await claim(tokenInput.value));
  });

  const mode = segmented(
    'How to link',
    [
      ['sign-in', 'Sign in'],
      ['token', 'Use a claim token'],
    ],
    'sign-in',
    (value) => {
      signInForm.hidden = value !== 'sign-in';
      tokenForm.hidden = value !== 'token';
    },
    { class: 'wide-choice' },
  );

  return card(
    {
      title: 'Set up your server',
      lead: "Link this server to your Quillmar account. Until it's linked, it won't share or play anything.",
      steps: setupSteps(1),
    },
    h('div', { class: 'form' }, field('Server name', nameInput, 'What you and the people you share with will see.'), mode),
    signInForm,
    tokenForm,
  );
}

export function signInPage(message) {
  const login = loginInput();
  const password = passwordInput();
  const button = h('button', { type: 'submit', class: 'btn wide' }, 'Sign in');
  const form = h(
    'form',
    { class: 'form' },
    field('Username or email', login),
    field('Password', password, forgotLink()),
    button,
    h('p', { class: 'note center' }, 'New to Quillmar? ', site('/sign-up', 'Create an account')),
  );
  onSubmit(form, button, 'Signing in…', async () => {
    keepSession(await signIn(login.value, password.value));
    await render(true);
  });
  return card({ title: `Sign in to ${app.identity.name}`, lead: message || 'Use your Quillmar account.' }, form);
}

const accountBox = () =>
  h(
    'div',
    { class: 'account-box' },
    h('span', { class: 'note' }, 'Wrong account?'),
    h('button', { type: 'button', class: 'link-button', onclick: signOut }, 'Sign out'),
  );

export function noAccessPage() {
  const host = hostOf(app.identity.web_url);
  return card(
    {
      title: `You're not on ${app.identity.name}`,
      lead: `Ask the owner to invite you. Invites you get show up when you sign in at ${host}.`,
    },
    site('/', `Open ${host}`, { class: 'btn wide' }),
    accountBox(),
  );
}

export function pendingPage() {
  return card(
    {
      title: 'Waiting for approval',
      lead: `The owner of ${app.identity.name} needs to approve you. Reload once they have.`,
    },
    h('button', { type: 'button', class: 'btn wide', onclick: () => render(false) }, 'Check again'),
    accountBox(),
  );
}

const libraryNote = (l) => `${kindLabel(l.kind)} · ${l.path} · ${l.scanning ? 'scanning…' : countLabel(l)}`;

export async function setupLibrariesPage(libraries) {
  const list = h('div', { class: 'added-list' });
  const done = h('button', { type: 'button', onclick: () => go('/dashboard') });
  const draw = (libs) => {
    swap(list, () => libs.map((l) => h('div', { class: 'added' }, h('strong', {}, l.name), h('span', { class: 'note' }, libraryNote(l)))));
    list.hidden = libs.length === 0;
    done.className = libs.length ? 'btn wide' : 'btn wide ghost';
    done.textContent = libs.length ? 'Done, open the dashboard' : 'Skip for now';
  };
  draw(libraries);
  const adder = await libraryAdder(libraries, (fresh) => {
    draw(fresh);
    // A moment later the first scan has usually found something to count.
    setTimeout(async () => {
      try {
        draw(await api('/libraries'));
      } catch {
        // the list stays as it was
      }
    }, 2500);
  });
  return card(
    {
      title: 'Add your libraries',
      lead: 'Point Quillmar at the folders with your films and TV shows. You can add more later from the dashboard.',
      wide: true,
      steps: setupSteps(2),
    },
    list,
    adder,
    done,
  );
}

addView('link', setupLinkPage);
addView('sign-in', signInPage);
addView('no-access', noAccessPage);
addView('pending', pendingPage);
addView('setup', (match, libraries) => (app.me.role === 'owner' ? setupLibrariesPage(libraries) : homeRedirect(libraries)));
