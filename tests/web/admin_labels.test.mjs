// The rules of the dashboard's libraries, people and settings pages,
// imported straight from their module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SCAN_CHOICES, inviteLink, libraryName, mayRemove, portOf, relayPill, roleLabel, scanChoices, scanState, seesLine,
  skippedSummary, usedFraction, useCount,
} from '../../server/web/app/admin_labels.js';

test('scan interval choices offer an interval set elsewhere as the last one', () => {
  assert.equal(scanChoices(60), SCAN_CHOICES);
  assert.equal(scanChoices(0), SCAN_CHOICES);
  const odd = scanChoices(45);
  assert.equal(odd.length, SCAN_CHOICES.length + 1);
  assert.deepEqual(odd.at(-1), [45, 'Every 45 minutes']);
  assert.deepEqual(SCAN_CHOICES.map(([m]) => m), [0, 15, 30, 60, 180, 360, 720, 1440]);
});

test('invite use counts', () => {
  for (const [invite, want] of [
    [{ kind: 'link', uses: 0, max_uses: null }, '0 used'],
    [{ kind: 'link', uses: 3 }, '3 used'],
    [{ kind: 'link', uses: 2, max_uses: 5 }, '2 of 5 used'],
    [{ kind: 'link', uses: 2, max_uses: 0 }, '2 used'],
    [{ kind: 'email', uses: 0, max_uses: 1 }, 'Not used yet'],
    [{ kind: 'username', uses: 0 }, 'Not used yet'],
  ]) assert.equal(useCount(invite), want, JSON.stringify(invite));
});

test('who may remove whom', () => {
  const owner = { role: 'owner' };
  const manager = { role: 'manager' };
  const viewer = { role: 'viewer' };
  for (const [me, person, want] of [
    ['owner', owner, false],
    ['owner', manager, true],
    ['owner', viewer, true],
    ['manager', owner, false],
    ['manager', manager, false],
    ['manager', viewer, true],
  ]) assert.equal(mayRemove(me, person), want, `${me} removes ${person.role}`);
});

test('what a person sees, with libraries missing from the list by their number', () => {
  const libraries = [{ id: 1, name: 'Films' }, { id: 2, name: 'Shows' }];
  for (const [person, want] of [
    [{ role: 'viewer', library_ids: [2, 1] }, 'Sees Shows, Films'],
    [{ role: 'viewer', library_ids: [1, 7] }, 'Sees Films, Library 7'],
    [{ role: 'viewer', library_ids: [] }, 'Sees no libraries'],
    [{ role: 'manager', library_ids: [] }, 'Sees every library'],
    [{ role: 'owner' }, 'Sees every library'],
  ]) assert.equal(seesLine(person, libraries), want);
  assert.equal(libraryName([], 3), 'Library 3');
});

test('the relay pill', () => {
  for (const [settings, connected, want] of [
    [{ relay_forced_off: true, relay_enabled: false }, false, ["Off in the server's configuration (QUILLMAR_RELAY=off)", null]],
    [{ relay_enabled: false }, true, ['Off', null]],
    [{ relay_enabled: true }, false, ['Connecting…', 'warn']],
    [{ relay_enabled: true }, true, ['Connected', 'good']],
  ]) {
    const pill = relayPill(settings, { relay_connected: connected });
    assert.deepEqual([pill.text, pill.tone], want);
  }
});

test('a library scan state, the first that applies', () => {
  const ago = (t) => `at ${t}`;
  for (const [library, want] of [
    [{ scanning: true, last_scan: { error: 'x' } }, ['scanning', 'Scanning…']],
    [{ scanning: false }, ['note', 'Not scanned yet']],
    [{ last_scan: { error: 'disk gone', finished_at: 5 } }, ['failed', 'Last scan failed']],
    [{ last_scan: { error: null, finished_at: null } }, ['note', "Last scan didn't finish"]],
    [{ last_scan: { finished_at: 5 } }, ['note', 'Scanned at 5']],
  ]) {
    const state = scanState(library, ago);
    assert.deepEqual([state.kind, state.text], want, JSON.stringify(library));
  }
});

test('small texts and figures', () => {
  assert.deepEqual([0, 1, 3].map(skippedSummary), ['0 files skipped', '1 file skipped', '3 files skipped']);
  assert.deepEqual(['0.0.0.0:32600', '[::]:8080', '127.0.0.1:1'].map(portOf), ['32600', '8080', '1']);
  assert.deepEqual(['owner', 'manager', 'viewer', 'guest', 'toString'].map(roleLabel), ['Owner', 'Manager', 'Viewer', 'guest', 'toString']);
  assert.equal(inviteLink('https://quillmar.example/', 'AbC'), 'https://quillmar.example/invite/AbC');
  assert.equal(usedFraction({ free_bytes: 25, total_bytes: 100 }), 0.75);
  // A drive of unknown size has no gauge.
  assert.equal(usedFraction({ free_bytes: 0, total_bytes: 0 }), null);
  assert.equal(usedFraction(undefined), null);
});
