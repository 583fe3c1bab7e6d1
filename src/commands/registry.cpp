/*
 * Holds the untyped half of the registry: bindings arrive through `put`, `check` tells whether
 * each table row got exactly one, and `deliver` turns a handler's outcome into the page's reply.
 */
#include "commands/registry.h"

namespace commands {

void deliver(const fw::Reply& reply, Outcome outcome) {
  if (!outcome) {
    reply.reject(std::move(outcome).error());
    return;
  }
  Answer& a = *outcome;
  switch (a.kind) {
    case Answer::Kind::json: reply.resolve(a.value); break;
    case Answer::Kind::raw: reply.resolve_raw(std::move(a.raw)); break;
    // No reply goes out here: a handler that answers later replies through its completion.
    case Answer::Kind::none: break;
  }
}

void Registry::put(std::size_t index, Kind kind, Decoder decode, std::function<Outcome(Call&)> run, bool args_as_text,
                   bool takes_byte_views) {
  Entry& e = entries_.at(index);
  e.args_as_text = args_as_text;
  e.takes_byte_views = takes_byte_views;
  e.kind = kind;
  // A second registration replaces the first handler, but the count keeps the trace `check` needs.
  e.registrations += 1;
  e.decode = decode;
  e.run = std::move(run);
}

base::Status Registry::check() const {
  std::string missing;
  std::string twice;
  auto add = [](std::string& list, std::string_view name) {
    if (!list.empty()) list += ", ";
    list += name;
  };
  for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
    if (entries_[i].registrations == 0) add(missing, COMMANDS[i].name);
    if (entries_[i].registrations > 1) add(twice, COMMANDS[i].name);
  }
  if (missing.empty() && twice.empty()) return {};
  std::string out = "the command registry is incomplete:";
  if (!missing.empty()) out += " no handler for " + missing + ";";
  if (!twice.empty()) out += " registered more than once: " + twice + ";";
  // Each part ends in a semicolon; the last one goes.
  out.pop_back();
  return base::err(std::move(out));
}

}  // namespace commands
