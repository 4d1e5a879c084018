/*
 * Reads and writes XLSX workbooks, which are ZIP archives of XML parts, using zlib and a small
 * pull parser. Reading follows the package's relations from the root to the workbook and on to its
 * first sheet and shared strings, then turns the sheet's cells into rows. ZipReader must be opened
 * before parts are read, and one size budget spans its reads. Writing builds each part as a
 * string, adds it to a ZipWriter and closes the archive with its directory. The part names,
 * relation ids and style numbers used in writing have to agree with each other.
 */
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "sheet/sheet.h"

namespace telvaro::sheet {

namespace {

// ---- ZIP (APPNOTE 6.3: local headers, central directory, end record) ----

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
// Length of the end record without its trailing comment, and so the least a ZIP archive can
// measure.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxUnpacked = 64u << 20;  // the whole workbook

// ZIP numbers are little-endian. Nothing is checked here: the caller must know that at + 1 lies
// inside b, and for U32 that at + 3 does.
std::uint32_t U16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t U32(std::string_view b, std::size_t at) {
  return U16(b, at) | U16(b, at + 2) << 16;
}

Error Bad(const std::string& why) { return Error("不是有效的 XLSX 文件: " + why, ErrCode::kInvalid); }

// What the central directory says about an entry; local is the offset of its local header. Sizes
// and checksum come from the directory because a local header may leave them zero when they follow
// the data.
struct Entry {
  std::uint32_t method = 0, crc = 0, packed = 0, size = 0, local = 0;
};

// Keeps a view of the archive, not a copy, so the bytes given to Open must outlive the reader.
class ZipReader {
 public:
  Status Open(std::string_view bytes) {
    bytes_ = bytes;
    if (bytes.size() < kEndSize) return Bad("文件太短");
    std::size_t end = std::string_view::npos;
    // A comment of up to 65535 bytes may follow the end record, so the search reaches back that
    // far and no further: for 100000 bytes it stops at 100000 - 22 - 65535 = 34443.
    const std::size_t lowest = bytes.size() > kEndSize + 0xFFFF ? bytes.size() - kEndSize - 0xFFFF : 0;
    // Runs from the last possible position down to lowest inclusive; the decrement sits in the
    // condition so that an unsigned index can reach 0 without wrapping.
    for (std::size_t at = bytes.size() - kEndSize + 1; at-- > lowest;)
      if (U32(bytes, at) == kEndSig) {
        end = at;
        break;
      }
    if (end == std::string_view::npos) return Bad("找不到 ZIP 目录");
    const std::uint32_t count = U16(bytes, end + 10);
    std::size_t at = U32(bytes, end + 16);
    // The count is only an upper bound on the walk: each header is checked against the file size
    // and its signature, so a count that is too high ends in an error, not in a read past the end.
    for (std::uint32_t i = 0; i < count; ++i) {
      if (at + 46 > bytes.size() || U32(bytes, at) != kCentralSig) return Bad("ZIP 目录损坏");
      Entry e;
      e.method = U16(bytes, at + 10);
      e.crc = U32(bytes, at + 16);
      e.packed = U32(bytes, at + 20);
      e.size = U32(bytes, at + 24);
      const std::size_t nameLen = U16(bytes, at + 28), extra = U16(bytes, at + 30), comment = U16(bytes, at + 32);
      e.local = U32(bytes, at + 42);
      if (at + 46 + nameLen > bytes.size()) return Bad("ZIP 目录损坏");
      // emplace keeps the first entry when a name occurs twice.
      entries_.emplace(std::string(bytes.substr(at + 46, nameLen)), e);
      at += 46 + nameLen + extra + comment;
    }
    return {};
  }

  bool Has(const std::string& name) const { return entries_.count(name) != 0; }

