// Validation of the local entry's bootstrap answer. The answer decides whose data this page
// shows and which generation its transports carry, so every field is checked before the
// runtime is installed; a refusal blocks the page and reaches only the log.

export const BOOTSTRAP_NOT_READY = '本机离线身份尚未准备';
export const BOOTSTRAP_NOT_VERIFIED = '本机离线身份或数据迁移尚未核验';
export const BOOTSTRAP_ORIGIN_INVALID = '离线服务地址无效';
export const OWNER_KEY = 'tamblor-local-tbthings:owner';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function isSafeGeneration(value) {
  return Number.isSafeInteger(value) && value >= 1;
}

// The text of an http(s) origin exactly as it serialises, without credentials; null otherwise.
export function exactOrigin(text) {
  if (typeof text !== 'string') return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return null;
  if (url.username !== '' || url.password !== '') return null;
  return url.origin === text ? text : null;
}

// Returns the DesktopRuntimeConfig or throws an Error with one of the refusal texts.
export function validateBootstrap(answer) {
  if (!isObject(answer)) throw new Error(BOOTSTRAP_NOT_READY);
  const { schemaVersion, ownerId, migrationState, hostQualified, apiOrigin, generation, localSession } = answer;
  const session = isObject(localSession) ? localSession.session : undefined;
  const user = isObject(localSession) ? localSession.user : undefined;
  if (
    schemaVersion !== 1 ||
    migrationState !== 'verified' ||
    hostQualified !== true ||
    typeof ownerId !== 'string' ||
    ownerId === '' ||
    !isObject(user) ||
    user.id !== ownerId ||
    !isSafeGeneration(generation) ||
    typeof apiOrigin !== 'string' ||
    !(apiOrigin.startsWith('https://') || apiOrigin.startsWith('http://')) ||
    !isObject(session) ||
    Object.prototype.hasOwnProperty.call(session, 'token')
  ) {
    throw new Error(BOOTSTRAP_NOT_VERIFIED);
  }
  if (exactOrigin(apiOrigin) === null) throw new Error(BOOTSTRAP_ORIGIN_INVALID);
  return { schemaVersion, ownerId, migrationState, hostQualified, apiOrigin, generation, localSession };
}

// The stored owner of the local data must be the bootstrap's owner; a missing key differs too.
export function checkLocalOwner(storage, ownerId) {
  let stored = null;
  try {
    stored = storage.getItem(OWNER_KEY);
  } catch {
    stored = null;
  }
  if (stored !== ownerId) throw new Error('DESKTOP_LOCAL_OWNER_MISMATCH');
}
