// The page half of the bridge: calls with their answers, channels the page opens, and events
// by name and target. The framework injects it at the start of every top-level document,
// before the page's own scripts and before any other init script, as
//
//   (<this file>)("<invoke key>", <the backend's post function>);
//
// The post function hands one message (JSON text) to the native side, with the base64 of the
// call's byte views as a second argument when it has any; the native side
// answers by evaluating `window.__TAMBLOR_INTERNALS__.__receive(<message>)`. A post function
// marked `binary` takes the byte views themselves (Uint8Arrays) instead of their base64, and
// hands the receiver given to its `listen` the answers that come back the same way: a message
// and the byte parts its `bytes` name by index. The messages are described in
// docs/internals/page-bridge.md.
(function (invokeKey, postToNative) {
  "use strict";
  if (window.__TAMBLOR_INTERNALS__) return;

  var CHANNEL_PREFIX = "__CHANNEL__:";
  // A byte view in a call's arguments travels as base64 beside the message's text, and stands
  // in the text as this prefix and its index among them. (The engine's message channel carries
  // strings, numbers and arrays of them, but no binary.)
  var BYTES_PREFIX = "__BYTES__:";
  // The native side reads no message longer than this, nor more byte views in one call; such
  // a call fails here at once.
  var MAX_MESSAGE = 256 * 1024 * 1024;
  var MAX_PARTS = 4096;
  // The backend carries byte views as bytes.
  var binary = typeof postToNative === "function" && postToNative.binary === true;

  var calls = new Map(); // call id -> { resolve, reject }
  var channels = new Map(); // channel id -> Channel
  var handlers = new Map(); // handler id -> { event, fn, eventId }
  var nextCall = 1;
  var nextChannel = 1;
  var nextHandler = 1;
  var mentioned = null; // the channel ids met while a call's arguments are encoded

  // A failing page callback is reported as an uncaught error, without stopping the bridge.
  function report(error) {
    setTimeout(function () {
      throw error;
    }, 0);
  }

  function Channel(onmessage) {
    if (!(this instanceof Channel)) throw new TypeError("Channel is a constructor");
    Object.defineProperty(this, "id", { value: nextChannel++, enumerable: true });
    this.onmessage = typeof onmessage === "function" ? onmessage : null;
    this.onclose = null;
    this.closed = false;
    this._next = 0; // the index of the message handed over next
    this._early = new Map(); // messages that came before their turn, by index
    this._end = -1; // the number of messages after which the channel closes, once known
    channels.set(this.id, this);
  }
  // A channel travels in a call's arguments as its reference.
  Channel.prototype.toJSON = function () {
    if (mentioned) mentioned.push(this.id);
    return CHANNEL_PREFIX + this.id;
  };

  function handOver(channel, message) {
    if (!channel.onmessage) return;
    try {
      channel.onmessage(message);
    } catch (e) {
      report(e);
    }
  }

  function closeIfDone(channel) {
    if (channel.closed || channel._end < 0 || channel._next < channel._end) return;
    channel.closed = true;
    channels.delete(channel.id);
    channel._early.clear();
    if (typeof channel.onclose === "function") {
      try {
        channel.onclose();
      } catch (e) {
        report(e);
      }
    }
  }

  // Messages are handed over in the order the native side sent them, whatever order the
  // evaluations arrive in.
  function channelMessage(id, index, message) {
    var channel = channels.get(id);
    if (!channel || typeof index !== "number" || index < channel._next) return;
    if (index > channel._next) {
      channel._early.set(index, message);
      return;
    }
    handOver(channel, message);
    channel._next++;
    while (channel._early.has(channel._next)) {
      var next = channel._early.get(channel._next);
      channel._early.delete(channel._next);
      handOver(channel, next);
      channel._next++;
    }
    closeIfDone(channel);
  }

  function channelClose(id, count) {
    var channel = channels.get(id);
    if (!channel) return;
    channel._end = typeof count === "number" ? count : channel._next;
    closeIfDone(channel);
  }

  function isBytes(value) {
    return (
      value !== null &&
      typeof value === "object" &&
      (ArrayBuffer.isView(value) || Object.prototype.toString.call(value) === "[object ArrayBuffer]")
    );
  }

  function asUint8(value) {
    return ArrayBuffer.isView(value)
      ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength)
      : new Uint8Array(value);
  }

  function base64(body) {
    var bytes = asUint8(body);
    if (typeof bytes.toBase64 === "function") return bytes.toBase64();
    var parts = [];
    for (var i = 0; i < bytes.length; i += 0x8000) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    }
    return btoa(parts.join(""));
  }

  // The text of a call's arguments, with the byte views in them gathered into `parts`: each
  // stands in the text as its reference, so that no array of numbers is built or written.
  // Should a string of the page's own look like a reference, the views go as arrays of
  // numbers instead, so that nothing the page wrote is ever read as bytes.
  function encodeArgs(args, parts) {
    var clash = false;
    var encoded = JSON.stringify(args, function (key, value) {
      if (typeof value === "string") {
        if (value.lastIndexOf(BYTES_PREFIX, 0) === 0) clash = true;
        return value;
      }
      if (isBytes(value)) {
        parts.push(binary ? asUint8(value) : base64(value));
        return BYTES_PREFIX + (parts.length - 1);
      }
      return value;
    });
    if (!clash) return encoded;
    parts.length = 0;
    return JSON.stringify(args, function (key, value) {
      return isBytes(value) ? Array.prototype.slice.call(asUint8(value)) : value;
    });
  }

  // The arrays of numbers that an answer's byte arrays are promised as, from the base64 they
  // travel in, put in place in the value; or, for a call that asked for byte views, the bytes
  // as a Uint8Array each, without an array of numbers at all.
  // (Measured in WebKit for 256 KiB: the engine's own base64 decoder takes well under a
  // millisecond; the array of numbers costs some 7-10 ms more, most of it zero-filling and
  // faulting in its 2 MiB of storage; Array.from over the bytes, or pushing, is slower still.)
  function bytesOf(text) {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
    var binary = atob(text);
    var n = binary.length;
    var out = new Uint8Array(n);
    for (var i = 0; i < n; i++) out[i] = binary.charCodeAt(i);
    return out;
  }
  function numbers(bytes) {
    var n = bytes.length;
    var out = new Array(n);
    for (var i = 0; i < n; i++) out[i] = bytes[i];
    return out;
  }
  function placeBytes(value, list, views, lanes) {
    for (var i = 0; i < list.length; i++) {
      var path = list[i][0];
      var ref = list[i][1];
      var bytes = typeof ref === "number" ? lanes[ref] : bytesOf(ref);
      var array = views ? bytes : numbers(bytes);
      if (path.length === 0) {
        value = array;
        continue;
      }
      var at = value;
      for (var k = 0; k < path.length - 1; k++) at = at[path[k]];
      at[path[path.length - 1]] = array;
    }
    return value;
  }

  // Calls a native command. `args` is JSON (channels inside it travel by reference, byte views
  // as binary beside it) or raw bytes (a Uint8Array, another typed array or an ArrayBuffer).
  // Resolves with the answer; rejects with the error string. `options.byteViews`: the byte
  // arrays of the answer arrive as Uint8Array instead of arrays of numbers (the web modules'
  // chunk reads ask for it); nothing else in `options` is read.
  function invoke(cmd, args, options) {
    var views = !!(options && options.byteViews === true);
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var text;
      var parts = [];
      try {
        var head = '{"kind":"invoke","id":' + id + ',"cmd":' + JSON.stringify(String(cmd)) + ',"key":' + JSON.stringify(invokeKey);
        if (isBytes(args)) {
          text = head + ',"bytes":' + JSON.stringify(base64(args)) + "}";
        } else {
          var found = [];
          mentioned = found;
          var encoded;
          try {
            encoded = encodeArgs(args === undefined ? {} : args, parts);
          } finally {
            mentioned = null;
          }
          if (encoded === undefined) encoded = "null";
          text =
            head +
            ',"args":' +
            encoded +
            (found.length ? ',"channels":' + JSON.stringify(found) : "") +
            (parts.length ? ',"binary":' + parts.length : "") +
            "}";
        }
      } catch (e) {
        reject("the arguments could not be encoded: " + (e && e.message ? e.message : String(e)));
        return;
      }
      if (parts.length > MAX_PARTS) {
        reject("the call is too large: at most " + MAX_PARTS + " byte views");
        return;
      }
      var size = text.length;
      for (var p = 0; p < parts.length; p++) size += binary ? parts[p].byteLength : parts[p].length;
      if (size > MAX_MESSAGE) {
        reject("the call is too large: at most " + MAX_MESSAGE + " bytes of arguments");
        return;
      }
      calls.set(id, { resolve: resolve, reject: reject, views: views });
      try {
        if (parts.length) postToNative(text, parts);
        else postToNative(text);
      } catch (e) {
        calls.delete(id);
        reject("the call could not be sent: " + (e && e.message ? e.message : String(e)));
      }
    });
  }

  // Listens to `event`. Without a target the handler hears the events sent to every page and
  // those sent to this page; with `{ target: label }` (or `{ target: { label } }`) it hears
  // the events sent to every page and those sent to that label. Resolves with a function that
  // stops listening.
  function listen(event, handler, options) {
    if (typeof handler !== "function") return Promise.reject("a listener needs a handler function");
    var id = nextHandler++;
    var target = options && options.target !== undefined ? options.target : null;
    var entry = { event: event, fn: handler, eventId: null };
    // In place before the native side knows it, so no event is missed in between.
    handlers.set(id, entry);
    return invoke("plugin:event|listen", { event: event, target: target, handler: id }).then(
      function (eventId) {
        entry.eventId = eventId;
        return function () {
          return unlisten(event, eventId);
        };
      },
      function (error) {
        handlers.delete(id);
        throw error;
      },
    );
  }

  // Stops the listener `eventId` of `event` at once; the native side is told after.
  function unlisten(event, eventId) {
    handlers.forEach(function (entry, id) {
      if (entry.event === event && entry.eventId === eventId) handlers.delete(id);
    });
    return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
  }

  function deliverEvent(message) {
    var ids = Array.isArray(message.handlers) ? message.handlers : [];
    for (var i = 0; i < ids.length; i++) {
      var entry = handlers.get(ids[i]);
      if (!entry || entry.event !== message.event) continue;
      try {
        entry.fn({ event: message.event, id: entry.eventId, target: message.target, payload: message.payload });
      } catch (e) {
        report(e);
      }
    }
  }

  // Whether every byte part a message names by index came with it.
  function partsArrived(list, lanes) {
    for (var i = 0; i < list.length; i++) {
      var ref = list[i][1];
      if (typeof ref === "number" && !(Array.isArray(lanes) && lanes[ref] instanceof Uint8Array)) return false;
    }
    return true;
  }

  // The native side's messages; `lanes`: the byte parts that came beside one.
  function receive(message, lanes) {
    if (!message || typeof message !== "object") return;
    switch (message.kind) {
      case "answer": {
        var call = calls.get(message.id);
        if (!call) return;
        calls.delete(message.id);
        if (!message.ok) call.reject(message.error);
        else if (!Array.isArray(message.bytes)) call.resolve(message.value);
        else if (!partsArrived(message.bytes, lanes)) call.reject("the answer's bytes did not arrive");
        else call.resolve(placeBytes(message.value, message.bytes, call.views, lanes));
        return;
      }
      case "event":
        deliverEvent(message);
        return;
      case "channel":
        channelMessage(message.channel, message.index, message.message);
        return;
      case "channel-close":
        channelClose(message.channel, message.count);
        return;
    }
  }

  if (binary && typeof postToNative.listen === "function") postToNative.listen(receive);

  var internals = { invoke: invoke, Channel: Channel, listen: listen, unlisten: unlisten };
  Object.defineProperty(internals, "__receive", { value: receive });
  Object.freeze(internals);
  Object.defineProperty(window, "__TAMBLOR_INTERNALS__", { value: internals, enumerable: false });
})