  // The unpacked bytes of `name`.
  Result<std::string> Read(const std::string& name) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return Bad("缺少 " + name);
    const Entry& e = it->second;
    // The declared size is tested before anything is allocated. The sum covers all reads of this
    // reader, so many middling parts are refused just like one huge part, and reading a part twice
    // counts twice.
    if (e.size > kMaxUnpacked || unpacked_ + e.size > kMaxUnpacked) return Bad("解压后超过 64 MiB");
    unpacked_ += e.size;
    if (std::size_t{e.local} + 30 > bytes_.size() || U32(bytes_, e.local) != kLocalSig) return Bad(name + " 损坏");
    // The name and extra lengths are taken from the local header, because its extra field may
    // differ in length from the one in the directory. The data begins right after both.
    const std::size_t data = e.local + 30 + U16(bytes_, e.local + 26) + U16(bytes_, e.local + 28);
    if (data + e.packed > bytes_.size()) return Bad(name + " 不完整");
    const std::string_view packed = bytes_.substr(data, e.packed);
    std::string out;
    if (e.method == 0) {
      out.assign(packed);
    } else if (e.method == 8) {
      out.resize(e.size);
      z_stream z{};
      // Negative window bits select raw deflate, the form ZIP stores, without the zlib header and
      // trailer.
      if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Bad("解压失败");
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
      z.avail_in = static_cast<uInt>(packed.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z, Z_FINISH);
      const std::size_t got = z.total_out;
      inflateEnd(&z);
      // The output buffer is exactly the declared size. Data that unpacks to more never reaches
      // the stream end, and data that unpacks to less gives a smaller total; both are refused.
      if (rc != Z_STREAM_END || got != e.size) return Bad(name + " 解压失败");
    } else {
      return Bad("不支持的压缩方式 " + std::to_string(e.method));
    }
    if (crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) != e.crc)
      return Bad(name + " 校验失败");
    return out;
  }

 private:
  std::string_view bytes_;
  std::unordered_map<std::string, Entry> entries_;
  // Sum of the declared sizes of the parts read so far; a read that fails after the size test has
  // still been counted.
  std::size_t unpacked_ = 0;
};

// Writes the low byte first, the counterpart of U16: 0x0403 becomes 03 04.
void Put16(std::string& o, std::uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>(v >> 8 & 0xFF);
}
void Put32(std::string& o, std::uint32_t v) {
  Put16(o, v & 0xFFFF);
  Put16(o, v >> 16);
}

// Writes entries deflated, dated 1980-01-01 00:00 so that the same rows give
// the same bytes.
class ZipWriter {
 public:
  void Add(const std::string& name, std::string_view data) {
    // compressBound covers incompressible data, so a single deflate call with Z_FINISH has room to
    // complete the stream.
    std::string packed(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                      static_cast<uInt>(data.size())));
    // Must be taken before the local header is appended: the directory entry points back to this
    // position.
    const auto offset = static_cast<std::uint32_t>(out_.size());
    // The local header and the directory entry share these 26 bytes in the same order, from the
    // version needed to the extra length, so one lambda writes both and they cannot disagree.
    auto header = [&](std::string& o) {
      Put16(o, 20);  // version needed: 2.0 (deflate)
      Put16(o, 0);   // flags
      Put16(o, 8);   // deflate
      Put16(o, 0);   // time 00:00
      // The day is in the low five bits and the month above it: 1 << 5 | 1 = 0x21, with year 0
      // standing for 1980.
      Put16(o, 0x21);  // date 1980-01-01
      Put32(o, crc);
      Put32(o, static_cast<std::uint32_t>(packed.size()));
      Put32(o, static_cast<std::uint32_t>(data.size()));
      Put16(o, static_cast<std::uint32_t>(name.size()));
      Put16(o, 0);  // extra
    };
    Put32(out_, kLocalSig);
    header(out_);
    out_ += name;
    out_ += packed;
    Put32(central_, kCentralSig);
    Put16(central_, 20);  // made by
    header(central_);
    Put16(central_, 0);  // comment
    Put16(central_, 0);  // disk
    Put16(central_, 0);  // internal attributes
    Put32(central_, 0);  // external attributes
    Put32(central_, offset);
    central_ += name;
    ++count_;
  }

  // Call once, after the last Add: the directory goes behind the entries and the result is moved
  // out, which leaves the writer spent.
  std::string Finish() {
    const auto at = static_cast<std::uint32_t>(out_.size());
    out_ += central_;
    Put32(out_, kEndSig);
    Put16(out_, 0);
    Put16(out_, 0);
    // The number of entries on this disk and in total, the same for an archive in one piece.
    Put16(out_, count_);
    Put16(out_, count_);
    Put32(out_, static_cast<std::uint32_t>(central_.size()));
    Put32(out_, at);
    Put16(out_, 0);
    return std::move(out_);
  }

 private:
  std::string out_, central_;
  std::uint32_t count_ = 0;
};

