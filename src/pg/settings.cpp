#include "pg/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <system_error>

#include "pg/duration.h"
#include "util/quote.h"

namespace velmor::pg {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using KeywordSet = std::set<std::string, std::less<>>;

// libpq's compiled-in system configuration directory on this platform (`pg_config --sysconfdir`).
constexpr const char* kLibpqSysconfDir = "/etc/postgresql-common";
// Without a connect_timeout libpq would wait for the operating system's TCP timeout; the pool
// limits each host to two minutes instead.
constexpr const char* kDefaultConnectTimeout = "120";
// A database that stops answering (a host gone, a network dropping packets) ends the connection
// within about 30 s: unanswered keepalive probes after 10 s of silence, every 5 s, 4 of them; or
// sent data unacknowledged for 30 s. A server merely busy computing for minutes still acknowledges
// the probes, so its connection lives on.
constexpr std::array<std::pair<const char*, const char*>, 5> kSocketDefaults = {{
    {"keepalives", "1"},
    {"keepalives_idle", "10"},
    {"keepalives_interval", "5"},
    {"keepalives_count", "4"},
    {"tcp_user_timeout", "30000"},  // milliseconds
}};
constexpr const char* kDefaultPort = "5432";
constexpr const char* kMask = "xxxxx";

struct EnvKey {
  const char* var;
  std::string_view key;
};

// The PG* variables whose non-empty values sit beneath the connection string and the service file.
constexpr std::array<EnvKey, 17> kEnvTable = {{
    {"PGHOST", "host"},
    {"PGPORT", "port"},
    {"PGDATABASE", "dbname"},
    {"PGUSER", "user"},
    {"PGPASSWORD", "password"},
    {"PGPASSFILE", "passfile"},
    {"PGAPPNAME", "application_name"},
    {"PGCONNECT_TIMEOUT", "connect_timeout"},
    {"PGSSLMODE", "sslmode"},
    {"PGSSLKEY", "sslkey"},
    {"PGSSLCERT", "sslcert"},
    {"PGSSLSNI", "sslsni"},
    {"PGSSLROOTCERT", "sslrootcert"},
    {"PGSSLPASSWORD", "sslpassword"},
    {"PGTARGETSESSIONATTRS", "target_session_attrs"},
    {"PGSERVICE", "service"},
    {"PGSERVICEFILE", "servicefile"},
}};
// libpq reads these as well; they decide how many hosts there are and which options the server
// options are appended to.
constexpr std::array<EnvKey, 2> kLibpqOnlyEnv = {
    {{"PGHOSTADDR", "hostaddr"}, {"PGOPTIONS", "options"}}};

constexpr std::array<std::string_view, 6> kSslModes = {"disable", "allow",     "prefer",
                                                       "require", "verify-ca", "verify-full"};
constexpr std::array<std::pair<std::string_view, SessionTarget>, 6> kSessionAttrs = {{
    {"any", SessionTarget::kAny},
    {"read-write", SessionTarget::kReadWrite},
    {"read-only", SessionTarget::kReadOnly},
    {"primary", SessionTarget::kPrimary},
    {"standby", SessionTarget::kStandby},
    {"prefer-standby", SessionTarget::kPreferStandby},
}};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

size_t findIgnoreCase(std::string_view haystack, std::string_view needle, size_t from) {
  for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    if (equalsIgnoreCase(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// Case-insensitive on purpose: masking a "Password" key that libpq would not take costs nothing.
bool isPasswordKey(std::string_view key) {
  return equalsIgnoreCase(key, "password") || equalsIgnoreCase(key, "sslpassword");
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string joinWith(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

const KeywordSet& libpqKeywords() {
  static const KeywordSet keywords = [] {
    KeywordSet set;
    PQconninfoOption* options = PQconndefaults();
    if (options == nullptr) return set;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) set.emplace(o->keyword);
    PQconninfoFree(options);
    return set;
  }();
  return keywords;
}

// The connection string's settings in input order; a repeated key keeps its first place and its
// last value, as later settings override earlier ones.
class Settings {
 public:
  void set(std::string_view key, std::string value) {
    const std::string_view k = key == "database" ? std::string_view("dbname") : key;
    for (auto& item : items_) {
      if (item.first == k) {
        item.second = std::move(value);
        return;
      }
    }
    items_.emplace_back(std::string(k), std::move(value));
  }

  // libpq ignores empty values in a keyword list, so only a non-empty one counts as given.
  std::optional<std::string> given(std::string_view key) const {
    for (const auto& item : items_) {
      if (item.first == key && !item.second.empty()) return item.second;
    }
    return std::nullopt;
  }

  std::optional<std::string> take(std::string_view key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == key) {
        std::string value = std::move(it->second);
        items_.erase(it);
        return value;
      }
    }
    return std::nullopt;
  }

  const Pairs& items() const { return items_; }

 private:
  Pairs items_;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" only; "+" stays a plus. A decoded NUL could not reach libpq and is refused.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// ---- URL form ----

size_t urlSchemeLength(std::string_view conn) {
  for (const std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (conn.starts_with(scheme)) return scheme.size();
  }
  return 0;
}

struct UrlParts {
  std::optional<std::string_view> user;      // set when there is user information
  std::optional<std::string_view> password;  // set when the user information holds a ":"
  std::string_view hosts;
  std::string_view path;
  std::optional<std::string_view> query;
};

// Cuts the text after the scheme as URL parsers do: the fragment at the first "#", the query at
// the first "?", the authority at the first "/", the user information at the authority's last
// "@". Never fails; the pieces point into the input.
UrlParts splitUrl(std::string_view url, size_t schemeLen) {
  std::string_view rest = url.substr(schemeLen);
  rest = rest.substr(0, rest.find('#'));
  UrlParts parts;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    parts.path = rest.substr(slash);
  }
  parts.hosts = authority;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    parts.hosts = authority.substr(at + 1);
    if (const size_t colon = info.find(':'); colon != std::string_view::npos) {
      parts.user = info.substr(0, colon);
      parts.password = info.substr(colon + 1);
    } else {
      parts.user = info;
    }
  }
  return parts;
}

bool isIPv6Literal(std::string_view text) {
  const std::string s(text);
  in6_addr addr{};
  return inet_pton(AF_INET6, s.c_str(), &addr) == 1;
}

// Returns the cause on failure. Causes never quote the input: in a malformed URL any piece of
// it may belong to a password.
std::optional<std::string> parseUrl(std::string_view url, size_t schemeLen, Settings& out) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "control character in the URL";
  }
  const UrlParts parts = splitUrl(url, schemeLen);
  std::string buf;
  if (parts.user) {
    if (!percentDecode(*parts.user, buf)) return "invalid percent-encoding in the user name";
    if (!buf.empty()) out.set("user", buf);
  }
  if (parts.password) {
    if (!percentDecode(*parts.password, buf)) return "invalid percent-encoding in the password";
    if (!buf.empty()) out.set("password", buf);
  }

