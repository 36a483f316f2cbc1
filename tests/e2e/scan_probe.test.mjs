// Scans with a probe that hangs (cut off at a short time limit) and with no
// ffprobe on PATH at all.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { AS_NOBODY, databaseFile, nobodyCanRun, openConnection, request, sqlite, sqlText, startServer, tempDir } from './harness.mjs';
import {
  FIX, NO_PROBE, PROTOCOLS, addLibrary, bearer, durationOf, fakeProbe, get, itemJson, linkedServer, listJson,
  makeFixtures, query, report, rowsOf, scan, scanDone, startScanStandin, tree,
} from './scan_support.mjs';

let s;
before(async () => {
  makeFixtures();
  s = await startScanStandin();
});
after(async () => {
  await s?.close();
});

test('a probe that hangs is killed at its time limit and the walk goes on', async () => {
  const bin = fakeProbe(path.join(tempDir(), 'hangbin'));
  const dir = tree(path.join(tempDir(), 'stuck'), { 'a/hang.mkv': 'ac3.mkv', 'b/Good (2000) dolby.mkv': 'text.mkv' });
  const env = { PATH: `${bin}:${process.env.PATH}`, FAKE_PROBE_DIR: bin, QUILLMAR_PROBE_TIME_LIMIT_SECS: '3' };
  const { server } = await linkedServer({ serverId: 'srv-hang', libraries: [{ id: 1, name: 'Stuck', kind: 'movies', path: dir }], env });
  try {
    await scanDone(server, 1, 60000);
    assert.deepEqual(query(server, 'SELECT report FROM library_scans;'), [{ report: report({ updated: 2 }) }]);
    const rows = query(server, 'SELECT title, year, duration_secs, container, video_codec, hdr FROM items ORDER BY title;');
    assert.deepEqual(rows, [
      { title: 'Good', year: 2000, duration_secs: null, container: 'mkv', video_codec: 'hevc', hdr: 'Dolby Vision' },
      { title: 'hang', year: null, duration_secs: null, container: null, video_codec: null, hdr: null },
    ]);
  } finally {
    await server.stop();
  }
});


test('without ffprobe on PATH every file is still stored, with no probe data', async () => {
  const dir = tree(path.join(tempDir(), 'noprobe'), { 'a.mkv': 'ac3.mkv', 'b/Film (1999).mp4': 'h264aac.mp4' });
  const { server } = await linkedServer({ serverId: 'srv-noprobe', libraries: [{ id: 1, name: 'Films', kind: 'movies', path: dir }], env: { PATH: path.join(tempDir(), 'empty') } });
  try {
    await scanDone(server, 1, 30000);
    const rows = query(server, 'SELECT title, year, size_bytes, duration_secs, container, video_codec, width, height, hdr, audio_codec, audio_channels FROM items ORDER BY title;');
    const nulls = { duration_secs: null, container: null, video_codec: null, width: null, height: null, hdr: null, audio_codec: null, audio_channels: null };
    assert.deepEqual(rows, [
      { title: 'Film', year: 1999, size_bytes: readFileSync(FIX['h264aac.mp4']).length, ...nulls },
      { title: 'a', year: null, size_bytes: readFileSync(FIX['ac3.mkv']).length, ...nulls },
    ]);
    assert.deepEqual(query(server, 'SELECT report FROM library_scans;'), [{ report: report({ updated: 2 }) }]);
  } finally {
    await server.stop();
  }
});

