#include "shell/invoke_router.hpp"

#include "util/json.hpp"

namespace rudevezivi::shell {
namespace {

// The page side of invoke and events. Messages both ways are JSON texts:
//   page -> native  {"id":1,"cmd":"get_app_version","args":{}}
//   native -> page  {"id":1,"ok":RESULT} | {"id":1,"err":TEXT} | {"event":NAME,"payload":VALUE}
// `send(text)` comes from the transport part; the native side calls
// window.__RUDEVEZIVI__.receive(message).
constexpr std::string_view core_script = R"JS(
(function () {
  if (window.__RUDEVEZIVI__) return;
  var nextId = 1, nextListener = 1;
  var pending = new Map(), listeners = new Map();
  var send = function () { throw new Error('bridge transport not ready'); };
  function receive(message) {
    if (typeof message === 'string') message = JSON.parse(message);
    if (message && Object.prototype.hasOwnProperty.call(message, 'event')) {
      var set = listeners.get(message.event);
      if (!set) return;
      set.forEach(function (callback, id) {
        try { callback({ event: message.event, id: id, payload: message.payload }); }
        catch (error) { console.error(error); }
      });
      return;
    }
    var entry = pending.get(message.id);
    if (!entry) return;
    pending.delete(message.id);
    if (Object.prototype.hasOwnProperty.call(message, 'err')) entry.reject(message.err);
    else entry.resolve(message.ok === undefined ? null : message.ok);
  }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try { send(JSON.stringify({ id: id, cmd: cmd, args: args === undefined ? {} : args })); }
      catch (error) { pending.delete(id); reject(String(error)); }
    });
  }
  function listen(event, callback) {
    return invoke('plugin:event|listen', { event: event }).then(function () {
      var id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      return function () { var set = listeners.get(event); if (set) set.delete(id); };
    });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }
  window.__RUDEVEZIVI__ = {
    invoke: invoke, listen: listen, emit: emit, receive: receive, windowLabel: WINDOW_LABEL,
    setTransport: function (fn) { send = fn; }
  };
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view window_label, std::string_view transport) {
    std::string script(core_script);
    const std::string placeholder = "WINDOW_LABEL";
    script.replace(script.find(placeholder), placeholder.size(), util::to_compact_json(Json(std::string(window_label))));
    script += transport;
    return script;
}

}  // namespace rudevezivi::shell