// ---- XML: a pull reader for the parts of a workbook ----

std::string_view LocalName(std::string_view qname) {
  // Producers may choose any namespace prefix, so x:row and row have to compare alike.
  const auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Values above 0x10FFFF append nothing. Example of three bytes: U+4E2D splits into 4, 0x38 and
// 0x2D and gives E4 B8 AD.
void AppendUtf8(std::string& o, std::uint32_t cp) {
  if (cp < 0x80) {
    o += static_cast<char>(cp);
  } else if (cp < 0x800) {
    o += static_cast<char>(0xC0 | cp >> 6);
    o += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    o += static_cast<char>(0xE0 | cp >> 12);
    o += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    o += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    o += static_cast<char>(0xF0 | cp >> 18);
    o += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    o += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    o += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Text with the five predefined entities and character references decoded.
std::string Unescape(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      o += s[i];
      continue;
    }
    const auto semi = s.find(';', i);
    // An ampersand with no semicolon behind it is no reference; the rest is copied as it stands.
    if (semi == std::string_view::npos) {
      o += s.substr(i);
      break;
    }
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "lt") o += '<';
    else if (ent == "gt") o += '>';
    else if (ent == "amp") o += '&';
    else if (ent == "quot") o += '"';
    else if (ent == "apos") o += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      std::uint32_t cp = 0;
      // Both &#65; and &#x41; give A.
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      const std::string_view digits = ent.substr(hex ? 2 : 1);
      std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      AppendUtf8(o, cp);
    } else {
      // An unknown entity stays in the text unchanged.
      o += s.substr(i, semi - i + 1);
    }
    // Continues behind the semicolon and never rescans what was decoded, so &amp;lt; yields &lt;
    // and not a bare <.
    i = semi;
  }
  return o;
}

// name and attrs are views into the parsed text, while text is a copy of its own. Next sets only
// the fields that belong to the kind it reports, and the others keep values from earlier events,
// so test kind first.
struct XmlEvent {
  enum Kind { kOpen, kClose, kText } kind = kText;
  std::string_view name;   // local name of an element
  std::string_view attrs;  // the raw attributes of an opening tag
  bool empty = false;      // <x/>: no close event follows
  std::string text;
};

// Views the XML, which must outlive it. It reports tags in order without checking that they nest
// or match; keeping track of depth is left to the callers.
class XmlReader {
 public:
  explicit XmlReader(std::string_view s) : s_(s) {}

