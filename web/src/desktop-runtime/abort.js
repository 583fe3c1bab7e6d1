// The error a fetch rejects with when its signal aborts it.
export function abortError() {
  return new DOMException('The request was aborted', 'AbortError');
}

export function isAbortError(error) {
  return error?.name === 'AbortError';
}