  std::vector<std::string> hosts;
  std::vector<std::string> ports;
  bool anyHost = false;
  bool anyPort = false;
  for (const std::string_view entry : splitOn(parts.hosts, ',')) {
    if (entry.empty()) continue;
    std::string_view host = entry;
    std::string_view port;
    if (entry[0] == '[') {
      const size_t close = entry.find(']');
      if (close == std::string_view::npos) return "missing \"]\" after an IPv6 address";
      host = entry.substr(1, close - 1);
      const std::string_view after = entry.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return "unexpected text after \"]\" in the host list";
        port = after.substr(1);
      }
    } else if (const size_t colons = std::count(entry.begin(), entry.end(), ':'); colons == 1) {
      const size_t colon = entry.find(':');
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    } else if (colons > 1 && !isIPv6Literal(entry)) {
      return "too many colons in a host list entry (an IPv6 address needs brackets)";
    }
    if (!std::all_of(port.begin(), port.end(), isDigit))
      return "a port in the host list is not a number";
    if (!percentDecode(host, buf)) return "invalid percent-encoding in the host list";
    anyHost = anyHost || !buf.empty();
    anyPort = anyPort || !port.empty();
    hosts.push_back(buf);
    ports.emplace_back(port);
  }
  // An empty host ("user@:5432") leaves the host to PGHOST or libpq's default.
  if (anyHost) out.set("host", joinWith(hosts, ','));
  if (anyPort) {
    // An entry without a port uses the default port, as in libpq's own URL parser.
    for (std::string& p : ports) {
      if (p.empty()) p = kDefaultPort;
    }
    out.set("port", joinWith(ports, ','));
  }

  std::string_view path = parts.path;
  while (!path.empty() && path[0] == '/') path.remove_prefix(1);
  if (!percentDecode(path, buf)) return "invalid percent-encoding in the database name";
  if (!buf.empty()) out.set("dbname", buf);

  if (parts.query) {
    std::string key;
    for (const std::string_view piece : splitOn(*parts.query, '&')) {
      if (piece.empty()) continue;
      const size_t eq = piece.find('=');
      const std::string_view rawKey = piece.substr(0, eq);
      const std::string_view rawValue =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      if (!percentDecode(rawKey, key) || !percentDecode(rawValue, buf)) {
        return "invalid percent-encoding in a query parameter";
      }
      if (key.empty()) return "query parameter without a name";
      out.set(key, buf);
    }
  }
  return std::nullopt;
}