  // The next event; false at the end or on malformed markup (*broken set).
  bool Next(XmlEvent& e) {
    while (pos_ < s_.size()) {
      if (s_[pos_] != '<') {
        const auto lt = s_.find('<', pos_);
        const auto end = lt == std::string_view::npos ? s_.size() : lt;
        e.kind = XmlEvent::kText;
        e.text = Unescape(s_.substr(pos_, end - pos_));
        pos_ = end;
        return true;
      }
      // Comments and CDATA have to be tested before the general <! case, which would end them at
      // the first > they contain.
      if (s_.compare(pos_, 4, "<!--") == 0) {
        if (!skipPast("-->")) return false;
        continue;
      }
      if (s_.compare(pos_, 9, "<![CDATA[") == 0) {
        const auto end = s_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return fail();
        e.kind = XmlEvent::kText;
        // CDATA is literal, so its text is not unescaped. It also means that one element's text
        // can arrive as several events, which is why the callers append.
        e.text = std::string(s_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
        return true;
      }
      if (s_.compare(pos_, 2, "<?") == 0) {
        if (!skipPast("?>")) return false;
        continue;
      }
      if (s_.compare(pos_, 2, "<!") == 0) {
        if (!skipPast(">")) return false;
        continue;
      }
      // A tag: find its end outside quoted attribute values.
      std::size_t i = pos_ + 1;
      // Holds the quote character that is open, or 0. A > inside a value, as in a="x>y", must not
      // end the tag.
      char quote = 0;
      for (; i < s_.size(); ++i) {
        if (quote) {
          if (s_[i] == quote) quote = 0;
        } else if (s_[i] == '"' || s_[i] == '\'') {
          quote = s_[i];
        } else if (s_[i] == '>') {
          break;
        }
      }
      if (i >= s_.size()) return fail();
      std::string_view tag = s_.substr(pos_ + 1, i - pos_ - 1);
      pos_ = i + 1;
      if (!tag.empty() && tag[0] == '/') {
        e.kind = XmlEvent::kClose;
        tag.remove_prefix(1);
        while (!tag.empty() && std::isspace(static_cast<unsigned char>(tag.back()))) tag.remove_suffix(1);
        e.name = LocalName(tag);
        return true;
      }
      e.kind = XmlEvent::kOpen;
      e.empty = !tag.empty() && tag.back() == '/';
      if (e.empty) tag.remove_suffix(1);
      std::size_t n = 0;
      while (n < tag.size() && !std::isspace(static_cast<unsigned char>(tag[n]))) ++n;
      e.name = LocalName(tag.substr(0, n));
      // Attributes stay raw here and are decoded only when Attr is asked for one, which spares the
      // work for tags nobody looks into.
      e.attrs = tag.substr(n);
      return true;
    }
    return false;
  }

  bool Broken() const { return broken_; }

 private:
  bool skipPast(std::string_view end) {
    const auto at = s_.find(end, pos_);
    if (at == std::string_view::npos) return fail();
    pos_ = at + end.size();
    return true;
  }
  // Moving to the end makes every later Next return false too, so nested loops all unwind and the
  // outermost caller can ask Broken once.
  bool fail() {
    broken_ = true;
    pos_ = s_.size();
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool broken_ = false;
};

// The value of the attribute whose local name is `name`, decoded; nothing
// when absent.
std::optional<std::string> Attr(std::string_view attrs, std::string_view name) {
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
    const auto eq = attrs.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string_view key = attrs.substr(i, eq - i);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
    std::size_t q = eq + 1;
    while (q < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[q]))) ++q;
    // Malformed attributes end the search, and the one asked for then reads as absent.
    if (q >= attrs.size() || (attrs[q] != '"' && attrs[q] != '\'')) break;
    const auto close = attrs.find(attrs[q], q + 1);
    if (close == std::string_view::npos) break;
    // Comparing local names lets "id" find r:id. The match is exact, so sheetId is passed over.
    if (LocalName(key) == name) return Unescape(attrs.substr(q + 1, close - q - 1));
    i = close + 1;
  }
  return std::nullopt;
}

// ---- workbook parts ----

// `target` of a relation of the part in folder `base` ("xl/"), as a path
// inside the archive.
std::string ResolvePath(const std::string& base, const std::string& target) {
  // A leading slash means the archive root, where entry names have no slash; other targets are
  // relative to base.
  std::string path = !target.empty() && target[0] == '/' ? target.substr(1) : base + target;
  // Remove "x/../" segments.
  for (std::size_t at; (at = path.find("/../")) != std::string::npos;) {
    // For xl/worksheets/../s.xml the segment worksheets/../ is erased, leaving xl/s.xml. A first
    // segment has no slash before it, so the erase then starts at 0. Each pass shortens the path,
    // so the loop ends.
    const auto start = path.rfind('/', at == 0 ? 0 : at - 1);
    path.erase(start == std::string::npos ? 0 : start + 1, at + 4 - (start == std::string::npos ? 0 : start + 1));
  }
  return path;
}

struct Relation {
  std::string type, target;
};

