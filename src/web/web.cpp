/*
 * Answers web requests out of a file tree held in memory. The handler turns the request path into
 * a tree name, then sends a file, a redirect, a directory's index page or listing, or a plain-text
 * error. Files go through one function that picks plain or gzip bytes first, since the entity tag,
 * the 304 answer and the range handling all depend on that choice. Tags are cached in an object
 * that a handler's requests share under a mutex; the other helpers keep no changing state.
 */
#include "web/web.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

TELVARO_DECLARE_EMBED(webdist);

namespace telvaro::web {

util::FileTree DistTree() { return util::FileTree(telvaro_embed_webdist()); }

std::string_view ContentTypeFor(std::string_view path) {
  // The views point at string literals, so a returned type stays valid for the whole run.
  // Extensions must be lower case here, because the lookup lowers only the path's.
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
  // char above 127 may be.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

bool validTreePath(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = name.find('/', start);
    // With "a//b" the second element is empty and the name is refused; with "a/" start equals the
    // size, substr still accepts that, and the empty rest is refused too.
    const std::string_view elem = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// A directory exists only through its entries, so one without any counts as absent. The root has
// the empty name and is asked through Empty().
bool isDir(const util::FileTree& tree, std::string_view dir) {
  return dir.empty() ? !tree.Empty() : !tree.List(dir).empty();
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::optional<uint64_t> parseU64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so "12x" is caught by the pointer
  // check; a value beyond 64 bits sets ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One "bytes=a-b" range over `size` bytes as [first, last]; nullopt for a
// header that is not a single byte range (then the whole file is served);
// first > last marks an unsatisfiable range.
std::optional<std::pair<uint64_t, uint64_t>> parseRange(std::string_view h, uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (h.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view spec = h.substr(kPrefix.size());
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {  // suffix: the last n bytes
    auto n = parseU64(b);
    if (!n) return std::nullopt;
    // The pair (1, 0) is the unsatisfiable mark. Testing size here also keeps size - 1 below from
    // wrapping round.
    if (*n == 0 || size == 0) return std::make_pair(uint64_t{1}, uint64_t{0});
    // For 1000 bytes "-200" gives 800 to 999; "-5000" is cut to the size and gives 0 to 999.
    return std::make_pair(size - std::min(*n, size), size - 1);
  }
  auto first = parseU64(a);
  if (!first) return std::nullopt;
  // This also catches an empty file, so size - 1 below cannot wrap.
  if (*first >= size) return std::make_pair(uint64_t{1}, uint64_t{0});
  uint64_t last = size - 1;
  if (!b.empty()) {
    auto l = parseU64(b);
    if (!l || *l < *first) return std::nullopt;
    // An end past the file is cut back: "990-2000" over 1000 bytes gives 990 to 999.
    last = std::min(*l, size - 1);
  }
  return std::make_pair(*first, last);
}

// Entity tags of the tree's files, worked out on first use: the contents are
// compiled in and never change while the program runs.
class ETags {
 public:
  std::string Of(std::string_view data) {
    std::lock_guard<std::mutex> lk(mu_);
    // The key is the address of the bytes, not the file name, so the data must stay in place.
    // Plain and gzip bytes lie at different addresses and so get separate entries.
    auto [it, fresh] = tags_.try_emplace(data.data());
    // Hashing happens with the lock held: a second request for the same file waits and then finds
    // the finished tag.
    if (fresh) it->second = tagOf(data);
    return it->second;
  }

 private:
  // A strong tag: the FNV-1a hash of the content and its length.
  static std::string tagOf(std::string_view data) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char ch : data) {
      h ^= ch;
      h *= 1099511628211ull;
    }
    // Two quotes, 16 hash digits, a dash, at most 16 length digits and the terminator need 36
    // bytes.
    char buf[48];
    std::snprintf(buf, sizeof buf, "\"%016llx-%zx\"", static_cast<unsigned long long>(h), data.size());
    return buf;
  }

  std::mutex mu_;
  std::unordered_map<const char*, std::string> tags_;
};

// Whether an If-None-Match value names `tag` (weak comparison, "*" matches).
bool noneMatchHits(std::string_view header, std::string_view tag) {
  // The bound is inclusive so that a header ending in a comma yields one last empty element, which
  // matches nothing, and the loop then breaks.
  std::size_t start = 0;
  while (start <= header.size()) {
    const auto comma = header.find(',', start);
    std::string_view t = header.substr(start, comma == std::string_view::npos ? header.npos : comma - start);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t == "*") return true;
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    if (t == tag) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// Whether an Accept-Encoding value takes gzip (named, or "*", with a
// quality above 0).
bool acceptsGzip(std::string_view header) {
  std::size_t start = 0;
  while (start < header.size()) {
    const auto comma = header.find(',', start);
    std::string_view t = header.substr(start, comma == std::string_view::npos ? header.npos : comma - start);
    // Moved on before the element is examined; after the last element it equals the size, which
    // ends the loop.
    start = comma == std::string_view::npos ? header.size() : comma + 1;
    double q = 1;
    if (const auto semi = t.find(';'); semi != std::string_view::npos) {
      std::string_view p = t.substr(semi + 1);
      t = t.substr(0, semi);
      while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
      // "gzip;q=0.5" gives 0.5 and is accepted, "gzip;q=0" is passed over. atof returns 0 for text
      // that is no number, so a malformed quality counts as a refusal.
      if (p.substr(0, 2) == "q=") q = std::atof(std::string(p.substr(2)).c_str());
    }
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    std::string name(t);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if ((name == "gzip" || name == "x-gzip" || name == "*") && q > 0) return true;
  }
  return false;
}

// Vite names the files under assets/ by a hash of their content: a name
// never changes its bytes, so browsers may keep them; everything else (the
// page itself above all) is asked again each time.
bool immutableAsset(std::string_view name) { return name.substr(0, 7) == "assets/"; }

void serveFile(http::Context& c, std::string_view name, const util::EmbeddedFile& file, ETags& etags) {
  c.SetHeader("Accept-Ranges", "bytes");
  c.SetHeader("Cache-Control", immutableAsset(name) ? "public, max-age=31536000, immutable" : "no-cache");
  // The compressed bytes are a representation of their own (another tag);
  // ranges are served from the plain bytes.
  const bool gz = !file.gzip.empty() && c.GetHeader("Range").empty() && acceptsGzip(c.GetHeader("Accept-Encoding"));
  // Sent with the plain bytes as well, so that a shared cache keeps the two forms apart.
  if (!file.gzip.empty()) c.SetHeader("Vary", "Accept-Encoding");
  const std::string_view data = gz ? file.gzip : file.data;
  if (gz) c.SetHeader("Content-Encoding", "gzip");
  const std::string tag = etags.Of(data);
  c.SetHeader("ETag", tag);
  // Checked before any range, so a client that already holds this content gets 304 even when it
  // asked for a part. The headers set above go with that answer.
  if (const std::string inm = c.GetHeader("If-None-Match"); !inm.empty() && noneMatchHits(inm, tag)) {
    c.Status(304);
    return;
  }
  const std::string_view type = ContentTypeFor(name);
  // A copy, because clearing it below is what turns the request into an ordinary 200. If-Range
  // must equal the tag exactly, so a date there also leads to the whole file.
  std::string rangeHeader = c.GetHeader("Range");
  // A range asked "if the file is still this one" applies only when it is.
  if (const std::string ifRange = c.GetHeader("If-Range"); !ifRange.empty() && ifRange != tag) rangeHeader.clear();
  if (!rangeHeader.empty()) {
    // A header that parseRange does not accept falls through to the 200 at the end.
    if (auto r = parseRange(rangeHeader, data.size())) {
      if (r->first > r->second) {
        c.SetHeader("Content-Range", "bytes */" + std::to_string(data.size()));
        c.Data(416, "text/plain; charset=utf-8", "invalid range\n");
        return;
      }
      c.SetHeader("Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(r->second) + "/" +
                                       std::to_string(data.size()));
      // Both ends are inclusive, hence the + 1: 0 to 99 is 100 bytes.
      c.Data(206, type, std::string(data.substr(r->first, r->second - r->first + 1)));
      return;
    }
  }
  c.Data(200, type, std::string(data));
}

void serveListing(http::Context& c, const util::FileTree& tree, std::string_view dir) {
  std::string body = "<pre>\n";
  for (const auto& e : tree.List(dir)) {
    // The links are relative and resolve inside this directory only because the handler lists it
    // under a path ending in a slash.
    const std::string name = e.name + (e.is_dir ? "/" : "");
    body += "<a href=\"" + htmlEscape(name) + "\">" + htmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  c.Data(200, "text/html; charset=utf-8", std::move(body));
}

void notFound(http::Context& c) { c.Data(404, "text/plain; charset=utf-8", "404 page not found\n"); }

}  // namespace

http::Handler StaticHandler(const util::FileTree& tree) {
  // ETags holds a mutex and cannot be copied; through the shared pointer the handler can be, and
  // its copies use one cache.
  auto etags = std::make_shared<ETags>();
  return [tree, etags](http::Context& c) {
    if (c.Method() != "GET" && c.Method() != "HEAD") {
      c.SetHeader("Allow", "GET, HEAD");
      c.Data(405, "text/plain; charset=utf-8", "405 method not allowed\n");
      return;
    }
    std::string path = c.Path();
    // From here on the path is never empty, which back() and substr(1) below rely on.
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    constexpr std::string_view kIndex = "/index.html";
    if (path.size() >= kIndex.size() && path.compare(path.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
      c.Redirect(301, path.substr(0, path.size() - kIndex.size() + 1));
      return;
    }
    // Noted before the slashes are stripped from the name, since it later decides between serving
    // and redirecting.
    const bool trailing = path.back() == '/';
    std::string name = path.substr(1);
    while (!name.empty() && name.back() == '/') name.pop_back();
    // The empty name is the root, which validTreePath would refuse, so it is let through first.
    if (!name.empty() && !validTreePath(name)) return notFound(c);

    if (!name.empty()) {
      if (const util::EmbeddedFile* file = tree.Entry(name)) {
        if (trailing) {  // a file named as a directory
          // Resolved by the browser against the slashed path: "/assets/app.js/" with "../app.js"
          // leads to "/assets/app.js". For a name without a slash, rfind gives npos, and adding 1
          // wraps to 0, so the whole name is taken.
          c.Redirect(301, "../" + name.substr(name.rfind('/') + 1));
          return;
        }
        return serveFile(c, name, *file, *etags);
      }
    }
    if (!isDir(tree, name)) return notFound(c);
    // Without the final slash a browser would resolve the page's relative links against the parent
    // directory. The root path always has it and is not redirected here.
    if (!trailing) {
      c.Redirect(301, path + "/");
      return;
    }
    // The root is handled apart, as a leading slash would not match the tree's relative names.
    const std::string index = name.empty() ? "index.html" : name + "/index.html";
    if (const util::EmbeddedFile* file = tree.Entry(index)) return serveFile(c, index, *file, *etags);
    serveListing(c, tree, name);
  };
}

}  // namespace telvaro::web
