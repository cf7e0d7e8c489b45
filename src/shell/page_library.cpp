/*
 * Holds the two scripts that carry a command call from page code to the native side and its answer
 * back. The library numbers a call, stores its promise under that number and dispatches a
 * 'halvenor-call' event; the bridge posts the body to the message handler and returns the outcome
 * in a 'halvenor-answer' event with the same number. Event details are JSON strings, so neither
 * script world hands the other a live object. The bridge must be listening before the first call,
 * because an event nobody hears leaves its promise pending.
 */
#include "shell/page_library.hpp"

namespace halvenor::shell {

// A call has two levels of success. The outer ok says whether the message got through, the inner
// one whether the command succeeded: an outer ok of true around {"ok":false,"error":"x"} still
// rejects invoke() with "x". The promise is stored before the event goes out because dispatchEvent
// runs its listeners at once. Running the script again in the same window changes nothing, so the
// stored promises and channels survive.
std::string_view page_library_script() {
  // In deliver(), an index that comes early is parked: if 1 arrives before 0, nothing runs until 0
  // is there, then both run in order. The end marker takes an index of its own, so it closes the
  // channel only after the messages before it. The entry is removed and next advanced before
  // onmessage runs, so a handler that throws or re-enters never sees a message twice. As a call
  // argument, a channel with id 7 becomes the string "__CHANNEL__:7".
  static constexpr std::string_view script = R"js((function () {
  'use strict';
  if (window.__HALVENOR__) return;
  var dispatch = window.dispatchEvent.bind(window);
  var CallEvent = window.CustomEvent;
  var nextCall = 1;
  var waiting = new Map();
  window.addEventListener('halvenor-answer', function (event) {
    var answer;
    try {
      answer = JSON.parse(event.detail);
    } catch (error) {
      return;
    }
    var entry = answer && waiting.get(answer.id);
    if (!entry) return;
    waiting.delete(answer.id);
    if (answer.ok) entry.resolve(answer.value);
    else entry.reject(answer.value);
  }, true);
  function post(body) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      waiting.set(id, { resolve: resolve, reject: reject });
      dispatch(new CallEvent('halvenor-call', { detail: JSON.stringify({ id: id, body: body }) }));
    });
  }

  // Channel ids start at a random base, so a reloaded page never meets an older page's
  // messages that were still on their way.
  var base = new Uint32Array(1);
  window.crypto.getRandomValues(base);
  var nextChannelId = (base[0] & 0x3fffffff) + 1;
  var channels = new Map();

  function describe(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function invoke(cmd, args) {
    var body;
    try {
      body = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(describe(error));
    }
    return post(body).then(function (text) {
      var reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    }, function (error) {
      throw describe(error);
    });
  }

  class Channel {
    constructor() {
      var id = nextChannelId++;
      Object.defineProperty(this, 'id', { value: id, enumerable: true });
      this.onmessage = function () {};
      channels.set(id, { channel: this, next: 0, pending: new Map() });
    }
    toJSON() {
      return '__CHANNEL__:' + this.id;
    }
  }

  function reportLater(error) {
    setTimeout(function () {
      if (typeof window.reportError === 'function') window.reportError(error);
      else throw error;
    }, 0);
  }

  // Messages arrive with consecutive indexes; ones that overtake others wait their turn.
  function deliver(id, index, message, end) {
    var entry = channels.get(id);
    if (!entry) return;
    entry.pending.set(index, { message: message, end: end === true });
    while (entry.pending.has(entry.next)) {
      var item = entry.pending.get(entry.next);
      entry.pending.delete(entry.next);
      entry.next += 1;
      if (item.end) {
        channels.delete(id);
        return;
      }
      try {
        entry.channel.onmessage(item.message);
      } catch (error) {
        // Reported like any uncaught error of the page, without holding up the messages after it.
        reportLater(error);
      }
    }
  }

  // Plugins that spell the command the other way get one more try under that name.
  function addPluginListener(plugin, event, cb) {
    var channel = new Channel();
    channel.onmessage = cb;
    function register(name) {
      return invoke('plugin:' + plugin + '|' + name, { event: event, handler: channel });
    }
    return register('register_listener').catch(function () {
      return register('registerListener');
    }).catch(function (error) {
      channels.delete(channel.id);
      throw error;
    }).then(function () {
      return Object.freeze({
        plugin: plugin,
        event: event,
        channelId: channel.id,
        unregister: function () {
          return invoke('plugin:' + plugin + '|remove_listener', { event: event, channelId: channel.id });
        }
      });
    });
  }

  Object.freeze(Channel.prototype);
  Object.freeze(Channel);
  var library = Object.freeze({
    inShell: true,
    invoke: invoke,
    Channel: Channel,
    addPluginListener: addPluginListener,
    __deliver: deliver
  });
  Object.defineProperty(window, '__HALVENOR__', { value: library, writable: false, configurable: false, enumerable: false });
})();
)js";
  // The view covers a string literal, so it stays valid for the whole run.
  return script;
}

// Does nothing where the message handler is absent. Events whose detail is not JSON with a numeric
// id and a string body are ignored without an answer; a rejected post becomes an answer with ok
// false and the error as text.
std::string_view page_bridge_script() {
  static constexpr std::string_view script = R"js((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.halvenor;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  function answer(id, ok, value) {
    window.dispatchEvent(new CustomEvent('halvenor-answer', { detail: JSON.stringify({ id: id, ok: ok, value: value }) }));
  }
  window.addEventListener('halvenor-call', function (event) {
    var call;
    try {
      call = JSON.parse(event.detail);
    } catch (error) {
      return;
    }
    if (!call || typeof call.id !== 'number' || typeof call.body !== 'string') return;
    var id = call.id;
    // Counted at the moment of the call, while a frame that makes it still exists.
    post({ call: call.body, frames: window.length }).then(function (text) {
      answer(id, true, text);
    }, function (error) {
      answer(id, false, String(error && error.message !== undefined ? error.message : error));
    });
  }, true);
})();
)js";
  return script;
}

}  // namespace halvenor::shell
