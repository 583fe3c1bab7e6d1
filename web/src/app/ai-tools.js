// The AI tools section of the settings dialog: which coding tools are on this Mac and
// connected, connecting one (after showing the files it writes), disconnecting it, opening a
// new conversation in it, and removing this device's hand-off altogether.
import { h } from './dom.js';
import { TOOL_HOOKS, createHandoffBridge, newConversationUrl } from '../ai-handoff/desktop-bridge.js';

export const AI_TOOLS = [
  { kind: 'claude-app', name: 'Claude', probe: 'claudeApp' },
  { kind: 'claude-code', name: 'Claude Code', probe: 'claudeCli' },
  { kind: 'codex', name: 'Codex', probe: 'codex' },
  { kind: 'workbuddy', name: 'WorkBuddy', probe: 'workbuddy' },
];
const ALL_HOOKS = [...new Set(Object.values(TOOL_HOOKS))];

// app: {doc, t, invoke, apiOrigin()}; rerender() draws the dialog again.
export function createAiToolsSection(app, rerender) {
  const handoff = createHandoffBridge(app.invoke);
  let apps = null;
  let status = null;
  let loaded = false;
  let plan = null; // {tool, paths}
  let message = null;
  let busy = false;

  async function load() {
    [apps, status] = await Promise.all([handoff.probeApps(), handoff.localStatus()]);
    loaded = true;
    rerender();
  }

  const hooked = (hook) => status?.hooks?.[hook] === true;

  function report(result) {
    if (result === null) message = app.t('settings.macDesktop.updateClient');
    else if (!result.ok) message = app.t('settings.aiTools.failed') + result.reason;
    else message = null;
  }

  // One change at a time; the state is read again after each.
  async function change(fn) {
    if (busy) return;
    busy = true;
    rerender();
    try {
      await fn();
    } finally {
      busy = false;
      await load();
    }
  }

  const connect = (tool) =>
    change(async () => {
      const paths = await handoff.planInstall([TOOL_HOOKS[tool.kind]]);
      plan = { tool, paths: Array.isArray(paths) ? paths.filter((p) => typeof p === 'string') : [] };
    });

  // The stored key of a registered device is reused (an empty key); a device the service has
  // not registered cannot be connected from here.
  const confirm = () =>
    change(async () => {
      const { tool } = plan;
      plan = null;
      if (typeof status?.deviceId !== 'string' || status.deviceId === '') {
        message = app.t('settings.aiTools.deviceNotRegistered');
        return;
      }
      const name = typeof status.deviceName === 'string' && status.deviceName.trim() !== '' ? status.deviceName : 'Mac';
      report(await handoff.install({ hooks: [TOOL_HOOKS[tool.kind]], deviceId: status.deviceId, deviceName: name, deviceKey: '', apiBase: app.apiOrigin() }));
    });

  const disconnect = (tool) => change(async () => report(await handoff.uninstall([TOOL_HOOKS[tool.kind]], false)));

  const removeDevice = () =>
    change(async () => {
      const installed = ALL_HOOKS.filter(hooked);
      report(await handoff.uninstall(installed.length > 0 ? installed : ALL_HOOKS, true));
    });

  const open = (tool) => change(async () => report(await handoff.open(newConversationUrl(tool.kind, ''))));

  function toolRow(tool) {
    const { doc, t } = app;
    const hook = TOOL_HOOKS[tool.kind];
    const missing = apps !== null && apps?.[tool.probe] === false;
    const state = missing ? t('settings.aiTools.missingApp') : hooked(hook) ? t('settings.aiTools.connected') : t('settings.aiTools.notConnected');
    const button = (key, onclick, shown = true) => (shown ? h(doc, 'button', { type: 'button', disabled: busy, onclick }, t(key)) : null);
    return h(
      doc,
      'li',
      { 'data-tool': tool.kind },
      h(doc, 'span', { class: 'tool-name' }, tool.name),
      h(doc, 'small', { class: 'tool-state' }, state),
      button('settings.aiTools.connect', () => connect(tool), !missing && !hooked(hook)),
      button('settings.aiTools.disconnect', () => disconnect(tool), hooked(hook)),
      button('settings.aiTools.newConversation', () => open(tool), !missing),
    );
  }

  return {
    // Read again each time the section is shown.
    shown() {
      loaded = false;
      load();
    },
    render() {
      const { doc, t } = app;
      if (!loaded) return [h(doc, 'p', {}, '…')];
      const out = [h(doc, 'ul', { class: 'ai-tools' }, AI_TOOLS.map(toolRow))];
      if (plan) {
        out.push(
          h(
            doc,
            'section',
            { class: 'card ai-plan', 'aria-label': t('settings.aiTools.planTitle') },
            h(doc, 'p', {}, t('settings.aiTools.planTitle')),
            h(doc, 'ul', {}, plan.paths.map((p) => h(doc, 'li', {}, h(doc, 'code', {}, p)))),
            h(doc, 'button', { type: 'button', class: 'confirm', disabled: busy, onclick: confirm }, t('settings.aiTools.confirm')),
            h(doc, 'button', { type: 'button', disabled: busy, onclick: () => ((plan = null), rerender()) }, t('settings.aiTools.cancel')),
          ),
        );
      }
      out.push(h(doc, 'button', { type: 'button', class: 'remove-device', disabled: busy, onclick: removeDevice }, t('settings.aiTools.removeDevice')));
      if (message) out.push(h(doc, 'p', { class: 'error', role: 'alert' }, message));
      return out;
    },
  };
}
