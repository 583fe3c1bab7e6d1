// The AI tool hand-off commands as the AI tools settings call them: reads answer null on
// failure; writes answer {ok} or {ok: false, reason}, and null without the desktop or for a
// command this build lacks.
import { errorText, isUnknownCommandError } from '../desktop-host.js';

export const TOOL_HOOKS = { 'claude-app': 'claude', 'claude-code': 'claude', codex: 'codex', workbuddy: 'workbuddy' };
const SESSION_ID = /^[A-Za-z0-9_-]{1,128}$/;

export function createHandoffBridge(invoke, log = console) {
  const read = async (cmd, args = {}) => {
    if (!invoke) return null;
    try {
      return await invoke(cmd, args);
    } catch (error) {
      const text = errorText(error);
      if (!(text.includes(cmd) && text.includes('not found'))) log.error(`[ai-handoff] ${cmd} failed`, text);
      return null;
    }
  };
  const write = async (cmd, args) => {
    if (!invoke) return null;
    try {
      await invoke(cmd, args);
      return { ok: true };
    } catch (error) {
      if (isUnknownCommandError(error)) return null;
      return { ok: false, reason: errorText(error) };
    }
  };
  return {
    probeApps: () => read('ai_handoff_probe_apps'),
    localStatus: () => read('ai_handoff_local_status'),
    planInstall: (hooks) => read('ai_handoff_plan_install', { hooks }),
    deviceName: () => read('ai_handoff_device_name'),
    machineId: () => read('ai_handoff_machine_id'),
    install: (args) => write('ai_handoff_install', args),
    uninstall: (hooks, removeKey) => write('ai_handoff_uninstall', { hooks, removeKey: removeKey === true }),
    open: (url) => write('ai_handoff_open', { url }),
  };
}

export function newConversationUrl(tool, prompt) {
  const q = encodeURIComponent(prompt);
  switch (tool) {
    case 'claude-app':
      return `claude://code/new?q=${q}`;
    case 'claude-code':
      return `claude-cli://open?q=${q}`;
    case 'codex':
      return `codex://new?prompt=${q}`;
    case 'workbuddy':
      return `workbuddy://task?action=start&prompt=${q}`;
    default:
      return null;
  }
}

export function resumeConversationUrl(tool, sessionId, directory) {
  if (typeof sessionId !== 'string' || !SESSION_ID.test(sessionId)) return null;
  switch (tool) {
    case 'codex':
      return `codex://threads/${sessionId}`;
    case 'claude-code': {
      const q = encodeURIComponent(`/resume ${sessionId}`);
      const usable = typeof directory === 'string' && directory.startsWith('/') && !directory.includes('\0');
      return usable ? `claude-cli://open?cwd=${encodeURIComponent(directory)}&q=${q}` : `claude-cli://open?q=${q}`;
    }
    case 'workbuddy':
      return `workbuddy://chat/${sessionId}`;
    default:
      return null;
  }
}
