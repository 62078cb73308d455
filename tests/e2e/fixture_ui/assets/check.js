// Drives the native side through the page bridge: a command, then the close round trip, whose
// event must reach this page; only when both worked does it ask the application to quit.
const bridge = window.__RUDEVEZIVI__;
const state = document.getElementById('state');
async function check() {
  const version = await bridge.invoke('get_app_version', {});
  if (version !== '0.12.8') throw new Error('unexpected version ' + version);
  let refused = false;
  try { await bridge.invoke('plugin:window|set_title', { title: 'x' }); } catch (e) { refused = String(e).includes('not allowed by ACL'); }
  if (!refused) throw new Error('set_title was not refused');
  await bridge.listen('app-close-requested', async (event) => {
    if (event.payload !== null) { state.textContent = 'bad payload'; return; }
    state.textContent = 'close requested';
    await bridge.invoke('quit_application_command', {});
  });
  await bridge.invoke('plugin:window|close', {});
}
check().catch((error) => { state.textContent = 'failed: ' + error; console.error(error); });