// Keyed by relation id, which is how the workbook names its sheets. A missing attribute reads as
// "", and a repeated id keeps the last relation.
std::map<std::string, Relation> ReadRelations(const std::string& xml) {
  std::map<std::string, Relation> out;
  XmlReader r(xml);
  XmlEvent e;
  while (r.Next(e))
    if (e.kind == XmlEvent::kOpen && e.name == "Relationship")
      out[Attr(e.attrs, "Id").value_or("")] = {Attr(e.attrs, "Type").value_or(""), Attr(e.attrs, "Target").value_or("")};
  return out;
}

// Relation types are matched by their tail because the transitional and strict forms of the format
// put different namespaces in front of it.
bool EndsWith(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail; }

// The texts of the <t> elements inside the current element (up to its close
// named `until`), phonetic runs (<rPh>) left out.
std::string CollectText(XmlReader& r, std::string_view until) {
  // Call it right after the opening event of a non-empty `until`; it consumes the matching close.
  // Formatted text is split into runs, so ab and c in two runs join to abc.
  std::string out;
  XmlEvent e;
  int depthT = 0, depthPh = 0;
  while (r.Next(e)) {
    // An element like <t/> has no close event, so counting it would leave the depth raised for
    // good.
    if (e.kind == XmlEvent::kOpen && !e.empty) {
      if (e.name == "t") ++depthT;
      if (e.name == "rPh") ++depthPh;
    } else if (e.kind == XmlEvent::kClose) {
      if (e.name == until) break;
      if (e.name == "t") --depthT;
      if (e.name == "rPh") --depthPh;
    } else if (e.kind == XmlEvent::kText && depthT > 0 && depthPh == 0) {
      out += e.text;
    }
  }
  return out;
}

std::vector<std::string> ReadSharedStrings(const std::string& xml) {
  std::vector<std::string> out;
  XmlReader r(xml);
  XmlEvent e;
  while (r.Next(e)) {
    if (e.kind != XmlEvent::kOpen || e.name != "si") continue;
    // Cells refer to shared strings by position, so an empty item must still take its place or all
    // later numbers would shift.
    out.push_back(e.empty ? std::string() : CollectText(r, "si"));
  }
  return out;
}

// "BC12" -> column 54 (0-based); nothing without letters.
std::optional<std::size_t> ColumnOf(std::string_view ref) {
  std::size_t col = 0, n = 0;
  while (n < ref.size() && std::isalpha(static_cast<unsigned char>(ref[n]))) {
    // Letters count from 1, so that A and AA differ: BC is 2 * 26 + 3 = 55, less 1 for the 0-based
    // result.
    col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[n])) - 'A' + 1);
    // Stopping after three letters also keeps col from overflowing on a long run of letters.
    if (++n > 3) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return col - 1;
}

// The format's last column is XFD: 24 * 676 + 6 * 26 + 4 = 16384. Three letters can reach ZZZ,
// 18278, so ColumnOf alone does not enforce this.
constexpr std::size_t kMaxColumns = 16384;

