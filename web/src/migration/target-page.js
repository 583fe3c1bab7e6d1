// The migration target page's flow: asks the native side which run is on disk and in which
// phase, loads the staged manifest, then restores it, verifies it after a restart, or only asks
// for the restart. Each successful step ends in the application's restart.
import { ACTIVATION_MARKER, loadManifest, restore, verify } from './library.js';

export const messages = {
  'zh-CN': {
    title: 'Tamblor 升级准备',
    checking: '正在核对本机已有内容…',
    signIn: '请先在 Tamblor 登录后重新准备升级。',
    sessionUnavailable: '无法核对登录状态。请联网后重试；原有内容不会清除。',
    nativeUnavailable: '请在 Tamblor Mac 应用中继续升级准备。',
    savingSource: '正在保存已有任务和文件…',
    sourceStaged: '旧数据已保留，正在等待本机回读验证。',
    sourceFailed: '升级准备未完成，已有内容仍保留。请退出应用后重试。',
    restartingToVerify: '本机内容已保存，正在重新启动以核验…',
    savingTarget: '正在保存本机任务与文件…',
    verifyingTarget: '正在核验重新启动后的本机内容…',
    restartingTarget: '本机内容已保存，正在重新启动…',
    targetFailed: '升级准备未完成，原有内容仍保留。请退出应用后重试。',
  },
  en: {
    title: 'Tamblor upgrade preparation',
    checking: 'Checking existing content on this Mac…',
    signIn: 'Sign in to Tamblor, then prepare the upgrade again.',
    sessionUnavailable: 'Could not verify your sign-in. Connect to the internet and try again. Your existing content is safe.',
    nativeUnavailable: 'Continue upgrade preparation in the Tamblor Mac app.',
    savingSource: 'Saving existing tasks and files…',
    sourceStaged: 'Existing data is preserved. Waiting for the Mac to read it back and verify it.',
    sourceFailed: 'Upgrade preparation did not finish. Your existing content is preserved. Quit the app and try again.',
    restartingToVerify: 'Content has been saved. Restarting to verify it…',
    savingTarget: 'Saving tasks and files on this Mac…',
    verifyingTarget: 'Checking saved content after restart…',
    restartingTarget: 'Content has been saved. Restarting…',
    targetFailed: 'Upgrade preparation did not finish. Your existing content is preserved. Quit the app and try again.',
  },
};

function storedLocale(storage) {
  try {
    const settings = JSON.parse(storage.getItem('tamblor-calendar-settings'));
    return settings?.locale;
  } catch {
    return undefined;
  }
}

function cookieLocale(cookieText) {
  const part = String(cookieText ?? '')
    .split(';')
    .map((p) => p.trim())
    .find((p) => p.startsWith('tamblor-locale='));
  if (part === undefined) return undefined;
  try {
    return decodeURIComponent(part.slice('tamblor-locale='.length));
  } catch {
    return undefined;
  }
}

export function chooseLanguage({ storage, cookie, preferred }) {
  let value = storedLocale(storage);
  if (value === undefined || value === null) value = cookieLocale(cookie);
  if (value === undefined || value === null) value = preferred;
  if (typeof value !== 'string' || value === '' || value.toLowerCase().startsWith('zh')) return 'zh-CN';
  return 'en';
}

// env: document, storage (local storage), indexedDB (factory), invoke (or null without the
// page bridge), preferredLanguage, console.
export async function runTargetPage(env) {
  const { document, storage, indexedDB: factory, invoke } = env;
  const log = env.console ?? console;
  const status = document.getElementById('status');
  let language = chooseLanguage({ storage, cookie: document.cookie, preferred: env.preferredLanguage });
  const show = (key) => {
    if (status) status.textContent = messages[language][key];
  };
  const showLanguage = () => {
    document.documentElement.lang = language;
    document.title = messages[language].title;
  };
  try {
    if (typeof invoke !== 'function') throw new Error('MIGRATION_NATIVE_UNAVAILABLE');
    const context = await invoke('desktop_migration_target_context', {});
    const { runId, phase, canVerify } = context ?? {};
    if (phase !== 'staged' && phase !== 'imported' && phase !== 'verified') throw new Error('MIGRATION_PHASE_INVALID');
    const descriptor = await invoke('desktop_migration_read_manifest', { runId });
    const manifest = await loadManifest(descriptor, (offset, length) =>
      invoke('desktop_migration_read_manifest_chunk', { runId, offset, length }),
    );
    if (manifest !== null && typeof manifest === 'object') {
      if (manifest.migrationLocale === 'en' || manifest.migrationLocale === 'zh-CN') language = manifest.migrationLocale;
      delete manifest.migrationLocale;
    }
    showLanguage();
    show('checking');
    if (phase !== 'staged' && canVerify !== true) {
      show('restartingToVerify');
      await invoke('desktop_migration_restart', { runId });
      return;
    }
    if (phase === 'staged') {
      show('savingTarget');
      await restore(factory, storage, manifest, (fileId, offset, length) =>
        invoke('desktop_migration_read_chunk', { runId, fileId, offset, length }),
      runId);
      await invoke('desktop_migration_imported', { runId });
    } else {
      show('verifyingTarget');
      await verify(factory, storage, manifest);
      storage.setItem(ACTIVATION_MARKER, runId);
      await invoke('desktop_migration_verified', { runId });
    }
    show('restartingTarget');
    await invoke('desktop_migration_restart', { runId });
  } catch (error) {
    showLanguage();
    show(error?.message === 'MIGRATION_NATIVE_UNAVAILABLE' ? 'nativeUnavailable' : 'targetFailed');
    log.error('[desktop-migration] target preparation failed');
  }
}
