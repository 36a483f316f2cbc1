// What the script keeps between drawings. One object, so every module reads
// and changes the same values.
export const app = {
  identity: null, // the last GET /identity answer
  session: null, // the Tessary session token, or null
  access: null, // { token, expires_at } of the last token call; memory only
  me: null, // the signed-in person as GET /me gave them
  rendering: 0, // counts page drawings; only the newest reaches the page
  refreshTimer: null, // the one running auto-refresh interval
};
