// The sandbox's system-log record: one line per received message,
// "<PRI>\t<ident>\t<text>" with backslash, tab and line feed escaped, so a
// person can read it inside the sandbox and the host can take it apart.
#include <syslog.h>

#include <cctype>
#include <charconv>

#include "tools/sandbox/internal.h"

namespace vorn::sandbox::internal {

namespace {

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

// The C library puts "Mmm dd hh:mm:ss " between the priority and the tag.
bool StartsWithTimestamp(std::string_view text) {
  return text.size() >= 16 && std::isalpha(static_cast<unsigned char>(text[0])) && text[3] == ' ' &&
         text[6] == ' ' && text[9] == ':' && text[12] == ':' && text[15] == ' ';
}

}  // namespace

std::string RecordFromDatagram(std::string_view datagram) {
  // Messages without a priority get the one syslogd gives them.
  int pri = LOG_USER | LOG_NOTICE;
  if (!datagram.empty() && datagram[0] == '<') {
    const size_t close = datagram.find('>');
    int value = 0;
    if (close != std::string_view::npos && close > 1 && close <= 4) {
      const auto [end, ec] = std::from_chars(datagram.data() + 1, datagram.data() + close, value);
      if (ec == std::errc() && end == datagram.data() + close) {
        pri = value;
        datagram.remove_prefix(close + 1);
      }
    }
  }
  if (StartsWithTimestamp(datagram)) datagram.remove_prefix(16);
  std::string_view ident;
  const size_t colon = datagram.find(": ");
  if (colon != std::string_view::npos) {
    ident = datagram.substr(0, colon);
    datagram.remove_prefix(colon + 2);
    // "ident[pid]" when the caller asked for LOG_PID.
    if (!ident.empty() && ident.back() == ']') {
      const size_t open = ident.rfind('[');
      if (open != std::string_view::npos) ident = ident.substr(0, open);
    }
  }
  return std::to_string(pri) + "\t" + Escape(ident) + "\t" + Escape(datagram);
}

bool ParseRecord(std::string_view line, SyslogLine* out) {
  const size_t first = line.find('\t');
  if (first == std::string_view::npos) return false;
  const size_t second = line.find('\t', first + 1);
  if (second == std::string_view::npos) return false;
  int pri = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + first, pri);
  if (ec != std::errc() || end != line.data() + first) return false;
  out->facility = pri & LOG_FACMASK;
  out->priority = pri & LOG_PRIMASK;
  out->ident = Unescape(line.substr(first + 1, second - first - 1));
  out->text = Unescape(line.substr(second + 1));
  return true;
}

}  // namespace vorn::sandbox::internal
