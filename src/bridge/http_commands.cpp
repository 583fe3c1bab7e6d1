#include <memory>
#include <utility>

#include "bridge/commands.h"
#include "bridge/execute.h"
#include "bridge/qualification.h"
#include "bridge/states.h"
#include "bridge/tasks.h"
#include "framework/channel.h"

namespace desktop_bridge {

namespace {

constexpr std::size_t MAX_ID_BYTES = 100;

// Takes the answer of a completion form on the calling thread.
template <class Answer, class Start>
Answer wait_for(Start&& start) {
  auto [tx, rx] = fw::make_channel<Answer>(1);
  start([tx = std::move(tx)](Answer a) mutable { tx.try_send(std::move(a)); });
  std::optional<Answer> got;
  if (rx.recv(got) == fw::RecvStatus::value) return std::move(*got);
  return base::err("DESKTOP_REQUEST_ABORTED");
}

}  // namespace

void desktop_http_request(fw::App& app, fw::Window& window, desktop_http::DesktopHttpRequest request,
                          EncodedDone done) {
  using namespace desktop_http;
  if (auto gate = qualification(app, window, request.generation); !gate) return done(base::err(gate.error()));
  if (request.request_id.empty() || request.request_id.size() > MAX_ID_BYTES)
    return done(base::err("DESKTOP_REQUEST_ID_INVALID"));
  const std::string id = request.request_id;
  const std::string owner = window.label();
  std::optional<std::string> refusal;
  {
    auto guard = app.state<DesktopHttpState>().inner.lock();
    if (!guard) return done(base::err("DESKTOP_STATE_UNAVAILABLE"));
    Inner& in = **guard;
    if (auto tomb = in.cancelled.find(id); tomb != in.cancelled.end()) {
      const bool same = tomb->second.generation == request.generation && tomb->second.owner == owner;
      in.cancelled.erase(tomb);
      refusal = same ? "DESKTOP_REQUEST_ABORTED" : "DESKTOP_REQUEST_OWNER_MISMATCH";
    } else if (in.in_flight.size() >= MAX_IN_FLIGHT || in.in_flight.count(id)) {
      refusal = "DESKTOP_REQUEST_BUSY";
    } else {
      auto signal = bridge_tasks::new_signal();
      const std::uint64_t serial = ++in.next_serial;
      in.in_flight[id] = InFlight{owner, request.generation, bridge_tasks::TaskHandle(signal), serial};
      // Started and recorded within one hold of the lock, so whoever finds the entry can abort it.
      bridge_tasks::spawn(signal, [app, window, request = std::move(request), serial,
                                   done = std::move(done)](std::stop_token stop) mutable {
        ResponseWriter page_form;
        // The body's room in the shared budget goes with the answer, and is given back once
        // the page has it: an answer whose script waits for the main thread still takes
        // memory, so answers cannot pile up there beyond the budget.
        auto hold = std::make_shared<ResponseBudget::Hold>();
        auto result = execute(app, window, request, stop, &page_form, hold.get());
        // Only this request's own entry goes: a later request may have taken the id.
        if (auto* s = app.try_state<DesktopHttpState>()) {
          if (auto g = s->inner.lock()) {
            auto& flights = (*g)->in_flight;
            if (auto it = flights.find(request.request_id); it != flights.end() && it->second.serial == serial)
              flights.erase(it);
          }
        }
        if (stop.stop_requested()) return done(base::err("DESKTOP_REQUEST_ABORTED"));
        if (!result) return done(base::err(std::move(result).error()));
        fw::RawAnswer answer = page_form.begun() ? page_form.finish() : desktop_http_answer(*result);
        answer.keep = std::move(hold);
        done(std::move(answer));
      });
    }
  }
  if (refusal) done(base::err(std::move(*refusal)));
}

EncodedAnswer desktop_http_request(fw::App& app, fw::Window& window, desktop_http::DesktopHttpRequest request) {
  return wait_for<EncodedAnswer>(
      [&](EncodedDone done) { desktop_http_request(app, window, std::move(request), std::move(done)); });
}

JsonAnswer desktop_http_cancel(fw::App& app, fw::Window& window, const std::string& request_id,
                               std::uint64_t generation) {
  using namespace desktop_http;
  if (auto gate = qualification(app, window, generation); !gate) return base::err(gate.error());
  auto guard = app.state<DesktopHttpState>().inner.lock();
  if (!guard) return base::err("DESKTOP_STATE_UNAVAILABLE");
  Inner& in = **guard;
  if (auto it = in.in_flight.find(request_id); it != in.in_flight.end()) {
    if (it->second.generation != generation || it->second.owner != window.label())
      return base::err("DESKTOP_REQUEST_OWNER_MISMATCH");
    it->second.task.abort();
    in.in_flight.erase(it);
    return Json(nullptr);
  }
  // An id no request could carry is answered like any other but leaves nothing behind:
  // no request could ever consume it.
  if (in.cancelled.size() >= MAX_CANCELLED) return base::err("DESKTOP_CANCEL_BUSY");
  if (request_id.empty() || request_id.size() > MAX_ID_BYTES) return Json(nullptr);
  in.cancelled[request_id] = CancelTombstone{window.label(), generation};
  return Json(nullptr);
}

}  // namespace desktop_bridge