// Rows and cells may omit their positions, so rowIndex and col carry on from the previous one and
// a given reference only corrects them. Missing rows and cells become empty ones.
Result<std::vector<Row>> ReadSheet(const std::string& xml, const std::vector<std::string>& shared) {
  std::vector<Row> rows;
  XmlReader r(xml);
  XmlEvent e;
  std::size_t rowIndex = 0;  // 1-based number of the current row
  std::size_t col = 0;
  while (r.Next(e)) {
    if (e.kind != XmlEvent::kOpen) continue;
    if (e.name == "row") {
      std::size_t n = rowIndex + 1;
      if (auto ref = Attr(e.attrs, "r")) {
        std::size_t v = 0;
        // A number that does not go beyond the current row is ignored and the next row is used, so
        // rows only move forward. Row 5 after row 2 leaves rows 3 and 4 empty.
        if (std::from_chars(ref->data(), ref->data() + ref->size(), v).ec == std::errc() && v > rowIndex) n = v;
      }
      // Tested before the resize, so a huge row number costs no memory.
      if (n > kMaxRows) return Error("行数超过 " + std::to_string(kMaxRows), ErrCode::kInvalid);
      rowIndex = n;
      rows.resize(rowIndex);
      col = 0;
      continue;
    }
    if (e.name != "c" || rowIndex == 0) continue;
    if (auto ref = Attr(e.attrs, "r")) {
      // An unusable reference leaves col at the place after the previous cell: a cell without one
      // that follows C1 goes to D.
      if (auto c = ColumnOf(*ref)) col = *c;
    }
    // Covers the running column as well as a given one, before the row is widened to it.
    if (col >= kMaxColumns) return Bad("列数超过 16384");
    // A cell without a type is a number, by the format's default.
    const std::string type = Attr(e.attrs, "t").value_or("n");
    std::string value, inlineText;
    bool hasInline = false;
    // A self-closed cell has no close event; entering the loop for it would swallow the cells that
    // follow.
    if (!e.empty) {
      XmlEvent in;
      bool inV = false;
      while (r.Next(in)) {
        if (in.kind == XmlEvent::kClose && in.name == "c") break;
        // Only text inside <v> is taken, so a formula's own text in <f> is passed over and its
        // stored result is kept.
        if (in.kind == XmlEvent::kOpen && in.name == "v" && !in.empty) inV = true;
        else if (in.kind == XmlEvent::kClose && in.name == "v") inV = false;
        else if (in.kind == XmlEvent::kOpen && in.name == "is" && !in.empty) {
          inlineText = CollectText(r, "is");
          hasInline = true;
        } else if (in.kind == XmlEvent::kText && inV) {
          value += in.text;
        }
      }
    }
    std::string cell;
    if (type == "s") {
      std::size_t k = 0;
      // The value is an index into the shared strings. One that does not parse or is out of range
      // fails the whole read instead of giving a wrong text.
      if (std::from_chars(value.data(), value.data() + value.size(), k).ec != std::errc() || k >= shared.size())
        return Bad("共享字符串序号无效: " + value);
      cell = shared[k];
    } else if (type == "inlineStr") {
      cell = hasInline ? inlineText : value;
    } else if (type == "b") {
      cell = value == "1" ? "TRUE" : "FALSE";
    } else {
      // Numbers, formula strings and error values keep the text the file holds, with no rounding
      // or number format applied.
      cell = value;
    }
    Row& row = rows[rowIndex - 1];
    // Grows the row only as far as needed; a second cell for the same column replaces the first.
    if (row.size() <= col) row.resize(col + 1);
    row[col] = std::move(cell);
    ++col;
  }
  // Next returns false both at the end and on bad markup, including inside the inner loops, so
  // this test is what keeps a truncated sheet from passing as a short one.
  if (r.Broken()) return Bad("工作表 XML 损坏");
  // Cells written without a value leave empty trailing cells and rows.
  for (Row& row : rows)
    while (!row.empty() && row.back().empty()) row.pop_back();
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// ---- writing ----

void AppendEscaped(std::string& o, std::string_view s) {
  for (char ch : s) {
    // The unsigned value matters below: bytes of multi-byte UTF-8 characters would be negative as
    // a signed char and be dropped as control characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default:
        // XML 1.0 has no place for the other control characters.
        if (c >= 0x20 || ch == '\t' || ch == '\n' || ch == '\r') o += ch;
    }
  }
}

std::string ColumnName(std::size_t col) {
  std::string s;
  // Inverse of ColumnOf, with digits from 1 to 26 and no zero: 54 becomes 55, 54 % 26 = 2 gives C,
  // then col is 2 and gives B, so BC.
  for (++col; col > 0; col = (col - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (col - 1) % 26));
  return s;
}

// A decimal number as a cell value takes it (no hexadecimal, no "inf").
bool DecimalNumber(std::string_view s) {
  if (s.empty()) return false;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "12 kW" and "+5" stay text, and so does a value too large
  // for a double such as 1e999.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return false;
  for (char ch : s)
    if (std::isalpha(static_cast<unsigned char>(ch)) && ch != 'e' && ch != 'E') return false;
  return true;
}

// Display width of text: wide (CJK) characters count two.
std::size_t Width(std::string_view s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Continuation bytes add nothing, so each character counts once, at its lead byte. Leads from
    // 0xE0 up start three- and four-byte characters, which are taken as wide.
    if ((c & 0xC0) == 0x80) continue;
    w += c >= 0xE0 ? 2 : 1;
  }
  return w;
}

