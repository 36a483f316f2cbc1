// Calls to this server and to Tessary, the Tessary session in local storage
// and the access token for this server. Nothing here draws or navigates.
import { app } from './state.js';
import { API, SESSION_KEY, sentence, tessaryApiBase } from './labels.js';

// The error every call throws: a sentence for people, the API's code (or
// "unreachable", "signed_out") and the HTTP status where there was one.
export class Problem extends Error {
  constructor(message, { code, status } = {}) {
    super(message);
    this.code = code;
    this.status = status;
  }
}

// Local storage that never throws: a browser that refuses it (a private
// window) keeps the session until the page is reloaded.
export const store = {
  get(key) {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      if (value === null || value === undefined) window.localStorage.removeItem(key);
      else window.localStorage.setItem(key, value);
    } catch {
      // nothing to do: the value lives in memory only
    }
  },
};

export async function request(base, path, { method = 'GET', token, body } = {}) {
  const headers = {};
  if (token) headers.authorization = `Bearer ${token}`;
  if (body !== undefined) headers['content-type'] = 'application/json';
  let res;
  try {
    res = await fetch(base + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
    });
  } catch {
    const message = base === API ? "Can't reach this server." : "Can't reach Quillmar. Check this device's internet connection.";
    throw new Problem(message, { code: 'unreachable' });
  }
  if (res.status === 204) return null;
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!res.ok) throw new Problem(sentence(data?.error), { code: data?.code, status: res.status });
  return data;
}

export const tessary = (path, options) => request(tessaryApiBase(app.identity?.tessary_url), path, options);

export function keepSession(token) {
  app.session = token;
  app.access = null;
  store.set(SESSION_KEY, token);
}

export async function signIn(login, password) {
  const answer = await tessary('/sessions', { method: 'POST', body: { login, password } });
  return answer.token;
}

export async function accessToken(fresh = false) {
  const session = app.session;
  if (!session) throw new Problem('Sign in to continue.', { code: 'signed_out' });
  // A token this close to its end may expire on its way to the server.
  if (!fresh && app.access && app.access.expires_at - 60 > Date.now() / 1000) return app.access.token;
  let answer;
  try {
    answer = await tessary(`/servers/${encodeURIComponent(app.identity.server_id)}/token`, { method: 'POST', token: session });
  } catch (problem) {
    if (problem.status === 401) {
      if (app.session === session) keepSession(null);
      throw new Problem('Your session has ended. Sign in again.', { code: 'signed_out' });
    }
    throw problem;
  }
  // A sign-out or new sign-in while the call was out keeps its own state.
  if (app.session === session) app.access = { token: answer.token, expires_at: answer.expires_at };
  return answer.token;
}

// A call to this server as the signed-in person. A 401 is tried once more
// with a fresh token: the server may just have learned a new Tessary key.
export async function api(path, options = {}) {
  try {
    return await request(API, path, { ...options, token: await accessToken() });
  } catch (problem) {
    if (problem?.status !== 401) throw problem;
  }
  return request(API, path, { ...options, token: await accessToken(true) });
}

// Forgets the session here and ends it at Tessary, whatever Tessary answers:
// the person is signed out of this browser either way.
export function endSession() {
  const old = app.session;
  keepSession(null);
  if (old) tessary('/sessions/current', { method: 'DELETE', token: old }).catch(() => {});
}
