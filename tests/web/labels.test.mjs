// The web app's text rules and kind guesses, imported straight
// from its modules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  sentence, kindLabel, countLabel, methodLabel, kindName, firstKind, guessKind, splitFix,
  tessaryApiBase, hostOf, installerCommand,
} from '../../server/web/app/labels.js';

test('sentence turns API messages into sentences', () => {
  for (const [input, want] of [
    [undefined, 'Something went wrong.'],
    [null, 'Something went wrong.'],
    ['', 'Something went wrong.'],
    [42, 'Something went wrong.'],
    ["the owner hasn't approved you yet", "The owner hasn't approved you yet."],
    ['already a sentence.', 'Already a sentence.'],
    ['is this right?', 'Is this right?'],
    ['stop!', 'Stop!'],
    ['élan', 'Élan.'],
  ]) assert.equal(sentence(input), want, String(input));
});

test('kind and method labels', () => {
  assert.deepEqual(['shows', 'movies', 'other'].map(kindLabel), ['TV shows', 'Films', 'Films']);
  assert.deepEqual(['shows', 'movies'].map(kindName), ['TV Shows', 'Films']);
  assert.equal(countLabel({ kind: 'shows', item_count: 1234 }), `${(1234).toLocaleString()} episodes`);
  assert.equal(countLabel({ kind: 'movies', item_count: 0 }), '0 films');
  assert.deepEqual(
    ['direct_play', 'remux', 'transcode_audio', 'transcode', 'teleport', 'toString'].map(methodLabel),
    ['Direct play', 'Repackage', 'Convert audio', 'Transcode', 'teleport', 'toString'],
  );
});

test('the first kind offered follows the libraries there are', () => {
  for (const [kinds, want] of [
    [[], 'movies'],
    [['movies'], 'shows'],
    [['movies', 'movies'], 'shows'],
    [['shows'], 'movies'],
    [['movies', 'shows'], 'movies'],
  ]) assert.equal(firstKind(kinds.map((kind) => ({ kind }))), want, kinds.join());
});

test('a chosen folder names its kind', () => {
  for (const [path, folder, kind] of [
    ['/srv/TV_Shows', 'TV_Shows', 'shows'],
    ['/srv/tv', 'tv', 'shows'],
    ['/srv/TV-Show/', 'TV-Show', 'shows'],
    ['/srv/tvshows', 'tvshows', 'shows'],
    ['D:\\Media\\Series', 'Series', 'shows'],
    ['/x/anime', 'anime', 'shows'],
    ['/data/Cinema', 'Cinema', 'movies'],
    ['/data/movie', 'movie', 'movies'],
    ['/data/Films//', 'Films', 'movies'],
    // Blanks come from ".", "_" and "-" only for shows.
    ['/data/my_films', 'my_films', null],
    ['/data/Kids', 'Kids', null],
    ['/data/TV Shows Old', 'TV Shows Old', null],
    ['/', '', null],
  ]) assert.deepEqual(guessKind(path), { folder, kind }, path);
});

test('advice with a grant command splits into words and the command', () => {
  for (const [fix, want] of [
    ['Quillmar can\'t read it. Run this: sudo quillmar grant "/srv/films"', { note: "Quillmar can't read it. Run this:", command: 'sudo quillmar grant "/srv/films"' }],
    ['sudo quillmar grant "/a b"', { note: '', command: 'sudo quillmar grant "/a b"' }],
    ['Line one\nthen: sudo quillmar grant "/m"', { note: 'Line one\nthen:', command: 'sudo quillmar grant "/m"' }],
    ['Mount the drive first.', null],
    ['sudo quillmar grant "/m" now', null],
    [null, null],
  ]) assert.deepEqual(splitFix(fix), want, String(fix));
});

test('Tessary URLs and the web site host', () => {
  for (const [url, want] of [
    ['https://t.example', 'https://t.example/api/v1'],
    ['https://t.example/', 'https://t.example/api/v1'],
    ['https://t.example/base//', 'https://t.example/base/api/v1'],
    ['http://127.0.0.1:8787', 'http://127.0.0.1:8787/api/v1'],
  ]) assert.equal(tessaryApiBase(url), want, url);
  assert.equal(hostOf('https://quillmar.example/'), 'quillmar.example');
  assert.equal(hostOf('http://localhost:3000'), 'localhost:3000');
  assert.equal(hostOf('not a url'), 'not a url');
});

test('the installer is saved over HTTPS before it runs, never piped into a shell', () => {
  const command = installerCommand('https://quillmar.example/');
  assert.equal(command, "curl --proto '=https' -fsSL -o quillmar-install.sh https://quillmar.example/install.sh && sudo sh quillmar-install.sh");
  assert.doesNotMatch(command, /\|/);
});