std::string SheetName(std::string_view name) {
  std::string out;
  for (char ch : name)
    if (std::strchr("[]:*?/\\", ch) == nullptr) out += ch;
  if (out.empty()) out = "Sheet1";
  // 31 characters at most, cut on a character boundary.
  std::size_t chars = 0, at = 0;
  for (; at < out.size(); ++at)
    if ((static_cast<unsigned char>(out[at]) & 0xC0) != 0x80 && ++chars > 31) break;
  out.resize(at);
  return out;
}

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Serves both as the namespace of the r: prefix and as the front part of the relation types that
// WriteXlsx builds.
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string Worksheet(const std::vector<Row>& rows, const XlsxOptions& opts) {
  std::size_t cols = 0;
  for (const Row& r : rows) cols = std::max(cols, r.size());
  // Widths run from 6 to 60 with two units of margin: a text 10 wide gives 12, and a very long one
  // stops at 60.
  std::vector<std::size_t> width(cols, 6);
  for (const Row& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], std::min<std::size_t>(Width(r[i]) + 2, 60));
  std::string o = kXmlHead;
  o += "<worksheet xmlns=\"";
  o += kMainNs;
  o += "\" xmlns:r=\"";
  o += kRelNs;
  o += "\">";
  // Freezes the first row so that the header stays in view while the data scrolls.
  if (!rows.empty())
    o += "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" "
         "state=\"frozen\"/></sheetView></sheetViews>";
  // The format does not allow an empty <cols> element, so it is left out when there are no
  // columns.
  if (cols > 0) {
    o += "<cols>";
    for (std::size_t i = 0; i < cols; ++i)
      o += "<col min=\"" + std::to_string(i + 1) + "\" max=\"" + std::to_string(i + 1) + "\" width=\"" +
           std::to_string(width[i]) + "\" customWidth=\"1\"/>";
    o += "</cols>";
  }
  o += "<sheetData>";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string rowNo = std::to_string(r + 1);
    o += "<row r=\"" + rowNo + "\">";
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const std::string& v = rows[r][c];
      // Empty cells are not written. The references keep the others in place: a first row of a,
      // "", c writes A1 and C1.
      if (v.empty()) continue;
      const std::string ref = ColumnName(c) + rowNo;
      // Style 1 is the index of the bold format in the cellXfs list of styles.xml, so the two must
      // change together.
      const char* style = r == 0 ? " s=\"1\"" : "";
      if (r > 0 && c < opts.numeric.size() && opts.numeric[c] && DecimalNumber(v)) {
        // Needs no escaping: what DecimalNumber accepts consists of digits, a minus sign, a point
        // and an exponent.
        o += "<c r=\"" + ref + "\"" + style + "><v>" + v + "</v></c>";
        continue;
      }
      o += "<c r=\"" + ref + "\"" + style + " t=\"inlineStr\"><is><t";
      // Without this attribute a reader may strip the outer spaces.
      if (v.front() == ' ' || v.back() == ' ' || v.find('\n') != std::string::npos) o += " xml:space=\"preserve\"";
      o += ">";
      AppendEscaped(o, v);
      o += "</t></is></c>";
    }
    o += "</row>";
  }
  o += "</sheetData></worksheet>";
  return o;
}

}  // namespace

// An archive starts with the local header of its first entry. The size test comes first because
// U32 does not check bounds.
bool LooksLikeXlsx(std::string_view bytes) { return bytes.size() >= 4 && U32(bytes, 0) == kLocalSig; }

