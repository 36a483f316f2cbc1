// The web app's entry: asks the server who it is and shows it.
const root = document.getElementById('app');

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  for (const c of children) node.append(c);
  return node;
}

async function start() {
  let identity;
  try {
    const res = await fetch('/api/v1/identity', { headers: { accept: 'application/json' } });
    identity = await res.json();
  } catch {
    root.replaceChildren(el('main', { class: 'auth' }, el('p', { class: 'note' }, "Couldn't reach this Quillmar server.")));
    return;
  }
  const card = el('section', { class: 'card' },
    el('h1', { class: 'brand' }, identity.name ?? 'Quillmar'),
    el('p', { class: 'note' }, identity.server_id ? 'This server is linked.' : "This server isn't linked to an account yet."),
    el('p', { class: 'note' }, `Version ${identity.version}`));
  root.replaceChildren(el('main', { class: 'auth' }, card));
}

start();
