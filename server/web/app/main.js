// The web app's entry: every view, which adds its drawings under the names
// of the routing table as it loads, then the session from local storage, the
// link listener and the first drawing.
import { app } from './state.js';
import { SESSION_KEY } from './labels.js';
import { store } from './client.js';
import { render, startNavigation } from './nav.js';
import './views/setup.js';
import './views/browse.js';
import './views/dashboard.js';
import './views/libraries.js';
import './views/people.js';
import './views/settings.js';

app.session = store.get(SESSION_KEY);
startNavigation();
render(false);
