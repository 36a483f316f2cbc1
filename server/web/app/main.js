// The web app's entry: the session from local storage, the link listener,
// then the first drawing.
import { app } from './state.js';
import { SESSION_KEY } from './labels.js';
import { store } from './client.js';
import { render, startNavigation } from './nav.js';

app.session = store.get(SESSION_KEY);
startNavigation();
render(false);
