// The host's event trace: with OS2_TRACE set, one JSON object a line is appended to that
// file, written and flushed when the event happens. Values are the program's own (OS/2 paths,
// numbers as numbers; null where a value is absent). The events and their fields:
//
//   window       a frame shown: text, x, y, cx, cy, flags, style, fcf, clientStyle, fg, bg,
//                font
//   messagebox   title, text, style, id, result
//   session      a started child: program, title, inputs, termq, related, fgbg, traceopt,
//                inherit, type, control, libpath, cwd, pid, session
//   session-end  pid, status
//   profile-write  app, key, value (key null when the application went, value when the key)
//   delete       path, rc
//   create-dir   path, rc
//   delete-dir   path, rc
//   thread       stack
//
// The lines are written by hand: the stub carries this code, and a JSON library would be a
// tenth of its size for a handful of flat objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace host::posix {

// The fields of one event, in the order given: texts (null for a null pointer or an empty
// optional) and numbers. Texts are the program's code-page bytes, not necessarily UTF-8: a
// byte that does not belong to UTF-8 is written as U+FFFD. May throw std::bad_alloc.
class TraceFields {
  public:
    TraceFields& text(const char* key, const char* value);
    TraceFields& text(const char* key, const std::string& value) {
        return text(key, value.c_str(), value.size());
    }
    TraceFields& text(const char* key, const std::optional<std::string>& value) {
        return value ? text(key, *value) : null(key);
    }
    TraceFields& number(const char* key, long long value);
    TraceFields& unsignedNumber(const char* key, unsigned long long value);
    template <class Number>
    TraceFields& number(const char* key, const std::optional<Number>& value) {
        return value ? number(key, static_cast<long long>(*value)) : null(key);
    }
    TraceFields& null(const char* key);

    const std::string& json() const { return json_; }

  private:
    TraceFields& text(const char* key, const char* value, size_t size);
    void key(const char* name);
    std::string json_;
};

// True when OS2_TRACE names a file that can be opened (reopened when the setting changes);
// false also when there is no memory to tell. Never throws.
bool traceEnabled();
// Appends {"event": name, ...fields} as one line with a single write; thread-safe, and
// safe across processes appending to the same file. May throw std::bad_alloc.
void traceEvent(const char* name, const TraceFields& fields);

}  // namespace host::posix
