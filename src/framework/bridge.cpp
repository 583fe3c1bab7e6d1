#include <cstdio>

#include "framework/app_core.h"
#include "framework/headless/backend.h"

namespace fw {

std::string command_not_found(std::string_view cmd) { return "Command " + std::string(cmd) + " not found"; }

namespace {
void deliver_answer(const std::shared_ptr<detail::ReplyCore>& core, bool ok, std::string text) {
  auto app = core->app.lock();
  if (!app) return;
  auto deliver = [page = core->page, id = core->call_id, ok, text = std::move(text)] {
    if (auto p = page.lock(); p && p->native) p->native->deliver_answer(id, ok, text);
  };
  app->on_main(std::move(deliver));
}
}  // namespace

void Reply::resolve(const nlohmann::ordered_json& value) const {
  if (!core_ || core_->answered.exchange(true)) return;
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {  // invalid UTF-8 in a string
    deliver_answer(core_, false, std::string("the answer could not be encoded: ") + e.what());
    return;
  }
  deliver_answer(core_, true, std::move(text));
}

void Reply::resolve_raw(std::string json_text) const {
  if (!core_ || core_->answered.exchange(true)) return;
  deliver_answer(core_, true, std::move(json_text));
}

void Reply::reject(std::string error) const {
  if (!core_ || core_->answered.exchange(true)) return;
  deliver_answer(core_, false, std::move(error));
}

bool Reply::answered() const { return !core_ || core_->answered.load(); }

bool PageChannel::send(const nlohmann::ordered_json& message) const {
  auto page = page_.lock();
  if (!page) return false;
  {
    std::lock_guard lock(page->mu);
    if (!page->channels.count(id_)) return false;
  }
  auto app = page->app.lock();
  if (!app) return false;
  app->on_main([weak = page_, id = id_, message] {
    auto p = weak.lock();
    if (!p || !p->native) return;
    {
      std::lock_guard lock(p->mu);
      if (!p->channels.count(id)) return;
    }
    p->native->deliver_channel(id, message);
  });
  return true;
}

base::Result<PageChannel> Webview::channel(const nlohmann::ordered_json& ref) const {
  static const std::string prefix = "__CHANNEL__:";
  if (!ref.is_string()) return base::err("a channel reference must be a string");
  const auto& s = ref.get_ref<const std::string&>();
  if (s.rfind(prefix, 0) != 0) return base::err("not a channel reference: " + s);
  uint32_t id = 0;
  std::string digits = s.substr(prefix.size());
  if (digits.empty() || digits.size() > 9) return base::err("not a channel reference: " + s);
  for (char c : digits) {
    if (c < '0' || c > '9') return base::err("not a channel reference: " + s);
    id = id * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!rec_ || !rec_->alive || !rec_->page) return base::err("the web view is gone");
  {
    std::lock_guard lock(rec_->page->mu);
    if (!rec_->page->channels.count(id)) return base::err("the page has no channel " + digits);
  }
  return PageChannel(rec_->page, id);
}

namespace detail {

Reply AppCore::make_reply(const std::shared_ptr<WindowRec>& rec, uint64_t call_id) {
  auto rc = std::make_shared<ReplyCore>();
  rc->app = weak_from_this();
  rc->page = rec->page;
  rc->call_id = call_id;
  return Reply(std::move(rc));
}

void AppCore::page_call(const std::shared_ptr<WindowRec>& rec, const std::optional<std::string>& key, std::string cmd,
                        InvokeBody body, uint64_t call_id) {
  if (!rec->alive || !rec->page) return;
  Reply reply = make_reply(rec, call_id);
  if (!key || *key != invoke_key) {
    std::fprintf(stderr, "refused the page call \"%s\" from the web view \"%s\": it did not carry this launch's invoke key\n",
                 cmd.c_str(), rec->label.c_str());
    reply.reject("the call did not carry a valid invoke key");
    return;
  }
  Invoke inv{std::move(cmd), std::move(body), Webview(weak_from_this(), rec), reply};
  try {
    if (inv.cmd.rfind("plugin:", 0) == 0) {
      plugin_call(inv, rec);
      return;
    }
    std::string name = inv.cmd;  // the handler may move the call away
    bool known = invoke_handler && invoke_handler(std::move(inv));
    if (!known) reply.reject(command_not_found(name));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the page call failed with an exception: %s\n", e.what());
    reply.reject(std::string("internal error: ") + e.what());
  } catch (...) {
    reply.reject("internal error");
  }
}

void AppCore::plugin_call(Invoke& inv, const std::shared_ptr<WindowRec>& rec) {
  Reply reply = inv.reply;
  PluginCall pc;
  pc.command = inv.cmd;
  pc.window_label = rec->label;
  pc.webview_label = rec->label;
  pc.page_url = rec->url;
  pc.via_local_route =
      !context.bundle_scheme.empty() && rec->url.rfind(context.bundle_scheme + "://", 0) == 0;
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

void AppCore::emit(std::optional<std::string> label, std::string event, nlohmann::ordered_json payload) {
  std::weak_ptr<AppCore> weak = weak_from_this();
  on_main([weak, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::string> to;
    for (auto& w : std::vector(self->windows)) {
      if (!w->alive || !w->page || (label && w->label != *label)) continue;
      w->native->deliver_event(event, payload);
      to.push_back(w->label);
    }
    if (auto* c = dynamic_cast<headless::Backend*>(self->backend.get()))
      c->note_emit(label.value_or(""), event, payload, std::move(to));
  });
}

void AppCore::scheme_request(const std::string& label, SchemeRequest request, std::function<void(SchemeResponse)> deliver) {
  auto colon = request.url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : request.url.substr(0, colon);
  SchemeHandler* handler = nullptr;
  if (auto it = schemes.find(scheme); it != schemes.end()) handler = &it->second;
  else if (!scheme.empty() && scheme == context.bundle_scheme && context.bundle_handler) handler = &context.bundle_handler;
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