// ---- keyword/value form ----

struct DsnEntry {
  std::string_view key;
  size_t valueBegin;  // the value as written, quotes included
  size_t valueEnd;
  std::string value;  // unquoted and unescaped
};

// libpq's rules: blanks between pairs, blanks allowed around "=", a value either single-quoted
// or running to the next blank, a backslash taking the next character literally.
std::optional<std::string> scanDsn(std::string_view s, std::vector<DsnEntry>& entries) {
  if (const size_t nul = s.find('\0'); nul != std::string_view::npos) {
    return "NUL byte at offset " + std::to_string(nul);
  }
  size_t i = 0;
  while (i < s.size()) {
    if (isSpace(s[i])) {
      ++i;
      continue;
    }
    const size_t keyBegin = i;
    while (i < s.size() && s[i] != '=' && !isSpace(s[i])) ++i;
    const std::string_view key = s.substr(keyBegin, i - keyBegin);
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') {
      return "missing \"=\" after the key at offset " + std::to_string(keyBegin);
    }
    if (key.empty()) return "missing key before \"=\" at offset " + std::to_string(i);
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;

    DsnEntry entry{key, i, i, {}};
    if (i < s.size() && s[i] == '\'') {
      bool closed = false;
      for (++i; i < s.size();) {
        if (s[i] == '\\') {
          if (++i < s.size()) entry.value += s[i++];
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          entry.value += s[i++];
        }
      }
      if (!closed) return "unterminated quoted value at offset " + std::to_string(entry.valueBegin);
    } else {
      while (i < s.size() && !isSpace(s[i])) {
        if (s[i] == '\\') {
          if (++i < s.size()) entry.value += s[i++];
        } else {
          entry.value += s[i++];
        }
      }
    }
    entry.valueEnd = i;
    entries.push_back(std::move(entry));
  }
  return std::nullopt;
}

std::optional<std::string> parseDsn(std::string_view s, Settings& out) {
  std::vector<DsnEntry> entries;
  if (auto cause = scanDsn(s, entries)) return cause;
  for (DsnEntry& e : entries) out.set(e.key, std::move(e.value));
  return std::nullopt;
}

// ---- masking ----

struct Span {
  size_t begin;
  size_t end;
};

std::string replaceSpans(std::string_view s, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  size_t pos = 0;
  for (const Span& span : spans) {
    if (span.begin < pos) continue;  // overlaps a span already masked
    out.append(s.substr(pos, span.begin - pos));
    out += kMask;
    pos = span.end;
  }
  out.append(s.substr(pos));
  return out;
}

size_t offsetIn(std::string_view whole, std::string_view part) {
  return static_cast<size_t>(part.data() - whole.data());
}

