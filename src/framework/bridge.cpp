// The native half of the page bridge: reads the page script's messages, answers calls,
// carries channel messages and events to pages (docs/internals/page-bridge.md).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/base64.h"
#include "base/json.h"
#include "framework/app_core.h"
#include "framework/scripts.h"

namespace fw {

std::string command_not_found(std::string_view cmd) { return "Command " + std::string(cmd) + " not found"; }
std::string dropped_reply_error(std::string_view cmd) {
  return "Command " + std::string(cmd) + " ended without an answer";
}

namespace {
using json = nlohmann::ordered_json;

// The longest error text a page receives.
constexpr std::size_t MAX_ERROR_TEXT = 1024;

// JSON text that never throws: malformed UTF-8 in a string becomes U+FFFD.
std::string encode(const json& value) { return base::json::compact(value); }

std::string answer_message(const json& id, bool ok, const std::string& text) {
  std::string m = "{\"kind\":\"answer\",\"id\":" + encode(id);
  m.reserve(m.size() + text.size() + 32);
  if (ok) {
    m += ",\"ok\":true,\"value\":";
    m += text;
  } else {
    m += ",\"ok\":false,\"error\":";
    m += encode(json(text));
  }
  m += '}';
  return m;
}

std::string channel_message(uint32_t id, uint64_t index, const std::string& text) {
  return "{\"kind\":\"channel\",\"channel\":" + std::to_string(id) + ",\"index\":" + std::to_string(index) +
         ",\"message\":" + text + "}";
}

std::string channel_close_message(uint32_t id, uint64_t count) {
  return "{\"kind\":\"channel-close\",\"channel\":" + std::to_string(id) + ",\"count\":" + std::to_string(count) + "}";
}

void eval_on_page(const std::shared_ptr<detail::BridgeState>& page, const std::string& message) {
  if (page && page->native) page->native->eval(detail::page_script(message));
}

// After a call's answer: the channels it named that the native side never took close, so the
// page does not keep them open for nothing. main.
void close_unclaimed(const std::shared_ptr<detail::BridgeState>& page, const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) {
    uint64_t count = 0;
    {
      std::lock_guard lock(page->mu);
      auto it = page->channels.find(id);
      if (it == page->channels.end() || it->second.leased) continue;
      count = it->second.sent;
      page->channels.erase(it);
    }
    eval_on_page(page, channel_close_message(id, count));
  }
}

// Whether a message needs the U+2028 / U+2029 escapes of page_script.
bool has_line_separators(std::string_view text) {
  for (std::size_t at = text.find("\xE2\x80"); at != std::string_view::npos; at = text.find("\xE2\x80", at + 2)) {
    if (at + 2 >= text.size()) return false;
    const auto third = static_cast<unsigned char>(text[at + 2]);
    if (third == 0xA8 || third == 0xA9) return true;
  }
  return false;
}

// The page script of a successful answer. The value's text is the bulk of it (a bridged
// 64 MiB body is some 230 MB of JSON), so it is wrapped in its own buffer when that has the
// room, rather than copied into a second one of the same size.
std::string answer_script(const json& id, std::string value) {
  const std::string head = std::string(detail::PAGE_RECEIVE_PREFIX) + "{\"kind\":\"answer\",\"id\":" + encode(id) +
                           ",\"ok\":true,\"value\":";
  const std::size_t tail = 1 + detail::PAGE_RECEIVE_SUFFIX.size();
  if (has_line_separators(head) || has_line_separators(value))
    return detail::page_script(answer_message(id, true, value));
  if (value.capacity() < head.size() + value.size() + tail) {
    std::string script;
    script.reserve(head.size() + value.size() + tail);
    script += head;
    script += value;
    script += '}';
    script += detail::PAGE_RECEIVE_SUFFIX;
    return script;
  }
  value.insert(0, head);
  value += '}';
  value += detail::PAGE_RECEIVE_SUFFIX;
  return value;
}

// A successful answer with byte arrays beside its JSON, written onto `message`: each array's
// path, then what `part(message, index, bytes)` writes for it, then the value:
//   {"kind":"answer","id":N,"ok":true,"bytes":[[["body"],<part>]],"value":V}
template <typename Part>
void write_bytes_answer(std::string& message, const json& id, RawAnswer& answer, Part part) {
  message += "{\"kind\":\"answer\",\"id\":";
  message += encode(id);
  message += ",\"ok\":true,\"bytes\":[";
  for (std::size_t i = 0; i < answer.bytes.size(); ++i) {
    if (i) message += ',';
    message += '[';
    message += encode(json(answer.bytes[i].path));
    message += ',';
    part(message, i, answer.bytes[i].bytes);
    message += ']';
  }
  message += "],\"value\":";
  message += answer.json;
  message += '}';
}

// The page script of a successful answer with byte arrays beside its JSON: each goes as
// base64, which the page script turns into the promised array of numbers, in a quarter of the
// text a number array takes and without a megabyte of array literal to evaluate.
std::string answer_script(const json& id, RawAnswer answer) {
  const std::size_t prefix = detail::PAGE_RECEIVE_PREFIX.size();
  std::size_t room = prefix + answer.json.size() + 128 + detail::PAGE_RECEIVE_SUFFIX.size();
  for (const auto& part : answer.bytes) room += (part.bytes.size() + 2) / 3 * 4 + 16 + 64 * part.path.size();
  // The script is written in place, its prefix first: the base64 is the bulk of it (85 MiB
  // for a 64 MiB body), and is neither moved nor copied once written.
  std::string message;
  message.reserve(room);
  message += detail::PAGE_RECEIVE_PREFIX;
  write_bytes_answer(message, id, answer, [](std::string& out, std::size_t, std::string& bytes) {
    out += '"';
    base::base64_append(out, bytes);
    out += '"';
    std::string().swap(bytes);  // the raw bytes go as soon as their text is made
  });
  if (has_line_separators(std::string_view(message).substr(prefix)))
    return detail::page_script(std::string_view(message).substr(prefix));
  message += detail::PAGE_RECEIVE_SUFFIX;
  return message;
}

// On the main thread, if the call's page is still there: `handover` gives it the answer; then
// `keep` goes and the channels the call named that nobody took are closed.
template <typename Handover>
void on_page(detail::ReplyCore& core, std::shared_ptr<void> keep, Handover handover) {
  auto app = core.app.lock();
  if (!app) return;
  auto deliver = [page = core.page, channels = core.channels, keep = std::move(keep),
                  handover = std::move(handover)]() mutable {
    auto p = page.lock();
    if (!p || !p->native) return;
    handover(*p->native);
    keep.reset();
    close_unclaimed(p, channels);
  };
  app->on_main(std::move(deliver));
}

// `keep` goes once the page has the script (or cannot get it).
void hand_to_page(detail::ReplyCore& core, std::string script, std::shared_ptr<void> keep = {}) {
  on_page(core, std::move(keep),
          [script = std::move(script)](NativeWindow& native) mutable { native.eval_owned(std::move(script)); });
}

// The answer of a call that came over the byte lane, its byte arrays as bytes beside it: the
// message (the parts stand in it as their indexes) and the backend's form of it (the lane's
// sealed file, some 64 MiB for a bridged body) are made here, on the answering thread, so the
// main thread only hands them over. Should the backend have no such form, the answer goes as
// a script after all. `keep` goes once the page has the answer (or cannot get it).
void hand_bytes_to_page(detail::ReplyCore& core, RawAnswer answer, std::shared_ptr<void> keep) {
  auto app = core.app.lock();
  if (!app) return;
  std::string message;
  std::vector<std::string> parts;
  parts.reserve(answer.bytes.size());
  write_bytes_answer(message, core.call_id, answer, [&](std::string& out, std::size_t i, std::string& bytes) {
    out += std::to_string(i);
    parts.push_back(std::move(bytes));
  });
  std::shared_ptr<const PreparedMessage> prepared = app->backend->prepare_message(message, parts);
  app.reset();
  if (!prepared) {
    for (std::size_t i = 0; i < parts.size(); ++i) answer.bytes[i].bytes = std::move(parts[i]);
    hand_to_page(core, answer_script(core.call_id, std::move(answer)), std::move(keep));
    return;
  }
  on_page(core, std::move(keep), [id = core.call_id, prepared = std::move(prepared)](NativeWindow& native) {
    if (native.post_prepared(*prepared)) return;
    native.eval(detail::page_script(answer_message(id, false, "the answer's bytes could not be handed to the page")));
  });
}

// Any thread: the answer's script is made here, so the main thread only hands it to the page.
void deliver_answer(detail::ReplyCore& core, bool ok, std::string text, std::shared_ptr<void> keep = {}) {
  if (core.app.expired()) return;
  hand_to_page(core,
               ok ? answer_script(core.call_id, std::move(text))
                  : detail::page_script(answer_message(core.call_id, false, text)),
               std::move(keep));
}

// Event names: what the page script and the native side agree to carry.
bool valid_event_name(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

const json* arg(const Invoke& inv, const char* key) {
  const auto* obj = std::get_if<json>(&inv.body);
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// A listener's target: none, a label, or { label } ({ kind: "Any" } means none).
base::Result<std::optional<std::string>> listener_target(const json* t) {
  if (!t || t->is_null()) return std::optional<std::string>();
  if (t->is_string()) return std::optional<std::string>(t->get<std::string>());
  if (t->is_object()) {
    auto label = t->find("label");
    if (label != t->end() && label->is_string()) return std::optional<std::string>(label->get<std::string>());
    auto kind = t->find("kind");
    if (label == t->end() && kind != t->end() && *kind == "Any") return std::optional<std::string>();
  }
  return base::err("invalid args `target` for command `listen`: expected a label");
}

// Whether a listener hears an event sent to `target` (none: every page) while it sits in the
// page of `page_label`.
bool hears(const detail::PageListener& l, const std::optional<std::string>& target, const std::string& page_label) {
  if (!target) return true;
  if (l.target) return *l.target == *target;
  return page_label == *target;
}
}  // namespace

namespace detail {

std::string page_script(std::string_view message_json) {
  std::string s;
  s.reserve(PAGE_RECEIVE_PREFIX.size() + message_json.size() + PAGE_RECEIVE_SUFFIX.size());
  s += PAGE_RECEIVE_PREFIX;
  // U+2028 and U+2029 are legal in JSON strings but ended string literals in older script
  // engines: written as escapes they mean the same in both.
  std::size_t from = 0;
  for (;;) {
    auto at = message_json.find("\xE2\x80", from);
    if (at == std::string_view::npos || at + 2 >= message_json.size()) break;
    unsigned char third = static_cast<unsigned char>(message_json[at + 2]);
    if (third == 0xA8 || third == 0xA9) {
      s.append(message_json.substr(from, at - from));
      s += third == 0xA8 ? "\\u2028" : "\\u2029";
      from = at + 3;
    } else {
      s.append(message_json.substr(from, at + 2 - from));
      from = at + 2;
    }
  }
  s.append(message_json.substr(from));
  s += PAGE_RECEIVE_SUFFIX;
  return s;
}

std::string bridge_init_script(const std::string& invoke_key, const std::string& post_function) {
  return "(" + std::string(kBridgeScript) + ")(" + encode(json(invoke_key)) + ", " + post_function + ");";
}

ReplyCore::~ReplyCore() {
  if (!answered.exchange(true)) deliver_answer(*this, false, dropped_reply_error(cmd));
}

ChannelLease::~ChannelLease() {
  auto p = page.lock();
  if (!p) return;
  auto app = p->app.lock();
  if (!app) return;
  std::lock_guard lock(p->mu);
  auto it = p->channels.find(id);
  // Another handle made after this one went holds the channel now.
  if (it == p->channels.end() || !it->second.lease.expired()) return;
  uint64_t count = it->second.sent;
  p->channels.erase(it);
  // Posted like the messages, so the page hears the close after them.
  app->loop().post([weak = page, message = channel_close_message(id, count)] { eval_on_page(weak.lock(), message); });
}

}  // namespace detail

void Reply::resolve(const nlohmann::ordered_json& value) const {
  if (!core_ || core_->answered.exchange(true)) return;
  std::string text;
  try {
    auto written = base::json::compact_strict(value);
    if (!written) {  // invalid UTF-8 in a string
      deliver_answer(*core_, false, "the answer could not be encoded: " + written.error());
      return;
    }
    text = std::move(*written);
  } catch (const std::exception& e) {
    deliver_answer(*core_, false, std::string("the answer could not be encoded: ") + e.what());
    return;
  }
  deliver_answer(*core_, true, std::move(text));
}

void Reply::resolve_raw(std::string json_text) const {
  if (!core_ || core_->answered.exchange(true)) return;
  deliver_answer(*core_, true, std::move(json_text));
}

void Reply::resolve_raw(RawAnswer answer) const {
  if (!core_ || core_->answered.exchange(true)) return;
  auto keep = std::move(answer.keep);
  if (answer.bytes.empty()) return deliver_answer(*core_, true, std::move(answer.json), std::move(keep));
  if (!core_->app.lock()) return;
  if (core_->binary) return hand_bytes_to_page(*core_, std::move(answer), std::move(keep));
  hand_to_page(*core_, answer_script(core_->call_id, std::move(answer)), std::move(keep));
}

namespace {

// The text of a byte array as numbers: "[]", or '[', each byte's digits and a comma, the last
// comma a ']'.
std::size_t number_text_size(std::string_view bytes) {
  if (bytes.empty()) return 2;
  // Two characters a byte, one more from 10 and another from 100: counted eight bytes at a
  // time, each byte's top bit telling whether it reaches the bound.
  constexpr std::uint64_t LOW7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr std::uint64_t TOP = 0x8080808080808080ULL;
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  auto reaching = [&](std::uint64_t word, std::uint64_t bound) {
    return ((((word & LOW7) + (128 - bound) * ONES) | word) & TOP) >> 7;
  };
  std::size_t size = 1 + 2 * bytes.size();
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    // Each round adds at most 2 to a byte lane: 127 rounds before the lanes are summed.
    std::uint64_t lanes = 0;
    for (int round = 0; round < 127 && bytes.size() - at >= 8; ++round, at += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, 8);
      lanes += reaching(word, 10) + reaching(word, 100);
    }
    for (int lane = 0; lane < 8; ++lane) size += (lanes >> (8 * lane)) & 0xff;
  }
  for (; at < bytes.size(); ++at) {
    const auto b = static_cast<unsigned char>(bytes[at]);
    size += (b >= 10) + (b >= 100);
  }
  return size;
}

// Bytes written at a time: the writer asks for four characters a byte of room for each block
// only, so `out` never outgrows a buffer sized by number_text_size.
constexpr std::size_t NUMBER_BLOCK = 64 * 1024;

void append_numbers(std::string& out, std::string_view bytes) {
  if (bytes.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (std::size_t at = 0; at < bytes.size(); at += NUMBER_BLOCK)
    base::json::append_byte_items(out, std::span(data + at, std::min(NUMBER_BLOCK, bytes.size() - at)));
  out.back() = ']';
}

}  // namespace

std::string RawAnswer::expanded() const {
  if (bytes.empty()) return json;
  auto tree = base::json::parse(json);
  if (!tree) return json;
  // Each part's place holds a marker first, which the part's numbers then replace in the text.
  const std::string mark = std::string(1, '\x01') + "bytes" + std::string(1, '\x01');
  auto place = [&](const std::vector<std::string>& path) -> nlohmann::ordered_json* {
    nlohmann::ordered_json* at = &*tree;
    for (const auto& key : path) {
      if (!at->is_object()) return nullptr;
      at = &(*at)[key];
    }
    return at;
  };
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (auto* at = place(bytes[i].path)) *at = mark + std::to_string(i);
  std::string text = base::json::compact(*tree);
  // Sized once, to the byte: an 8 MiB array's 30 MB of numbers then stays below the
  // allocator's mapping threshold and reuses the heap, where room for four characters a byte
  // would be fresh mapped pages, every one of them faulted in.
  std::size_t total = text.size();
  for (const auto& part : bytes) total += number_text_size(part.bytes);
  std::string out;
  out.reserve(total + 4 * NUMBER_BLOCK);
  std::size_t from = 0;
  for (;;) {
    const std::string quoted = "\"\\u0001bytes\\u0001";
    auto at = text.find(quoted, from);
    if (at == std::string::npos) break;
    auto close = text.find('"', at + quoted.size());
    const std::size_t index = std::stoul(text.substr(at + quoted.size(), close - at - quoted.size()));
    out.append(text, from, at - from);
    append_numbers(out, bytes.at(index).bytes);
    from = close + 1;
  }
  out.append(text, from);
  return out;
}

void Reply::reject(std::string error) const {
  if (!core_ || core_->answered.exchange(true)) return;
  // Errors are short; one that quotes outside input never carries it back whole.
  if (error.size() > MAX_ERROR_TEXT) error = base::json::clip(error, MAX_ERROR_TEXT);
  deliver_answer(*core_, false, std::move(error));
}

bool Reply::answered() const { return !core_ || core_->answered.load(); }

uint32_t PageChannel::id() const { return lease_ ? lease_->id : 0; }

bool PageChannel::send(const nlohmann::ordered_json& message) const {
  if (!lease_) return false;
  auto page = lease_->page.lock();
  if (!page) return false;
  auto app = page->app.lock();
  if (!app) return false;
  std::string text = encode(message);
  std::lock_guard lock(page->mu);
  auto it = page->channels.find(lease_->id);
  if (it == page->channels.end()) return false;
  // The index and the post go together under the page's lock: the page gets the messages in
  // the order of the send() calls, from whichever threads they came.
  uint64_t index = it->second.sent++;
  app->loop().post(
      [weak = lease_->page, m = channel_message(lease_->id, index, text)] { eval_on_page(weak.lock(), m); });
  return true;
}

base::Result<PageChannel> Webview::channel(const nlohmann::ordered_json& ref) const {
  if (auto core = core_.lock()) core->require_main("Webview::channel");
  if (!ref.is_string()) return base::err("a channel reference must be a string");
  const auto& s = ref.get_ref<const std::string&>();
  const std::string prefix(detail::CHANNEL_REF_PREFIX);
  // The page's text is quoted only up to a short cap.
  auto not_a_reference = [&] { return base::err("not a channel reference: " + base::json::clip(s)); };
  if (s.rfind(prefix, 0) != 0) return not_a_reference();
  uint32_t id = 0;
  std::string digits = s.substr(prefix.size());
  if (digits.empty() || digits.size() > 9) return not_a_reference();
  for (char c : digits) {
    if (c < '0' || c > '9') return not_a_reference();
    id = id * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!rec_ || !rec_->alive || !rec_->page) return base::err("the web view is gone");
  auto page = rec_->page;
  std::lock_guard lock(page->mu);
  auto it = page->channels.find(id);
  if (it == page->channels.end()) return base::err("the page has no channel " + digits);
  auto lease = it->second.lease.lock();
  if (!lease) {
    lease = std::make_shared<detail::ChannelLease>();
    lease->page = page;
    lease->id = id;
    it->second.lease = lease;
    it->second.leased = true;
  }
  return PageChannel(std::move(lease));
}

namespace detail {

Reply AppCore::make_reply(const std::shared_ptr<WindowRec>& rec, nlohmann::ordered_json call_id, std::string cmd,
                          std::vector<uint32_t> channels, bool binary) {
  auto rc = std::make_shared<ReplyCore>();
  rc->app = weak_from_this();
  rc->page = rec->page;
  rc->call_id = std::move(call_id);
  rc->cmd = std::move(cmd);
  rc->channels = std::move(channels);
  rc->binary = binary;
  return Reply(std::move(rc));
}

void AppCore::page_message_too_long(const std::shared_ptr<WindowRec>& rec) {
  if (!rec || !rec->alive || !rec->page) return;
  const std::shared_ptr<BridgeState> page = rec->page;
  auto slot = std::make_shared<InboxMessage>();
  slot->message = too_long_page_message();
  slot->ready.store(true, std::memory_order_release);
  page->inbox.push_back(std::move(slot));
  drain_inbox(rec, page);
}

void AppCore::page_message(const std::shared_ptr<WindowRec>& rec, std::string text,
                           std::vector<std::vector<uint8_t>> parts, bool binary) {
  std::size_t size = text.size();
  for (const auto& part : parts) size += part.size();
  // Moved, not copied: the loader holds the text and parts as they came.
  auto held = std::make_shared<std::pair<std::string, std::vector<std::vector<uint8_t>>>>(std::move(text), std::move(parts));
  page_message(rec, size, [held] {
    return LoadedMessage{HeldText::own(std::move(held->first)), ByteParts(std::move(held->second)), {}};
  }, binary);
}

void AppCore::page_message(const std::shared_ptr<WindowRec>& rec, std::size_t size, MessageLoader load, bool binary) {
  // Dropped before anything of it is read: a copy of hundreds of megabytes holds the main
  // thread.
  if (size > MAX_PAGE_MESSAGE) return page_message_too_long(rec);
  if (!rec || !rec->alive || !rec->page) return;
  // A copy: a handler may reload the page, which replaces rec->page while this page drains.
  const std::shared_ptr<BridgeState> page = rec->page;
  auto slot = std::make_shared<InboxMessage>();
  page->inbox.push_back(slot);
  // Made once: the key and the context do not change once the application is built.
  if (!read_rules)
    read_rules = std::make_shared<const ReadRules>(ReadRules{invoke_key, context.args_as_text, context.takes_byte_views});
  std::shared_ptr<const ReadRules> rules = read_rules;
  // The text and the byte views together decide: a short text beside a large view is read
  // off the main thread as well.
  if (size < OFF_MAIN_PAGE_MESSAGE) {
    slot->message = load_page_message(load, *rules);
    slot->message.binary = binary;
    slot->ready.store(true, std::memory_order_release);
    drain_inbox(rec, page);
    return;
  }
  // Loaded and read on the task pool; the main thread goes on, and the page's later messages
  // wait for this one in the inbox.
  tasks.spawn([weak = weak_from_this(), weak_rec = std::weak_ptr<WindowRec>(rec), weak_page = std::weak_ptr(page), slot,
               load = std::move(load), rules = std::move(rules), binary]() mutable {
    slot->message = load_page_message(load, *rules);
    load = nullptr;
    slot->message.binary = binary;
    slot->message.large = true;
    slot->ready.store(true, std::memory_order_release);
    if (auto self = weak.lock()) {
      self->loop().post([weak, weak_rec, weak_page] {
        auto self = weak.lock();
        auto rec = weak_rec.lock();
        auto page = weak_page.lock();
        if (self && rec && page) self->drain_inbox(rec, page);
      });
    }
  });
}

void AppCore::drain_inbox(const std::shared_ptr<WindowRec>& rec_ref, const std::shared_ptr<BridgeState>& page_ref) {
  // Held here: handling a message may replace the window's page or drop the window.
  const std::shared_ptr<WindowRec> rec = rec_ref;
  const std::shared_ptr<BridgeState> page = page_ref;
  while (!page->inbox.empty() && page->inbox.front()->ready.load(std::memory_order_acquire)) {
    auto slot = std::move(page->inbox.front());
    page->inbox.pop_front();
    // A message of a page that has gone (reloaded, window destroyed) goes nowhere.
    if (rec->alive && rec->page == page) handle_message(rec, std::move(slot->message));
  }
}

void AppCore::handle_message(const std::shared_ptr<WindowRec>& rec, PageMessage message) {
  switch (message.kind) {
    case PageMessage::Kind::dropped:
      std::fprintf(stderr, "dropped a message of the page in the web view \"%s\": %s\n", rec->label.c_str(),
                   message.why.c_str());
      return;
    case PageMessage::Kind::refused:
      make_reply(rec, std::move(message.call_id), std::move(message.cmd), {}).reject(std::move(message.why));
      return;
    case PageMessage::Kind::call:
      page_call(rec, message.key, std::move(message.cmd), std::move(message.body), std::move(message.call_id),
                std::move(message.channels), message.binary, message.large);
      return;
  }
}

void AppCore::page_call(const std::shared_ptr<WindowRec>& rec, const std::string& key, std::string cmd, InvokeBody body,
                        nlohmann::ordered_json call_id, std::vector<uint32_t> channels, bool binary, bool large) {
  // What is left of a large call's arguments when it has been handled (or refused) is let go
  // on the task pool.
  struct LetGo {
    AppCore& core;
    InvokeBody* body;
    bool large;
    ~LetGo() {
      if (large) core.tasks.spawn([body = std::move(*body)]() mutable { body = InvokeBody(); });
    }
  } let_go{*this, &body, large};
  if (!rec->alive || !rec->page) return;
  if (key != invoke_key) {
    std::fprintf(stderr,
                 "refused the page call \"%s\" from the web view \"%s\": it did not carry this launch's invoke key\n",
                 cmd.c_str(), rec->label.c_str());
    make_reply(rec, std::move(call_id), cmd, {}).reject("the call did not carry a valid invoke key");
    return;
  }
  // The channels the arguments name are the page's from now on.
  {
    std::lock_guard lock(rec->page->mu);
    std::size_t added = 0;
    for (uint32_t c : channels) added += !rec->page->channels.count(c);
    if (rec->page->channels.size() + added > MAX_PAGE_CHANNELS) {
      make_reply(rec, std::move(call_id), cmd, {})
          .reject("the page holds more than " + std::to_string(MAX_PAGE_CHANNELS) + " open channels");
      return;
    }
    for (uint32_t c : channels) rec->page->channels.try_emplace(c);
  }
  Reply reply = make_reply(rec, std::move(call_id), cmd, std::move(channels), binary);
  Invoke inv{std::move(cmd), std::move(body), Webview(weak_from_this(), rec), reply, large};
  try {
    if (inv.cmd.rfind("plugin:", 0) == 0) {
      plugin_call(inv, rec);
    } else {
      std::string name = inv.cmd;  // the handler may move the call away
      bool known = invoke_handler && invoke_handler(std::move(inv));
      if (!known) reply.reject(command_not_found(name));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the page call failed with an exception: %s\n", e.what());
    reply.reject(std::string("internal error: ") + e.what());
  } catch (...) {
    reply.reject("internal error");
  }
  body = std::move(inv.body);  // what the handler left, for let_go
}

void AppCore::plugin_call(Invoke& inv, const std::shared_ptr<WindowRec>& rec) {
  Reply reply = inv.reply;
  PluginCall pc;
  pc.command = inv.cmd;
  pc.window_label = rec->label;
  pc.webview_label = rec->label;
  pc.page_url = rec->url;
  pc.via_local_route = !context.bundle_scheme.empty() && rec->url.rfind(context.bundle_scheme + "://", 0) == 0;
  auto gate = context.plugin_gate ? context.plugin_gate : refuse_all_plugins();
  if (auto st = gate->allow(pc); !st) {
    reply.reject(st.error());
    return;
  }
  std::string_view rest = std::string_view(inv.cmd).substr(7);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    reply.reject(command_not_found(inv.cmd));
    return;
  }
  std::string_view module = rest.substr(0, bar);
  std::string_view command = rest.substr(bar + 1);
  if (builtin_call(module, command, inv, rec)) return;
  App a = app();
  for (auto& p : plugins) {
    if (p->name() == module) {
      if (p->invoke(a, command, inv)) return;
      break;
    }
  }
  reply.reject(command_not_found(inv.cmd));
}

bool AppCore::event_call(std::string_view cmd, Invoke& inv, const std::shared_ptr<WindowRec>& rec) {
  const Reply& reply = inv.reply;
  const std::string name(cmd);
  auto event_arg = [&]() -> const json* {
    const json* ev = arg(inv, "event");
    if (!ev || !ev->is_string()) {
      reply.reject("invalid args `event` for command `" + name + "`: expected a string");
      return nullptr;
    }
    return ev;
  };
  // What a page listens for and what it sends follow one name rule, so a page cannot send
  // every other page a name no listener could have asked for (or megabytes of one).
  auto named_event_arg = [&]() -> const json* {
    const json* ev = event_arg();
    if (!ev) return nullptr;
    if (!valid_event_name(ev->get_ref<const std::string&>())) {
      reply.reject("invalid args `event` for command `" + name +
                   "`: event names are 1 to 256 letters, digits, '-', '/', ':' and '_'");
      return nullptr;
    }
    return ev;
  };
  if (cmd == "listen") {
    const json* ev = named_event_arg();
    if (!ev) return true;
    const json* handler = arg(inv, "handler");
    if (!handler || !handler->is_number_unsigned() || handler->get<uint64_t>() > UINT32_MAX) {
      reply.reject("invalid args `handler` for command `listen`: expected a handler number");
      return true;
    }
    auto target = listener_target(arg(inv, "target"));
    if (!target) {
      reply.reject(target.error());
      return true;
    }
    auto& listeners = rec->page->listeners;
    if (listeners.size() >= MAX_PAGE_LISTENERS) {
      reply.reject("the page holds more than " + std::to_string(MAX_PAGE_LISTENERS) + " listeners");
      return true;
    }
    uint64_t id = next_listener_id++;
    listeners.push_back(PageListener{id, ev->get<std::string>(), std::move(*target), handler->get<uint32_t>()});
    reply.resolve(id);
    return true;
  }
  if (cmd == "unlisten") {
    const json* ev = event_arg();
    if (!ev) return true;
    const json* id = arg(inv, "eventId");
    if (!id || !id->is_number_unsigned()) {
      reply.reject("invalid args `eventId` for command `unlisten`: expected a listener number");
      return true;
    }
    std::erase_if(rec->page->listeners, [&](const PageListener& l) {
      return l.id == id->get<uint64_t>() && l.event == ev->get_ref<const std::string&>();
    });
    reply.resolve(nullptr);
    return true;
  }
  if (cmd == "emit" || cmd == "emit_to") {
    const json* ev = named_event_arg();
    if (!ev) return true;
    json payload;
    if (auto* args = std::get_if<json>(&inv.body); args && args->is_object())
      if (auto it = args->find("payload"); it != args->end()) payload = std::move(*it);
    std::optional<std::string> target;
    if (cmd == "emit_to") {
      const json* t = arg(inv, "target");
      if (t && t->is_string())
        target = t->get<std::string>();
      else if (t && t->is_object() && t->contains("label") && (*t)["label"].is_string())
        target = (*t)["label"].get<std::string>();
      else {
        reply.reject("invalid args `target` for command `emit_to`: expected a label");
        return true;
      }
    }
    emit(target, ev->get<std::string>(), std::move(payload));
    reply.resolve(nullptr);
    return true;
  }
  return false;
}

namespace {

// The scripts of an event for each of its pages. With `backend`, for a large one, the message
// in the backend's own form instead where it has one: a script of megabytes costs the main
// thread that hands it to the engine some 5 ms a megabyte, a prepared message nothing.
void write_event_scripts(OutgoingEvent& out, Backend* backend = nullptr) {
  const std::string head = "{\"kind\":\"event\",\"event\":" + encode(json(out.event)) +
                           ",\"target\":" + (out.label ? encode(json(*out.label)) : std::string("null")) +
                           ",\"payload\":" + encode(out.payload) + ",\"handlers\":";
  for (auto& t : out.targets) {
    std::string message = head + t.handlers + "}";
    std::vector<std::string> no_parts;
    if (backend) t.prepared = backend->prepare_message(message, no_parts);
    if (t.prepared)
      t.message = std::move(message);
    else
      t.script = page_script(message);
  }
}

}  // namespace

void AppCore::emit(std::optional<std::string> label, std::string event, nlohmann::ordered_json payload) {
  std::weak_ptr<AppCore> weak = weak_from_this();
  on_main([weak, label = std::move(label), event = std::move(event), payload = std::move(payload)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    auto out = std::make_shared<OutgoingEvent>();
    out->label = std::move(label);
    out->event = std::move(event);
    out->payload = std::move(payload);
    // Who hears it is decided now, in the order of the sends.
    for (auto& w : self->windows) {
      if (!w->alive || !w->page) continue;
      json handlers = json::array();
      for (const auto& l : w->page->listeners)
        if (l.event == out->event && hears(l, out->label, w->label)) handlers.push_back(l.handler);
      // The pages of the target, and any page listening for that target.
      if (out->label && w->label != *out->label && handlers.empty()) continue;
      out->targets.push_back({w, w->page, handlers.dump(), {}, {}, {}});
    }
    out->large = !base::json::written_within(out->payload, 64 * 1024);
    self->outbox.push_back(out);
    if (!out->large) {
      write_event_scripts(*out);
      out->ready.store(true, std::memory_order_release);
      self->drain_outbox();
      return;
    }
    // A large payload (a page may send one of megabytes) is written off the main thread; the
    // events after it wait for it, so every page hears the events in the order they were sent.
    self->tasks.spawn([weak, out] {
      if (auto self = weak.lock()) write_event_scripts(*out, self->backend.get());
      out->ready.store(true, std::memory_order_release);
      if (auto self = weak.lock())
        self->loop().post([weak] {
          if (auto self = weak.lock()) self->drain_outbox();
        });
    });
  });
}

void AppCore::drain_outbox() {
  while (!outbox.empty() && outbox.front()->ready.load(std::memory_order_acquire)) {
    auto out = std::move(outbox.front());
    outbox.pop_front();
    std::vector<std::string> to;
    for (auto& t : out->targets) {
      auto rec = t.rec.lock();
      auto page = t.page.lock();
      // A page that has gone since (reloaded, window destroyed) hears nothing.
      if (!rec || !page || !rec->alive || rec->page != page || !page->native) continue;
      if (!t.prepared || !page->native->post_prepared(*t.prepared))
        page->native->eval_owned(t.prepared ? page_script(t.message) : std::move(t.script));
      to.push_back(rec->label);
    }
    backend->event_sent(out->label, out->event, out->payload, to);
    // What is left of a large one (its payload's tree) goes off the main thread too.
    if (out->large) tasks.spawn([out = std::move(out)]() mutable { out.reset(); });
  }
}

void AppCore::scheme_request(const std::string& label, SchemeRequest request,
                             std::function<void(SchemeResponse)> deliver) {
  auto colon = request.url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : request.url.substr(0, colon);
  SchemeHandler* handler = nullptr;
  if (auto it = schemes.find(scheme); it != schemes.end())
    handler = &it->second;
  else if (!scheme.empty() && scheme == context.bundle_scheme && context.bundle_handler)
    handler = &context.bundle_handler;
  auto rc = std::make_shared<ResponderCore>();
  rc->app = weak_from_this();
  std::weak_ptr<AppCore> weak = weak_from_this();
  rc->deliver = [weak, deliver = std::move(deliver)](SchemeResponse r) {
    auto self = weak.lock();
    if (!self) return;
    self->on_main([deliver, r = std::move(r)]() mutable { deliver(std::move(r)); });
  };
  SchemeResponder responder(rc);
  rc.reset();
  if (!handler || !*handler) {
    responder.respond({404, {{"Content-Type", "text/plain"}}, "no handler for the scheme \"" + scheme + "\""});
    return;
  }
  App a = app();
  try {
    (*handler)(a, label, request, responder);
  } catch (const std::exception& e) {
    responder.respond({500, {{"Content-Type", "text/plain"}}, std::string("the scheme handler failed: ") + e.what()});
  }
}

}  // namespace detail

void SchemeResponder::respond(SchemeResponse response) const {
  if (!core_ || core_->answered.exchange(true)) return;
  if (core_->deliver) core_->deliver(std::move(response));
}

bool SchemeResponder::answered() const { return !core_ || core_->answered.load(); }

namespace {
class RefuseAll final : public PluginGate {
 public:
  base::Status allow(const PluginCall& call) override {
    return base::err(call.command + " not allowed: no capability grants plug-in commands to this page");
  }
};
}  // namespace

std::shared_ptr<PluginGate> refuse_all_plugins() { return std::make_shared<RefuseAll>(); }

}  // namespace fw
