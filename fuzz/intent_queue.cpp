// The intent queue's function interface on any bytes: the input is split into requests at
// NUL bytes, each submitted, polled and (every third one) cancelled, with the clock moving
// between them. Every answer is one NUL-terminated JSON object with a status; an accepted
// text is accepted again with the same answer, and a new id polls as pending; reading an id as UTF-8
// is idempotent; every string is released exactly once (ASan checks).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "check.h"
#include "integrations/apple/queue.h"
#include "base/url.h"

namespace {

base::json::Json answer_of(char* s) {
  FUZZ_CHECK(s != nullptr);
  const std::string text = s;
  std::free(s);  // what tamblor_intents_free does
  auto v = base::json::parse(text);
  FUZZ_CHECK(v.ok() && v->is_object() && v->contains("status"));
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ManualClock clock;
  app_intents::IntentQueue q(clock);
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(static_cast<char>(data[i]));
    }
  }
  int n = 0;
  std::set<std::string> seen;
  for (const auto& text : pieces) {
    auto first = q.submit(text.c_str());
    FUZZ_CHECK(first.answer.contains("status"));
    auto again = q.submit(text.c_str());
    FUZZ_CHECK(again.accepted == first.accepted);
    if (first.accepted) FUZZ_CHECK(again.answer == first.answer);
    // The id the decoder saw, as poll and cancel receive it: bare bytes.
    auto request = app_intents::decode_request(text);
    const std::string id = request ? request->request_id : text;
    auto polled = answer_of(q.poll(id.c_str()));
    // A new id polls as pending; one seen before may hold its answer already. An id with a
    // NUL in it cannot be named across the C interface at all.
    const bool nameable = id.find('\0') == std::string::npos;
    if (first.accepted && nameable && seen.insert(id).second) FUZZ_CHECK(polled["status"] == "pending");
    if (++n % 3 == 0) q.cancel(id.c_str());
    if (n % 5 == 0) (void)q.ready(std::string("u"), "s");
    const std::string read = base::utf8_replace_invalid(id);
    FUZZ_CHECK(base::utf8_replace_invalid(read) == read);
    clock.advance(std::chrono::seconds(7 * (n % 20)));
  }
  return 0;
}
