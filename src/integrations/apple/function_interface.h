// The function interface between the App Intents module and the core: four plain C functions
// that any thread may call. Submit and poll answer a newly allocated NUL-terminated JSON text
// that the caller hands back, exactly once, to tamblor_intents_free. No failure leaves them
// other than inside that JSON answer.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// `request`: the JSON text of {requestId, action, payload}, or null.
char* tamblor_intents_submit(const char* request);
// `request_id`: the bare id (not JSON), or null.
char* tamblor_intents_poll(const char* request_id);
// Releases a string returned by submit or poll; null is ignored.
void tamblor_intents_free(char* answer);
// Fails a pending request with CANCELED; null, an unknown id or a finished request change nothing.
void tamblor_intents_cancel(const char* request_id);

#ifdef __cplusplus
}
#endif
