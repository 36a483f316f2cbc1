// The web app's number, time and media formats and the poster colours.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ago, clock, bytes, bitrate, uptime, meterValue, displayTitle, subtitle, resolution, runtime, fileSize, hues, oneCardPerShow, recentlyAdded,
} from '../../server/web/app/formats.js';

const NOW = 1_800_000_000;

test('ago', () => {
  for (const [secondsAgo, want] of [
    [-100, 'just now'],
    [0, 'just now'],
    [30, 'just now'],
    [44.9, 'just now'],
    [45, '1 min ago'],
    [90, '2 min ago'],
    [3599, '60 min ago'],
    [3600, '1 h ago'],
    [26 * 3600, 'yesterday'],
    [36 * 3600, '2 days ago'],
    [60 * 3600, '3 days ago'],
  ]) assert.equal(ago(NOW - secondsAgo, NOW), want, String(secondsAgo));
});

test('clock, bytes and bitrate', () => {
  for (const [input, want] of [[undefined, '–'], [null, '–'], [0, '0:00'], [65, '1:05'], [3725, '1:02:05'], [59.5, '1:00'], [36000, '10:00:00']])
    assert.equal(clock(input), want, String(input));
  for (const [input, want] of [
    [null, '–'], [0, '0 B'], [999, '999 B'], [1000, '1.0 KB'], [1500, '1.5 KB'], [99_940, '99.9 KB'],
    [123_456_789, '123 MB'], [4.2e12, '4.2 TB'], [7e18, '7000 PB'],
    // halves round upward, also where the quotient has no exact binary form
    [1450, '1.5 KB'], [1050, '1.1 KB'], [2_675_000_000, '2.7 GB'], [99_950, '100.0 KB'],
  ]) assert.equal(bytes(input), want, String(input));
  for (const [input, want] of [[0, null], [undefined, null], [8_400_000, '8.4 Mbps'], [1_000_000, '1.0 Mbps'], [640_000, '640 kbps'], [999_400, '999 kbps'], [8_450_000, '8.5 Mbps'], [999_500, '1000 kbps']])
    assert.equal(bitrate(input), want, String(input));
});

test('uptime', () => {
  for (const [seconds, want] of [[0, '1 min'], [20, '1 min'], [150, '3 min'], [3600, '1 h'], [5400, '2 h'], [172_799, '48 h'], [172_800, '2 days'], [10 * 86400, '10 days']])
    assert.equal(uptime(NOW - seconds, NOW), want, String(seconds));
});

test('meters hold their fraction and warn when nearly full', () => {
  for (const [fraction, plain, percent, tone] of [
    [0.5, false, 50, null],
    [0.8, false, 80, 'warn'],
    [0.95, false, 95, 'bad'],
    [0.95, true, 95, null],
    [0.75, false, 75, null],
    [1.7, false, 100, 'bad'],
    [-1, false, 0, null],
    [undefined, false, 0, null],
    [NaN, false, 0, null],
    [Infinity, false, 0, null],
  ]) assert.deepEqual(meterValue(fraction, plain), { percent, tone }, `${fraction} ${plain}`);
});

test('titles and subtitles of films and episodes', () => {
  const episode = { kind: 'episode', title: 'Pilot', show_title: 'Hearth', season: 2, episode: 5, year: 2020 };
  assert.equal(displayTitle(episode), 'Hearth');
  assert.equal(displayTitle({ ...episode, show_title: null }), 'Pilot');
  assert.equal(subtitle(episode), 'S2 · E5');
  assert.equal(subtitle({ ...episode, episode: null }), '2020');
  assert.equal(displayTitle({ kind: 'movie', title: 'Arrival', show_title: 'x' }), 'Arrival');
  assert.equal(subtitle({ kind: 'movie', year: 2016 }), '2016');
  assert.equal(subtitle({ kind: 'movie', year: 0 }), '');
  assert.equal(subtitle({ kind: 'movie', year: null }), '');
});

test('resolution, runtime and file size', () => {
  for (const [width, height, want] of [[3840, 1600, '4K'], [3800, 1500, '4K'], [1920, 800, '1080p'], [1280, 720, '720p'], [640, 480, '480p'], [undefined, 360, '360p'], [1920, 0, null], [1920, undefined, null]])
    assert.equal(resolution({ width, height }), want, `${width}x${height}`);
  for (const [seconds, want] of [[undefined, null], [0, null], [29, 'under 1m'], [30, '1m'], [45 * 60, '45m'], [95 * 60, '1h 35m'], [3600, '1h 0m']])
    assert.equal(runtime(seconds), want, String(seconds));
  for (const [count, want] of [[1_500_000_000, '1.5 GB'], [734_000_000, '734 MB'], [1_000_000, '1 MB'], [300, '1 KB'], [0, '1 KB'], [2_500, '3 KB'], [1_450_000_000, '1.5 GB']])
    assert.equal(fileSize(count), want, String(count));
});

// The hash written out with BigInt, as the rule reads.
function referenceHues(title) {
  let x = 0n;
  for (const ch of title) x = (x * 31n + BigInt(ch.charCodeAt(0))) % 2n ** 32n;
  const signed = x >= 2n ** 31n ? x - 2n ** 32n : x;
  let b = Number((signed >> 9n) % 360n);
  if (b < 0) b += 360;
  return [Number(x % 360n), b];
}

test('poster hues are fixed by the title, also past 32 bits and for code points beyond the BMP', () => {
  for (const title of ['', 'A', 'Arrival', 'The Lord of the Rings: The Return of the King', 'Amélie', '🎬 Night', 'zzzzzzzzzzzz']) {
    const [a, b] = hues(title);
    assert.deepEqual([a, b], referenceHues(title), title);
    assert.ok(a >= 0 && a < 360 && b >= 0 && b < 360, title);
  }
  assert.deepEqual(hues('A'), [65, 0]);
});

test('one card per show', () => {
  const items = [
    { id: 1, kind: 'episode', show_title: 'A', title: 'a1' },
    { id: 2, kind: 'movie', title: 'Film' },
    { id: 3, kind: 'episode', show_title: 'B', title: 'b1' },
    { id: 4, kind: 'episode', show_title: 'A', title: 'a2' },
    { id: 5, kind: 'episode', show_title: null, title: 'Loose' },
    { id: 6, kind: 'episode', show_title: null, title: 'Loose' },
  ];
  assert.deepEqual(oneCardPerShow(items).map((i) => i.id), [1, 2, 3, 5]);
});

test('recently added: the 18 newest of every library, ties in the order read', () => {
  // Two libraries of 12 items each; ids tell the library (1xx, 2xx).
  const library = (base, times) => times.map((added_at, i) => ({ id: base + i, added_at }));
  const films = library(100, [50, 40, 40, 30, 20, 10, 9, 8, 7, 6, 5, 4]);
  const shows = library(200, [60, 40, 35, 30, 3, 2, 1, 1, 1, 1, 1, 1]);
  const ids = recentlyAdded([films, shows]).map((i) => i.id);
  assert.deepEqual(ids, [200, 100, 101, 102, 201, 202, 103, 203, 104, 105, 106, 107, 108, 109, 110, 111, 204, 205]);
  assert.deepEqual(recentlyAdded([[], []]), []);
  assert.deepEqual(recentlyAdded([library(1, [5, 5, 5])]).map((i) => i.id), [1, 2, 3]);
});
