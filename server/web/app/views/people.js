// The dashboard's people page: who awaits approval, who is on the server,
// the open invites and making an invite link.
import { app } from '../state.js';
import { hostOf } from '../labels.js';
import { inviteLink, libraryName, mayRemove, roleLabel, seesLine, useCount } from '../admin_labels.js';
import { h, copyable, field, head, onSubmit, site } from '../dom.js';
import { api } from '../client.js';
import { addView, render } from '../nav.js';

const alertProblem = (problem) => window.alert(problem?.message || 'Something went wrong.');

// Runs one action of a row, shows a refusal in an alert, then draws the page again.
async function act(call) {
  try {
    await call();
  } catch (problem) {
    alertProblem(problem);
  }
  render(false);
}

function personRow(person, libraries) {
  const pending = person.status === 'pending';
  const myRole = app.me?.role;
  const serverName = app.identity?.name ?? '';
  const actions = [];
  if (pending) {
    const approve = h('button', { type: 'button', class: 'btn small' }, 'Approve');
    approve.addEventListener('click', () => {
      approve.disabled = true;
      act(() => api(`/users/${person.id}/approve`, { method: 'POST' }));
    });
    actions.push(approve);
  }
  if (mayRemove(myRole, person)) {
    actions.push(
      h(
        'button',
        {
          type: 'button',
          class: 'btn small ghost danger',
          onclick: () => {
            if (!window.confirm(`Remove ${person.username} from ${serverName}? They lose access straight away.`)) return;
            act(() => api(`/users/${person.id}`, { method: 'DELETE' }));
          },
        },
        pending ? 'Decline' : 'Remove',
      ),
    );
  }
  const username = String(person.username ?? '');
  return h(
    'li',
    { class: 'person' },
    h('span', { class: 'avatar', 'aria-hidden': 'true' }, username ? username.charAt(0).toUpperCase() : '?'),
    h(
      'div',
      { class: 'person-main' },
      h('strong', {}, username, person.id === app.me?.id ? ' (you)' : null),
      h('p', { class: 'note' }, seesLine(person, libraries)),
    ),
    pending ? h('span', { class: 'chip warn' }, 'Waiting for approval') : h('span', { class: 'chip' }, roleLabel(person.role)),
    actions.length ? h('div', { class: 'actions' }, actions) : null,
  );
}

function inviteRow(invite, libraries) {
  const names = (invite.library_ids ?? []).map((id) => libraryName(libraries, id)).join(', ');
  const note = [names, roleLabel(invite.role), useCount(invite)];
  if (invite.expires_at !== null && invite.expires_at !== undefined) note.push(`ends ${new Date(invite.expires_at * 1000).toLocaleDateString()}`);
  return h(
    'li',
    { class: 'invite' },
    h(
      'div',
      { class: 'invite-main' },
      h('strong', {}, invite.kind === 'link' ? 'Anyone with the link' : invite.target),
      h('p', { class: 'note' }, note.filter((p) => p).join(' · ')),
      invite.kind === 'link' ? copyable(inviteLink(app.identity?.web_url, invite.code), { wrap: true }) : null,
    ),
    h(
      'div',
      { class: 'actions' },
      h('button', { type: 'button', class: 'btn small ghost danger', onclick: () => act(() => api(`/invites/${invite.id}`, { method: 'DELETE' })) }, 'Withdraw'),
    ),
  );
}

function inviteForm(libraries) {
  const boxes = libraries.map((l) => ({ id: l.id, input: h('input', { type: 'checkbox', checked: true, value: l.id }) }));
  const role = h(
    'select',
    { name: 'role' },
    h('option', { value: 'viewer' }, 'Viewer: watches what you share'),
    app.me?.role === 'owner' ? h('option', { value: 'manager' }, 'Manager: also invites people and scans') : null,
  );
  const approval = h('input', { type: 'checkbox', name: 'require_approval' });
  const button = h('button', { type: 'submit', class: 'btn' }, 'Make an invite link');
  const result = h('div', { class: 'invite-result', hidden: true });
  const form = h(
    'form',
    { class: 'form panel invite-form' },
    libraries.length
      ? h(
          'fieldset',
          { class: 'checks' },
          h('legend', { class: 'label' }, 'Libraries they can see'),
          boxes.map((b, i) => h('label', { class: 'check' }, b.input, libraries[i].name)),
        )
      : h('p', { class: 'note' }, 'Add a library first; invites share libraries.'),
    field('Role', role),
    h('label', { class: 'check' }, approval, 'I approve each person before they get in'),
    button,
  );
  onSubmit(form, button, 'Making…', async () => {
    const invite = await api('/invites', {
      method: 'POST',
      body: {
        kind: 'link',
        library_ids: boxes.filter((b) => b.input.checked).map((b) => Number(b.id)),
        role: role.value,
        require_approval: approval.checked,
      },
    });
    result.replaceChildren(
      h('strong', {}, "Send this link to the people you're inviting"),
      copyable(inviteLink(app.identity?.web_url, invite.code), { wrap: true }),
      h('p', { class: 'note' }, "They sign in or create a free Quillmar account, and they're in."),
    );
    result.hidden = false;
  });
  return [form, result];
}

const section = (title, ...children) => h('section', { class: 'stack' }, h('h2', {}, title), ...children);

export async function peoplePage(libraries) {
  const [users, invites] = await Promise.all([api('/users'), api('/invites')]);
  const pending = users.filter((u) => u.status === 'pending');
  const active = users.filter((u) => u.status === 'active');
  const rows = (list, build) => h('ul', { class: 'rows' }, list.map((x) => build(x, libraries)));
  return [
    head('People', "Who can use this server, and invites that haven't been used yet."),
    pending.length ? section('Waiting for you', rows(pending, personRow)) : null,
    section(`On ${app.identity?.name ?? ''}`, rows(active, personRow)),
    invites.length ? section('Open invites', rows(invites, inviteRow)) : null,
    section(
      'Invite someone',
      h(
        'p',
        { class: 'note' },
        'Make a link anyone can use, or ',
        site('/share', `invite by username or email on ${hostOf(app.identity?.web_url)}`),
        '.',
      ),
      inviteForm(libraries),
    ),
  ];
}

addView('people', peoplePage);