// Every "password" or "sslpassword" key followed by "=" (blanks allowed around it unless in a
// URL query) from position from on: its value is masked, in a URL query up to the next "&",
// otherwise to the end of the quoted value or the next blank.
void maskAssignments(std::string_view s, size_t from, bool urlQuery, std::vector<Span>& spans) {
  constexpr std::string_view kKey = "password";
  size_t i = from;
  while ((i = findIgnoreCase(s, kKey, i)) != std::string_view::npos) {
    size_t j = i + kKey.size();
    if (!urlQuery) {
      while (j < s.size() && isSpace(s[j])) ++j;
    }
    if (j >= s.size() || s[j] != '=') {
      i += kKey.size();
      continue;
    }
    ++j;
    size_t end = s.size();
    if (urlQuery) {
      end = std::min(s.find('&', j), s.size());
    } else {
      while (j < s.size() && isSpace(s[j])) ++j;
      const bool inQuotes = j < s.size() && s[j] == '\'';
      end = inQuotes ? j + 1 : j;
      while (end < s.size()) {
        if (s[end] == '\\') {
          end += 2;
          continue;
        }
        if (inQuotes ? s[end] == '\'' : isSpace(s[end])) break;
        ++end;
      }
      if (inQuotes && end < s.size()) ++end;  // the closing quote
      end = std::min(end, s.size());
    }
    spans.push_back({j, end});
    i = std::max(end, i + 1);
  }
}

// For text that does not parse: whatever stands between the first ":" after "://" and the last
// "@" may be a password.
void maskUserInfoTextually(std::string_view s, size_t restBegin, std::vector<Span>& spans) {
  const std::string_view rest = s.substr(restBegin);
  const size_t at = rest.rfind('@');
  const size_t colon = rest.find(':');
  if (at != std::string_view::npos && colon < at)
    spans.push_back({restBegin + colon + 1, restBegin + at});
}

std::string maskUrl(std::string_view conn, size_t schemeLen) {
  std::vector<Span> spans;
  Settings scratch;
  const bool parses = !parseUrl(conn, schemeLen, scratch).has_value();
  const UrlParts parts = splitUrl(conn, schemeLen);
  const size_t lastAt = conn.rfind('@');
  const bool atOnlyInUserInfo =
      lastAt == std::string_view::npos || (parts.user && lastAt + 1 == offsetIn(conn, parts.hosts));
  if (parses && atOnlyInUserInfo) {
    if (parts.password) {
      const size_t begin = offsetIn(conn, *parts.password);
      spans.push_back({begin, begin + parts.password->size()});
    }
    if (parts.query) {
      std::string key;
      for (const std::string_view piece : splitOn(*parts.query, '&')) {
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        if (!percentDecode(piece.substr(0, eq), key)) key = piece.substr(0, eq);
        if (isPasswordKey(key)) {
          const size_t begin = offsetIn(conn, piece) + eq + 1;
          spans.push_back({begin, offsetIn(conn, piece) + piece.size()});
        }
      }
    }
  } else {
    // A malformed URL (or one with an "@" outside the user information, where splitting may go
    // wrong): rather mask too much than leak.
    maskUserInfoTextually(conn, schemeLen, spans);
    const size_t from = lastAt == std::string_view::npos ? schemeLen : lastAt + 1;
    maskAssignments(conn, from, /*urlQuery=*/true, spans);
  }
  return replaceSpans(conn, std::move(spans));
}

std::string maskDsn(std::string_view conn) {
  std::vector<Span> spans;
  std::vector<DsnEntry> entries;
  if (!scanDsn(conn, entries)) {
    for (const DsnEntry& e : entries) {
      if (isPasswordKey(e.key)) spans.push_back({e.valueBegin, e.valueEnd});
    }
  } else {
    maskAssignments(conn, 0, /*urlQuery=*/false, spans);
    // A URL with a misspelt scheme ("Postgres://", "postgresq://") lands here too.
    if (const size_t sep = conn.find("://"); sep != std::string_view::npos) {
      maskUserInfoTextually(conn, sep + 3, spans);
    }
  }
  return replaceSpans(conn, std::move(spans));
}

// ---- service file ----

struct ServiceSection {
  std::string name;
  std::string file;
  Pairs values;  // the first setting of a key wins, as in libpq
};

enum class Lookup { kNotFound, kFound, kFailed };

bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Reads one service file with libpq's rules: lines trimmed of blanks, "#" comments, "[name]"
// headers; inside the wanted section every line is key=value (no blanks around the key) naming a
// keyword libpq knows, "service" excepted. Lines of other sections are not looked at.
Lookup readServiceFile(const std::string& path, const KeywordSet& known, ServiceSection& section,
                       std::string& cause) {
  std::ifstream in(path);
  if (!in) {
    cause = "cannot open service file " + quoted(path);
    return Lookup::kFailed;
  }
  std::string line;
  bool inSection = false;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::string_view text = line;
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[') {
      if (inSection) return Lookup::kFound;
      inSection = text.substr(1).starts_with(section.name) &&
                  text.size() > section.name.size() + 1 && text[section.name.size() + 1] == ']';
      continue;
    }
    if (!inSection) continue;
    // libpq hands "ldap..." lines to an LDAP lookup; there is nothing to check here.
    if (text.starts_with("ldap")) continue;
    const size_t eq = text.find('=');
    const std::string_view key = text.substr(0, eq);
    if (eq == std::string_view::npos || key == "service" || !known.contains(key)) {
      cause = "syntax error in service file " + quoted(path) + ", line " + std::to_string(lineNo) +
              (key == "service"               ? ": nested service"
               : eq == std::string_view::npos ? ""
                                              : ": unknown keyword " + quoted(key));
      return Lookup::kFailed;
    }
    const bool seen = std::any_of(section.values.begin(), section.values.end(),
                                  [&](const auto& kv) { return kv.first == key; });
    if (!seen) section.values.emplace_back(std::string(key), std::string(text.substr(eq + 1)));
  }
  if (in.bad()) {
    cause = "cannot read service file " + quoted(path);
    return Lookup::kFailed;
  }
  return inSection ? Lookup::kFound : Lookup::kNotFound;
}

// ---- values ----

std::optional<std::string> nonEmptyEnv(const Environment& env, const char* var) {
  if (!env.getenv) return std::nullopt;
  std::optional<std::string> value = env.getenv(var);
  if (value && value->empty()) return std::nullopt;
  return value;
}

const char* envVarFor(std::string_view key) {
  for (const EnvKey& e : kEnvTable) {
    if (e.key == key) return e.var;
  }
  for (const EnvKey& e : kLibpqOnlyEnv) {
    if (e.key == key) return e.var;
  }
  return nullptr;
}

struct Effective {
  std::string value;
  std::string origin;  // "" for the connection string, else ", set by ..."
};

// Strict decimal: optional sign, digits only, within [lo, hi].
std::optional<int64_t> parseDecimal(std::string_view s, int64_t lo, int64_t hi, bool allowSign) {
  bool negative = false;
  if (allowSign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), isDigit)) return std::nullopt;
  int64_t magnitude = 0;
  for (const char c : s) {
    if (magnitude > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < lo || value > hi) return std::nullopt;
  return value;
}

Result<int32_t> parseInt32(std::string_view s, bool allowSign, int64_t lo) {
  const bool syntaxOk = [&] {
    std::string_view digits = s;
    if (allowSign && !digits.empty() && (digits[0] == '+' || digits[0] == '-'))
      digits.remove_prefix(1);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), isDigit);
  }();
  if (!syntaxOk) return Error{"parsing " + quoted(s) + ": invalid syntax"};
  const auto value = parseDecimal(s, lo, std::numeric_limits<int32_t>::max(), allowSign);
  if (!value) return Error{"parsing " + quoted(s) + ": value out of range"};
  return static_cast<int32_t>(*value);
}

// The server splits its startup options at blanks; a backslash keeps the next character.
std::string escapeServerOption(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (isSpace(c) || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void setPair(Pairs& pairs, std::string_view key, std::string value) {
  for (auto& kv : pairs) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  pairs.emplace_back(std::string(key), std::move(value));
}

std::optional<std::string> unreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  struct stat st {};
  std::optional<std::string> problem;
  char byte;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    problem = "not a regular file";
  } else if (::read(fd, &byte, 1) < 0) {
    problem = std::error_code(errno, std::generic_category()).message();
  }
  ::close(fd);
  return problem;
}

}  // namespace