Result<std::vector<Row>> ReadXlsx(std::string_view bytes) {
  ZipReader zip;
  if (Status st = zip.Open(bytes); !st) return st.error();
  // The workbook: where the package's relations say, else the usual place.
  std::string workbook = "xl/workbook.xml";
  if (zip.Has("_rels/.rels")) {
    auto rels = zip.Read("_rels/.rels");
    if (!rels) return rels.error();
    for (const auto& [id, rel] : ReadRelations(*rels))
      if (EndsWith(rel.type, "/officeDocument")) workbook = ResolvePath("", rel.target);
  }
  // xl/workbook.xml splits into the folder xl/ and the file name, which gives
  // xl/_rels/workbook.xml.rels. Without a slash, rfind's npos + 1 wraps to 0 and the folder is
  // empty.
  const std::string base = workbook.substr(0, workbook.rfind('/') + 1);
  const std::string relsPath = base + "_rels/" + workbook.substr(base.size()) + ".rels";
  auto wb = zip.Read(workbook);
  if (!wb) return wb.error();
  std::map<std::string, Relation> rels;
  if (zip.Has(relsPath)) {
    auto text = zip.Read(relsPath);
    if (!text) return text.error();
    rels = ReadRelations(*text);
  }
  // The first <sheet> of the workbook and its relation.
  std::string sheetPath;
  {
    XmlReader r(*wb);
    XmlEvent e;
    while (r.Next(e))
      if (e.kind == XmlEvent::kOpen && e.name == "sheet") {
        // The sheet names its part only through a relation id. If that is missing or unknown,
        // sheetPath stays empty and the usual path below is tried.
        auto it = rels.find(Attr(e.attrs, "id").value_or(""));
        if (it != rels.end()) sheetPath = ResolvePath(base, it->second.target);
        break;
      }
  }
  if (sheetPath.empty()) sheetPath = base + "worksheets/sheet1.xml";
  std::vector<std::string> shared;
  std::string sharedPath = base + "sharedStrings.xml";
  for (const auto& [id, rel] : rels)
    if (EndsWith(rel.type, "/sharedStrings")) sharedPath = ResolvePath(base, rel.target);
  // The part is optional: a workbook holding only numbers or inline strings may lack it, and a
  // cell that still refers to a shared string then fails in ReadSheet.
  if (zip.Has(sharedPath)) {
    auto text = zip.Read(sharedPath);
    if (!text) return text.error();
    shared = ReadSharedStrings(*text);
  }
  auto sheet = zip.Read(sheetPath);
  if (!sheet) return sheet.error();
  return ReadSheet(*sheet, shared);
}

// Each part named in the content types or in a relation has to be added under that same path, or
// spreadsheet programs reject the file.
std::string WriteXlsx(const std::vector<Row>& rows, const XlsxOptions& opts) {
  ZipWriter zip;
  zip.Add("[Content_Types].xml",
          std::string(kXmlHead) +
              "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
              "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
              "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
              "<Override PartName=\"/xl/workbook.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
              "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
              "<Override PartName=\"/xl/styles.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
              "</Types>");
  zip.Add("_rels/.rels", std::string(kXmlHead) +
                             "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                             "<Relationship Id=\"rId1\" Type=\"" + kRelNs +
                             "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  std::string name;
  // The name is cut to length before it is escaped, so the limit counts real characters and no
  // entity is cut in half.
  AppendEscaped(name, SheetName(opts.sheet_name));
  zip.Add("xl/workbook.xml", std::string(kXmlHead) + "<workbook xmlns=\"" + kMainNs + "\" xmlns:r=\"" + kRelNs +
                                 "\"><sheets><sheet name=\"" + name +
                                 "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  // rId1 is the id the <sheet> element above refers to. Targets are relative to xl/, the folder of
  // the workbook.
  zip.Add("xl/_rels/workbook.xml.rels",
          std::string(kXmlHead) + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
              "<Relationship Id=\"rId1\" Type=\"" + kRelNs + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>" +
              "<Relationship Id=\"rId2\" Type=\"" + kRelNs + "/styles\" Target=\"styles.xml\"/></Relationships>");
  // Two cell formats: plain (0) and the bold header (1).
  zip.Add("xl/styles.xml",
          std::string(kXmlHead) + "<styleSheet xmlns=\"" + kMainNs + "\">" +
              "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
              "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
              "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
              "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
              "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
              "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
              "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
              "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs>"
              "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
              "</styleSheet>");
  zip.Add("xl/worksheets/sheet1.xml", Worksheet(rows, opts));
  return zip.Finish();
}

}  // namespace telvaro::sheet
