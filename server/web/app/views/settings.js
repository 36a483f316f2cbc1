// The dashboard's settings page, for the owner: the server's name, the
// timed-scan interval, the relay, the network and version facts and how to
// update.
import { app } from '../state.js';
import { hostOf, installLabel } from '../labels.js';
import { portOf, relayPill, scanChoices } from '../admin_labels.js';
import { h, copyable, field, head, onSubmit, pill } from '../dom.js';
import { api } from '../client.js';
import { addView, render } from '../nav.js';
import { updateSteps } from './shared.js';

// Stores one changed setting, then draws the page again where it was; the
// drawing reads the identity afresh, so the rail and titles follow.
async function save(change) {
  await api('/settings', { method: 'PATCH', body: change });
  await render(false);
}

function inlineForm(label, input, hint, change) {
  const button = h('button', { type: 'submit', class: 'btn' }, 'Save');
  // The hint goes under the row, so the button lines up with the field.
  const form = h('form', { class: 'inline-form' }, h('div', { class: 'inline' }, field(label, input), button), h('small', { class: 'hint' }, hint));
  return onSubmit(form, button, 'Saving…', () => save(change()));
}

function generalSection(settings, host) {
  const name = h('input', { name: 'name', value: settings.name, maxlength: 64, required: true });
  const interval = h(
    'select',
    { name: 'scan_interval_minutes' },
    scanChoices(settings.scan_interval_minutes).map(([minutes, text]) =>
      h('option', { value: minutes, selected: minutes === settings.scan_interval_minutes }, text),
    ),
  );
  return h(
    'section',
    { class: 'panel-box' },
    h('h2', {}, 'General'),
    inlineForm('Server name', name, `Shown in apps and on ${host}.`, () => ({ name: name.value })),
    inlineForm(
      'Look for new files',
      interval,
      'Quillmar also scans every library when it starts. Unchanged files are skipped, so scans are quick.',
      () => ({ scan_interval_minutes: Number(interval.value) }),
    ),
  );
}

function relaySection(settings, system, host) {
  const state = relayPill(settings, system);
  const enabled = Boolean(settings.relay_enabled);
  const button = h('button', { type: 'button', class: enabled ? 'btn small ghost' : 'btn small', disabled: Boolean(settings.relay_forced_off) }, enabled ? 'Turn off' : 'Turn on');
  button.addEventListener('click', async () => {
    if (enabled && !window.confirm(`Turn off remote access? Apps and ${host} won't reach this server from outside your home network until you turn it back on.`)) return;
    button.disabled = true;
    try {
      await save({ relay_enabled: !enabled });
    } catch (problem) {
      window.alert(problem?.message || 'Something went wrong.');
    } finally {
      button.disabled = false;
    }
  });
  return h(
    'section',
    { class: 'panel-box' },
    h('h2', {}, 'Remote access'),
    h(
      'div',
      { class: 'setting-row' },
      h(
        'div',
        { class: 'setting-main' },
        h('strong', {}, 'Quillmar relay'),
        h('p', { class: 'note' }, `Lets apps and ${host} reach this server from anywhere, without opening ports on your router.`),
      ),
      h('div', { class: 'actions' }, pill(state.text, state.tone), button),
    ),
  );
}

function networkHelp(install, port) {
  if (install === 'native')
    return [
      h('p', { class: 'note' }, 'To change it, set QUILLMAR_BIND in /etc/quillmar/server.env, then restart Quillmar:'),
      copyable('sudo systemctl restart quillmar-server'),
    ];
  if (install === 'docker')
    return h(
      'p',
      { class: 'note' },
      `Inside the container Quillmar always uses ${port}. To use a different port on your computer, change the first number in -p (for example -p 32700:32600) and recreate the container.`,
    );
  if (install === 'binary') return h('p', { class: 'note' }, 'To change it, start Quillmar with QUILLMAR_BIND set, for example QUILLMAR_BIND=0.0.0.0:32700.');
  return null;
}

function networkSection(settings) {
  const port = portOf(settings.bind);
  return h(
    'section',
    { class: 'panel-box' },
    h('h2', {}, 'Network'),
    h(
      'div',
      { class: 'setting-main' },
      h('strong', {}, `Listening on port ${port}`),
      h('p', { class: 'note' }, `At home, open http://<this computer's address>:${port}. Address: ${settings.bind}`),
      networkHelp(settings.install, port),
    ),
  );
}

function aboutSection(settings, system) {
  const version = `${system.version}${system.update_available ? ` (${system.latest_version} is available)` : ' (up to date)'}`;
  const facts = [
    ['Version', version],
    ['Installed', installLabel(settings.install)],
    ['Runs as', system.service_user],
    ['Data folder', settings.data_dir],
  ];
  return h(
    'section',
    { class: 'panel-box', id: 'update' },
    h('h2', {}, 'About'),
    h('dl', { class: 'facts' }, facts.map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)])),
    h('strong', {}, 'Updating'),
    updateSteps(settings.install),
  );
}

export async function settingsPage() {
  const [settings, system] = await Promise.all([api('/settings'), api('/system')]);
  const host = hostOf(app.identity?.web_url);
  return [
    head('Settings'),
    generalSection(settings, host),
    relaySection(settings, system, host),
    networkSection(settings),
    aboutSection(settings, system),
  ];
}

addView('settings', settingsPage);
