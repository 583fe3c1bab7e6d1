/*
 * Ties the page's command names to the functions that carry them out. Most are bound directly. The
 * two download transfers and the local finish go through small wrappers, which turn typed results
 * into page answers, pass on the stop token or map an exception to an error code.
 */
#include <exception>
#include <functional>

#include "attachments/commands.h"
#include "attachments/records.h"
#include "attachments/states.h"
#include "commands/registry.h"

namespace desktop_attachments {

namespace {

using commands::Answer;
using commands::Outcome;

// The transfer commands wait on their worker and the network through their completions,
// never on a thread of the task pool (attachments/later.h).
void download_begin(fw::App& app, fw::Window& window, std::uint64_t generation, const std::string& download_id,
                    const std::string& storage_key, std::function<void(base::Result<base::json::Json>)> done) {
  // The download functions are overloaded, with a completion form and a blocking form. Passing a
  // callback as the last argument picks the completion form, so this call returns without waiting
  // for the worker.
  desktop_attachment_download::desktop_attachment_begin(
      app, window, generation, download_id, storage_key,
      [done = std::move(done)](desktop_attachment_download::StartedItem started) {
        // An error code goes to the page unchanged. The return matters: `started` has no value to
        // read after a failure, and `done` must be called once.
        if (!started) return done(base::err(std::move(started).error()));
        done(desktop_attachment_download::to_json(*started));
      });
}

// A chunk of up to 256 KiB goes out beside its JSON text, never as number text.
void download_read(fw::App& app, fw::Window& window, std::uint64_t generation, const std::string& download_id,
                   std::function<void(Outcome)> done) {
  desktop_attachment_download::desktop_attachment_read(
      app, window, generation, download_id, [done = std::move(done)](desktop_attachment_download::ReplyItem chunk) {
        if (!chunk) return done(base::err(std::move(chunk).error()));
        // The last chunk takes this path too, with no bytes and `done` set; only failures become
        // errors.
        done(Answer::raw_json(desktop_attachment_download::chunk_answer(std::move(*chunk))));
      });
}

base::Status local_finish(commands::Context& context, fw::App& app, fw::Window& window, std::uint64_t generation,
                          const std::string& id) {
  try {
    // The command's own stop token is handed on here, an argument the page does not supply.
    return desktop_local_attachment::desktop_local_attachment_finish(app, window, generation, id, context.stop);
  } catch (const std::exception&) {
    // The exception's text is dropped, so the page sees one fixed code whatever was thrown.
    return base::err("DESKTOP_LOCAL_FILE_WORKER_FAILED");
  }
}

}  // namespace

void register_commands(commands::Registry& registry) {
  // The names below are template arguments, fixed at compile time, and each must match what the
  // page calls exactly.
  auto r = registry.owner<commands::Subsystem::attachments>();
  r.bind<"desktop_attachment_upload_begin">(desktop_attachment_upload::desktop_attachment_upload_begin);
  r.bind<"desktop_attachment_upload_write">(desktop_attachment_upload::desktop_attachment_upload_write);
  r.bind<"desktop_attachment_upload_finish">(desktop_attachment_upload::desktop_attachment_upload_finish);
  r.bind<"desktop_attachment_upload_cancel">(desktop_attachment_upload::desktop_attachment_upload_cancel);
  r.bind<"desktop_attachment_begin">(download_begin);
  r.bind<"desktop_attachment_read">(download_read);
  r.bind<"desktop_attachment_cancel">(desktop_attachment_download::desktop_attachment_cancel);
  r.bind<"desktop_local_attachment_begin">(desktop_local_attachment::desktop_local_attachment_begin);
  r.bind<"desktop_local_attachment_write">(desktop_local_attachment::desktop_local_attachment_write);
  r.bind<"desktop_local_attachment_finish">(local_finish);
  r.bind<"desktop_local_attachment_cancel">(desktop_local_attachment::desktop_local_attachment_cancel);
}

}  // namespace desktop_attachments