Environment Environment::process() {
  Environment env;
  env.getenv = [](std::string_view name) -> std::optional<std::string> {
    const std::string n(name);
    const char* value = std::getenv(n.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // libpq prefers HOME and falls back to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    env.homeDir = home;
  } else {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      env.homeDir = found->pw_dir;
    }
  }
  // Like libpq, a set PGSYSCONFDIR counts even when empty.
  const char* sysconf = std::getenv("PGSYSCONFDIR");
  env.sysconfDir = sysconf != nullptr ? sysconf : kLibpqSysconfDir;
  return env;
}

std::string maskPassword(std::string_view conn) {
  if (const size_t schemeLen = urlSchemeLength(conn)) return maskUrl(conn, schemeLen);
  return maskDsn(conn);
}

void dropEmptyPgEnv() {
  for (const EnvKey& e : kEnvTable) {
    const char* value = std::getenv(e.var);
    if (value != nullptr && *value == '\0') ::unsetenv(e.var);
  }
}

Result<ConnSettings> parseConnString(std::string_view conn, const Environment& env) {
  const auto connError = [&](std::string_view reason, const std::string& cause) {
    return Error{"cannot parse `" + printable(maskPassword(conn)) + "`: " + std::string(reason) +
                 " (" + cause + ")"};
  };

  Settings settings;
  if (const size_t schemeLen = urlSchemeLength(conn)) {
    if (auto cause = parseUrl(conn, schemeLen, settings)) {
      return connError("failed to parse as URL", *cause);
    }
  } else if (auto cause = parseDsn(conn, settings)) {
    return connError("failed to parse as DSN", *cause);
  }

  const KeywordSet& known = libpqKeywords();
  if (known.empty())
    return Error{"cannot parse connection string: libpq lists no connection keywords"};

  // The client's own keys: libpq would refuse them, the server must not see them.
  const auto statementCache = settings.take("statement_cache_capacity");
  const auto descriptionCache = settings.take("description_cache_capacity");
  const auto execMode = settings.take("default_query_exec_mode");
  const auto maxConns = settings.take("pool_max_conns");
  const auto minConns = settings.take("pool_min_conns");
  const auto maxLifetime = settings.take("pool_max_conn_lifetime");
  const auto maxIdle = settings.take("pool_max_conn_idle_time");
  const auto healthPeriod = settings.take("pool_health_check_period");
  const auto lifetimeJitter = settings.take("pool_max_conn_lifetime_jitter");
  settings.take("krbspn");  // only meaningful to clients with their own GSSAPI code

  // libpq (15) has no servicefile keyword and only reads PGSERVICEFILE; a file named in the string
  // is read here and its section copied into the list instead. A PGSERVICE variable is then still
  // looked up by libpq in its own files, for the keys neither the string nor the section sets.
  std::optional<std::string> serviceFile;
  bool expandService = false;
  if (known.contains("servicefile")) {
    serviceFile = settings.given("servicefile");
  } else if (auto value = settings.take("servicefile"); value && !value->empty()) {
    serviceFile = std::move(value);
    expandService = true;
  }

  std::optional<ServiceSection> service;
  bool serviceFromString = false;
  {
    std::optional<std::string> name = settings.given("service");
    serviceFromString = name.has_value();
    if (!name) name = nonEmptyEnv(env, "PGSERVICE");
    if (name) {
      ServiceSection section{*name, {}, {}};
      std::string userFile;
      if (serviceFile) {
        userFile = *serviceFile;
      } else if (auto fromEnv = nonEmptyEnv(env, "PGSERVICEFILE")) {
        userFile = *fromEnv;
      } else if (!env.homeDir.empty()) {
        userFile = env.homeDir + "/.pg_service.conf";
      }
      const std::string systemFile = env.sysconfDir + "/pg_service.conf";
      Lookup found = Lookup::kNotFound;
      std::string cause;
      for (const std::string& file : {userFile, systemFile}) {
        if (!fileExists(file)) continue;
        found = readServiceFile(file, known, section, cause);
        if (found == Lookup::kFailed) return connError("failed to read service", cause);
        if (found == Lookup::kFound) {
          section.file = file;
          break;
        }
      }
      if (found != Lookup::kFound) {
        return connError("failed to read service",
                         "definition of service " + quoted(*name) + " not found");
      }
      service = std::move(section);
    }
  }

  // The value libpq will use: string, then service section, then a non-empty PG* variable.
  const auto effective = [&](std::string_view key) -> std::optional<Effective> {
    if (auto value = settings.given(key)) return Effective{*value, ""};
    if (service) {
      for (const auto& [k, v] : service->values) {
        if (k == key) return Effective{v, ", set by service " + quoted(service->name)};
      }
    }
    if (const char* var = envVarFor(key)) {
      if (auto value = nonEmptyEnv(env, var))
        return Effective{*value, std::string(", set by ") + var};
    }
    return std::nullopt;
  };

  const auto connectTimeout = effective("connect_timeout");
  int64_t timeoutSeconds = 0;
  if (connectTimeout) {
    const auto seconds = parseDecimal(connectTimeout->value, std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max(), /*allowSign=*/true);
    if (!seconds) {
      return connError("invalid connect_timeout", quoted(connectTimeout->value) +
                                                      " is not a whole number of seconds" +
                                                      connectTimeout->origin);
    }
    if (*seconds < 0) {
      return connError("invalid connect_timeout",
                       quoted(connectTimeout->value) + " is negative" + connectTimeout->origin);
    }
    timeoutSeconds = *seconds;
  }

  // libpq needs one port, or one per host; a shorter list repeats its first port, extra ports
  // are ignored.
  std::optional<std::string> normalizedPorts;
  if (const auto port = effective("port")) {
    const std::vector<std::string_view> ports = splitOn(port->value, ',');
    for (const std::string_view p : ports) {
      if (!parseDecimal(p, 1, 65535, /*allowSign=*/false)) {
        return connError("invalid port",
                         quoted(p) + " is not a port number from 1 to 65535" + port->origin);
      }
    }
    size_t hostCount = 1;
    if (const auto hostaddr = effective("hostaddr"); hostaddr && !hostaddr->value.empty()) {
      hostCount = splitOn(hostaddr->value, ',').size();
    } else if (const auto host = effective("host"); host && !host->value.empty()) {
      hostCount = splitOn(host->value, ',').size();
    }
    if (ports.size() > 1 && ports.size() != hostCount) {
      std::vector<std::string> fitted;
      for (size_t i = 0; i < hostCount; ++i) fitted.emplace_back(ports[i < ports.size() ? i : 0]);
      normalizedPorts = joinWith(fitted, ',');
    }
  }

  const auto sslmodeSetting = effective("sslmode");
  const std::string sslmode = sslmodeSetting ? sslmodeSetting->value : "prefer";
  if (std::find(kSslModes.begin(), kSslModes.end(), sslmode) == kSslModes.end()) {
    return connError("failed to configure TLS",
                     "sslmode is invalid: " + quoted(sslmode) + sslmodeSetting->origin);
  }
  if (sslmode != "disable") {
    for (const std::string_view key : {"sslrootcert", "sslcert", "sslkey"}) {
      const auto file = effective(key);
      if (!file || file->value.empty()) continue;
      if (auto problem = unreadable(file->value)) {
        return connError("failed to configure TLS", "cannot read " + std::string(key) + " " +
                                                        quoted(file->value) + ": " + *problem +
                                                        file->origin);
      }
    }
  }

  SessionTarget sessionTarget = SessionTarget::kAny;
  if (const auto attrs = effective("target_session_attrs")) {
    const auto* known = std::find_if(kSessionAttrs.begin(), kSessionAttrs.end(),
                                     [&](const auto& a) { return a.first == attrs->value; });
    if (known == kSessionAttrs.end()) {
      return connError("invalid target_session_attrs",
                       "unknown value " + quoted(attrs->value) + attrs->origin);
    }
    sessionTarget = known->second;
  }

  // Everything is valid: write what libpq needs beyond the string.
  if (expandService) {
    for (const auto& [k, v] : service->values) {
      if (!settings.given(k)) settings.set(k, v);
    }
    if (serviceFromString) settings.take("service");
  }
  if (timeoutSeconds == 0) settings.set("connect_timeout", kDefaultConnectTimeout);
  if (normalizedPorts) settings.set("port", *normalizedPorts);
  // libpq (15) does not read PGSSLPASSWORD itself.
  if (const auto sslPassword = effective("sslpassword");
      sslPassword && !settings.given("sslpassword")) {
    settings.set("sslpassword", sslPassword->value);
  }

  ConnSettings result;
  result.sessionTarget = sessionTarget;
  for (const auto& [key, value] : kSocketDefaults) {
    if (known.contains(key) && !effective(key)) result.socketDefaults.emplace_back(key, value);
  }
  std::string serverOptions;
  for (const auto& [key, value] : settings.items()) {
    if (known.contains(key)) {
      result.libpq.emplace_back(key, value);
      continue;
    }
    if (!serverOptions.empty()) serverOptions += ' ';
    serverOptions += "-c " + escapeServerOption(key) + "=" + escapeServerOption(value);
  }
  if (!serverOptions.empty()) {
    // Appended to the options libpq would otherwise use, which a list entry replaces.
    const auto base = effective("options");
    setPair(result.libpq, "options",
            base && !base->value.empty() ? base->value + " " + serverOptions : serverOptions);
  }

  if (statementCache) {
    auto value = parseInt32(*statementCache, /*allowSign=*/false, 0);
    if (!value) return Error{"cannot parse statement_cache_capacity: " + value.error()};
    result.statementCacheCapacity = *value;
  }
  if (descriptionCache) {
    auto value = parseInt32(*descriptionCache, /*allowSign=*/false, 0);
    if (!value) return Error{"cannot parse description_cache_capacity: " + value.error()};
    result.descriptionCacheCapacity = *value;
  }
  if (execMode) {
    static constexpr std::pair<std::string_view, QueryExecMode> kModes[] = {
        {"cache_statement", QueryExecMode::kCacheStatement},
        {"cache_describe", QueryExecMode::kCacheDescribe},
        {"describe_exec", QueryExecMode::kDescribeExec},
        {"exec", QueryExecMode::kExec},
        {"simple_protocol", QueryExecMode::kSimpleProtocol},
    };
    const auto* mode = std::find_if(std::begin(kModes), std::end(kModes),
                                    [&](const auto& m) { return m.first == *execMode; });
    if (mode == std::end(kModes))
      return Error{"invalid default_query_exec_mode: " + printable(*execMode)};
    result.execMode = mode->second;
  }

  PoolSettings& pool = result.pool;
  if (maxConns) {
    auto value = parseInt32(*maxConns, /*allowSign=*/true, std::numeric_limits<int32_t>::min());
    if (!value) return Error{"cannot parse pool_max_conns: " + value.error()};
    if (*value < 1) return Error{"pool_max_conns too small: " + std::to_string(*value)};
    pool.maxConns = *value;
  }
  if (minConns) {
    auto value = parseInt32(*minConns, /*allowSign=*/true, std::numeric_limits<int32_t>::min());
    if (!value) return Error{"cannot parse pool_min_conns: " + value.error()};
    pool.minConns = *value;
  }
  const std::pair<const std::optional<std::string>*,
                  std::pair<const char*, std::chrono::nanoseconds*>>
      durations[] = {
          {&maxLifetime, {"pool_max_conn_lifetime", &pool.maxConnLifetime}},
          {&maxIdle, {"pool_max_conn_idle_time", &pool.maxConnIdleTime}},
          {&healthPeriod, {"pool_health_check_period", &pool.healthCheckPeriod}},
          {&lifetimeJitter, {"pool_max_conn_lifetime_jitter", &pool.maxConnLifetimeJitter}},
      };
  for (const auto& [text, target] : durations) {
    if (!*text) continue;
    auto value = parseDuration(**text);
    if (!value) return Error{std::string("invalid ") + target.first + ": " + value.error()};
    *target.second = *value;
  }
  return result;
}

}  // namespace velmor::pg
