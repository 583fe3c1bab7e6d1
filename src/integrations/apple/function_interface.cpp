#include "integrations/apple/function_interface.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "integrations/apple/app_intents.h"
#include "integrations/apple/queue.h"
#include "shell/desktop.h"

namespace app_intents {

void notify_intent_pending(fw::App app) {
  desktop::show_or_rebuild_main_window(app);
  try {
    app.emit_to("main", "tamblor:app-intent-pending", nullptr);
  } catch (...) {
    // A failed send is dropped without a message.
  }
}

}  // namespace app_intents

namespace {

using app_intents::failure;

// An answer that cannot be built at all (no memory) ends the process: there is no way to tell
// the caller, and returning null would read as "bridge unavailable" to the module.
[[noreturn]] void out_of_memory() { std::abort(); }

char* unavailable() { return app_intents::c_result(failure("UNAVAILABLE", app_intents::QUEUE_UNAVAILABLE)); }

}  // namespace

extern "C" char* tamblor_intents_submit(const char* request) {
  try {
    auto outcome = app_intents::QUEUE().submit(request);
    char* answer = app_intents::c_result(outcome.answer);
    // Posted after the lock is released, so the page finds the request when the event arrives.
    if (outcome.accepted) {
      if (auto app = app_intents::APP.get()) {
        fw::App handle = *app;
        try {
          handle.loop().post([handle]() mutable { app_intents::notify_intent_pending(handle); });
        } catch (...) {
          // A failure to post is ignored: the page takes the request when it mounts.
        }
      }
    }
    return answer;
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (...) {
    return unavailable();
  }
}

extern "C" char* tamblor_intents_poll(const char* request_id) {
  try {
    return app_intents::QUEUE().poll(request_id);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (...) {
    return unavailable();
  }
}

extern "C" void tamblor_intents_free(char* answer) { std::free(answer); }

extern "C" void tamblor_intents_cancel(const char* request_id) {
  try {
    app_intents::QUEUE().cancel(request_id);
  } catch (...) {
    // Cancel reports nothing; a failure inside the lock has poisoned the queue.
  }
}
