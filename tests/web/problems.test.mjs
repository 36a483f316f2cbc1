// What the dashboard's overview makes of the server's answers: its problems,
// in order and at most one per library, and its tile texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { collectProblems, watchers, remoteAccess, whereFrom, gauges, streamPosition } from '../../server/web/app/problems.js';
import { installLabel } from '../../server/web/app/labels.js';

const healthy = { install: 'native', linked: true, relay_enabled: true, relay_connected: true, host: { ffmpeg: true } };
const titles = (system, libraries) => collectProblems(system, libraries).map((p) => p.title);

test('at most one problem per library, the worst first', () => {
  const libraries = [
    { name: 'Films', path: '/m/films', problem: "the folder doesn't exist", fix: 'Mount it first.', last_scan: { error: 'probe failed' } },
    { name: 'Shows', path: '/m/shows', last_scan: { error: 'walk failed', report: { unreadable: 3, unreadable_examples: ['/m/shows/x'] } } },
    { name: 'Kids', path: '/m/kids', last_scan: { error: null, report: { unreadable: 2, unreadable_examples: ['/m/kids/a', '/m/kids/b'] } } },
    { name: 'Fine', path: '/m/fine', last_scan: { error: null, report: { unreadable: 0, unreadable_examples: [] } } },
    { name: 'New', path: '/m/new', last_scan: null },
  ];
  assert.deepEqual(collectProblems(healthy, libraries), [
    { title: "Quillmar can't open Films", text: "/m/films: the folder doesn't exist.", fix: 'Mount it first.' },
    { title: 'The last scan of Shows failed', text: 'walk failed', fix: null },
    { title: "Some of Kids couldn't be read", text: '2 folders or files, like /m/kids/a.', fix: 'Give Quillmar access by running this on the server: sudo quillmar grant "/m/kids"' },
  ]);
  const kids = collectProblems({ ...healthy, install: 'docker' }, [libraries[2]]);
  assert.equal(kids[0].fix, null);
});

test('the server problems: FFmpeg missing, and the relay only while on and linked', () => {
  for (const [change, want] of [
    [{}, []],
    [{ host: { ffmpeg: false } }, ["FFmpeg isn't installed"]],
    [{ host: {} }, ["FFmpeg isn't installed"]],
    [{ relay_connected: false }, ["Can't reach the Quillmar relay"]],
    [{ relay_connected: false, linked: false }, []],
    [{ relay_connected: false, relay_enabled: false }, []],
    [{ relay_connected: false, host: { ffmpeg: false } }, ["FFmpeg isn't installed", "Can't reach the Quillmar relay"]],
  ]) assert.deepEqual(titles({ ...healthy, ...change }, []), want, JSON.stringify(change));
});

test('tile and row texts', () => {
  assert.equal(watchers([]), 'Nobody right now');
  assert.equal(watchers([{ username: 'ben' }, { username: 'anna' }, { username: 'ben' }]), 'ben, anna');
  assert.deepEqual(
    [[true, true], [true, false], [false, true], [false, false]].map(([relay_enabled, relay_connected]) => remoteAccess({ relay_enabled, relay_connected })),
    ['On', 'Connecting', 'Off', 'Off'],
  );
  assert.deepEqual(
    [[true, true], [true, false], [false, true], [false, false]].map(([away, via_relay]) => whereFrom({ away, via_relay })),
    ['away, through the relay', 'away', 'at home', 'at home'],
  );
  assert.deepEqual(['native', 'docker', 'binary', 'snap'].map(installLabel), ['Installed as a service', 'Running in Docker', 'Started by hand', 'snap']);
});

test('gauges show what is known and leave out a missing or zero denominator', () => {
  const full = {
    host: { load: [2, 1, 1], cpus: 4, memory_total_bytes: 8e9, memory_available_bytes: 2e9 },
    data_space: { free_bytes: 250e9, total_bytes: 1000e9 },
  };
  const all = [
    { text: 'CPU load 50% of 4 cores', fraction: 0.5, label: 'CPU load' },
    { text: 'Memory 6.0 GB of 8.0 GB', fraction: 0.75, label: 'Memory used' },
    { text: 'Data drive 250 GB free', fraction: 0.75, label: 'Data drive used' },
  ];
  for (const [change, want] of [
    [{}, all],
    [{ host: { ...full.host, load: [0.005] } }, [{ ...all[0], text: 'CPU load 0% of 4 cores', fraction: 0.00125 }, all[1], all[2]]],
    [{ host: { ...full.host, load: [3.5], cpus: 2 } }, [{ ...all[0], text: 'CPU load 175% of 2 cores', fraction: 1.75 }, all[1], all[2]]],
    [{ host: { ...full.host, load: undefined } }, [all[1], all[2]]],
    [{ host: { ...full.host, load: [] } }, [all[1], all[2]]],
    [{ host: { ...full.host, cpus: 0 } }, [all[1], all[2]]],
    [{ host: { ...full.host, cpus: undefined } }, [all[1], all[2]]],
    [{ host: { ...full.host, memory_total_bytes: 0 } }, [all[0], all[2]]],
    [{ host: { ...full.host, memory_total_bytes: undefined } }, [all[0], all[2]]],
    [{ data_space: undefined }, [all[0], all[1]]],
    [{ data_space: { free_bytes: 0, total_bytes: 0 } }, [all[0], all[1]]],
    [{ host: undefined, data_space: undefined }, []],
  ]) assert.deepEqual(gauges({ ...full, ...change }), want, JSON.stringify(change));
});

test('a stream position needs a known position and a length', () => {
  for (const [position_secs, duration_secs, want] of [
    [30, 120, { fraction: 0.25, text: 'about 0:30 of 2:00' }],
    [0, 3725, { fraction: 0, text: 'about 0:00 of 1:02:05' }],
    [null, 120, null],
    [undefined, 120, null],
    [30, 0, null],
    [30, null, null],
  ]) assert.deepEqual(streamPosition({ position_secs, duration_secs }), want, `${position_secs}/${duration_secs}`);
});
